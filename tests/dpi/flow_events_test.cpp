// What the engine hands a dissector besides data: gaps (QMDPI_PDU_FLAG_GAP), the flow's end
// (qmdpi_flow_destroy) and attributes of a protocol carried inside the flow's own.
#include "dpi/support/dpi_engine.hpp"

#include "../../dpi/src/result_sink.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/dns.hpp>
#include <dpi/protocol.hpp>

#include <string>

namespace dpi_flow_events_test {

using dpitest::Fed;
namespace dns = dpi::ids::dns;

std::string tcpQuery(unsigned id, const std::string& label) {
    std::string m;
    m += static_cast<char>(id >> 8), m += static_cast<char>(id & 0xff);
    m += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    m += static_cast<char>(label.size()) + label + std::string("\x04test\x00\x00\x01\x00\x01", 10);
    return std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xff)} + m;
}

// A response to tcpQuery: the same bytes with the QR bit set.
std::string tcpResponse(unsigned id, const std::string& label) {
    std::string r = tcpQuery(id, label);
    r[4] = static_cast<char>(0x81);
    return r;
}

std::vector<std::string> queries(const Fed& f) {
    std::vector<std::string> out;
    for (const auto& a : f.attrs)
        if (a.id == dns::kQuery) out.push_back(a.value);
    return out;
}

class FlowEventsTest : public ::testing::Test {
protected:
    FlowEventsTest() { e.registerAll("dns"); }
    Fed gap(qmdpi_flow* f, bool fromClient, int missing) {
        int rc = qmdpi_worker_pdu_set(e.worker, nullptr, missing, nullptr, 0,
                                      fromClient ? QMDPI_DIR_CTS : QMDPI_DIR_STC, QMDPI_PDU_FLAG_GAP);
        if (rc != 0) return Fed{rc, 0, {}, {}};
        qmdpi_result* r = nullptr;
        rc = qmdpi_worker_process(e.worker, f, &r);
        return dpitest::readResult(rc, rc < 0 ? nullptr : r);
    }
    dpi::ProtocolCounters counters() const { return dpi::protocolCounters(e.engine, dns::kProtocol); }
    dpitest::Engine e;
};

TEST_F(FlowEventsTest, GapLosesItsDirectionOnlyAndNeverJoinsAcrossTheHole) {
    qmdpi_flow* f = e.flow(true);
    const std::string one = tcpQuery(1, "one"), two = tcpQuery(2, "two");
    ASSERT_EQ(queries(e.feed(f, true, one)), std::vector<std::string>{"one.test"});
    // Half a message, then a hole: the half is counted, and the bytes after the hole (which would
    // complete it) are not read as its rest.
    e.feed(f, true, two.substr(0, 9));
    uint64_t errors = counters().errors;
    Fed after = gap(f, true, 100);
    EXPECT_EQ(after.status, 0);
    EXPECT_FALSE(after.offload());
    EXPECT_EQ(counters().errors, errors + 1);
    EXPECT_TRUE(queries(e.feed(f, true, two.substr(9) + tcpQuery(3, "three"))).empty());
    // The other direction goes on.
    EXPECT_EQ(queries(e.feed(f, false, tcpResponse(1, "one"))), std::vector<std::string>{"one.test"});
    // Once both directions lost bytes the flow is given up.
    uint64_t giveUps = counters().giveUps;
    EXPECT_TRUE(gap(f, false, 0).offload());
    EXPECT_EQ(counters().giveUps, giveUps + 1);
    e.destroy(f);

    // UDP has no stream to lose bytes of: a gap changes nothing.
    qmdpi_flow* u = e.flow(false);
    std::string datagram = one.substr(2);
    ASSERT_EQ(queries(e.feed(u, true, datagram)).size(), 1u);
    EXPECT_FALSE(gap(u, true, 10).offload());
    EXPECT_EQ(queries(e.feed(u, true, datagram)).size(), 1u);
    e.destroy(u);
}

TEST_F(FlowEventsTest, GapWhileClassifyingKeepsThePiecesApart) {
    const std::string q = tcpQuery(7, "seven");
    // Joined, the two halves are a DNS query; around a hole they must not be one probe input.
    qmdpi_flow* f = e.flow(true, 40000, 5300);
    EXPECT_EQ(e.feed(f, true, q.substr(0, 10)).protocol(), QMDPI_PROTO_UNKNOWN);
    gap(f, true, 50);
    Fed rest = e.feed(f, true, q.substr(10));
    EXPECT_TRUE(queries(rest).empty());
    // The server's answer classifies the flow; the dissector hears of the client's gap first, so
    // the client's later bytes are not read as messages.
    Fed answer = e.feed(f, false, tcpResponse(7, "seven"));
    EXPECT_EQ(answer.protocol(), dns::kProtocol);
    EXPECT_EQ(queries(answer), std::vector<std::string>{"seven.test"});
    EXPECT_TRUE(queries(e.feed(f, true, tcpQuery(8, "eight"))).empty());
    e.destroy(f);
    // Without the hole the same bytes are a query.
    qmdpi_flow* g = e.flow(true, 40000, 5300);
    e.feed(g, true, q.substr(0, 10));
    EXPECT_EQ(queries(e.feed(g, true, q.substr(10))), std::vector<std::string>{"seven.test"});
    e.destroy(g);
    // A gap needs no data, and data must still come with a length.
    EXPECT_EQ(qmdpi_worker_pdu_set(e.worker, nullptr, 5, nullptr, 0, QMDPI_DIR_CTS, 0), QMDPI_EINVAL);
}

TEST_F(FlowEventsTest, FlowEndCountsAMessageItCutShort) {
    qmdpi_flow* f = e.flow(true);
    const std::string q = tcpQuery(9, "nine");
    e.feed(f, true, q + q.substr(0, 5));
    uint64_t errors = counters().errors;
    Fed last = e.destroy(f);
    EXPECT_EQ(last.status, 0);
    EXPECT_TRUE(last.offload());
    EXPECT_EQ(last.path.back(), dns::kProtocol);
    EXPECT_EQ(counters().errors, errors + 1);
    // Nothing pending: nothing counted. Destroyed without taking the result (shutdown): not run.
    qmdpi_flow* whole = e.flow(true);
    e.feed(whole, true, q);
    e.destroy(whole);
    qmdpi_flow* dropped = e.flow(true);
    e.feed(dropped, true, q.substr(0, 5));
    EXPECT_EQ(qmdpi_flow_destroy(e.worker, dropped, nullptr), 0);
    EXPECT_EQ(counters().errors, errors + 1);
}

// RPC carrying NFS: attributes reported for the carried protocol take its id in the result, obey
// its registrations and count in its row.
TEST_F(FlowEventsTest, AttributesOfACarriedProtocolTakeItsIdAndCounters) {
    e.registerAll("nfs");
    const dpi::AttrEntry* command = dpi::findAttr(131, 1);
    const dpi::AttrEntry* status = dpi::findAttr(131, 2);
    ASSERT_TRUE(command && status);
    ASSERT_EQ(qmdpi_bundle_attr_unregister(e.bundle, "nfs", status->name), 0);
    int rpc = dpi::engine::registeredIndexOf(167);
    ASSERT_GE(rpc, 0);
    qmdpi_result& r = e.worker->result;
    r.clear();
    dpi::engine::ResultSink sink(r, *e.bundle, static_cast<size_t>(rpc), e.worker->counters.get());
    const uint32_t lookup = 3;
    EXPECT_TRUE(sink.wantsFor(131, 1));
    EXPECT_FALSE(sink.wantsFor(131, 2));
    EXPECT_FALSE(sink.wantsFor(3, 1));  // "malformed" is no registered protocol
    sink.addFor(131, 1, &lookup, sizeof lookup, 0);
    sink.addFor(131, 2, &lookup, sizeof lookup, 0);  // not registered: dropped
    sink.addFor(3, 1, &lookup, sizeof lookup, 0);
    sink.endFor(131);
    Fed fed = dpitest::readResult(0, &r);
    ASSERT_EQ(fed.attrs.size(), 2u);
    EXPECT_EQ(fed.attrs[0].protocol, 131);
    EXPECT_EQ(fed.attrs[0].u32(), lookup);
    EXPECT_EQ(fed.attrs[1].protocol, 131);
    EXPECT_EQ(fed.attrs[1].id, QMDPI_ATTR_END_OF_MESSAGE);
    dpi::ProtocolCounters nfs = dpi::protocolCounters(e.engine, 131);
    EXPECT_EQ(nfs.attributes, 2u);
    EXPECT_EQ(nfs.messages, 1u);
    EXPECT_EQ(dpi::protocolCounters(e.engine, 167).attributes, 0u);
}

}  // namespace dpi_flow_events_test
