// DNS end to end: dig against dnsmasq (tests/dpi/make_captures.sh) through the
// session library, the layer-3 proxy, the IP plugin and the DPI plugin gives one
// "dns.event" per transaction whose terms equal what tshark decodes.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/DnsProtocolHandler.hpp>
#include <qosmos/QosmosDpiManager.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

#include <dpi/ids/dns.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

namespace {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/dns_dnsmasq.pcap");

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
    return out;
}

std::string joinedNumbers(const std::vector<unsigned>& values) {
    std::string out;
    for (unsigned v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

// The dns.* terms of each event and the flow's ends, events in transaction-id order.
std::string dump(const std::vector<EventPtr>& events) {
    std::vector<std::pair<unsigned, std::string>> blocks;
    for (const auto& e : events) {
        std::set<std::string> ids;
        for (auto it = e->begin(); it != e->end(); ++it) ids.insert(vocabulary().getTerm(it->termRef).id);
        std::string block;
        for (const auto& id : ids) {
            const bool flowEnd =
                id == "flow.c-ip" || id == "flow.s-ip" || id == "flow.c-port" || id == "flow.s-port";
            if (id.rfind("dns.", 0) != 0 && !flowEnd) continue;
            for (const auto& v : texts(*e, id)) block += id + "=" + v + "\n";
        }
        blocks.emplace_back(u32s(*e, "dns.transaction-id").at(0), block);
    }
    std::sort(blocks.begin(), blocks.end());
    std::string out;
    for (const auto& b : blocks) out += b.second + "\n";
    return out;
}

Replay replayDns(const std::set<std::string>& wanted) {
    auto proxy = makeProxy(wanted);
    proxy->setProcessorCount(2);
    return replay(kCapture, proxy);
}

}  // namespace

TEST(DnsCaptureTest, OneEventPerTransactionWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const auto events = ofType(replayDns({"dns.event"}).events, "dns.event");
    // tshark's responses, one per transaction, in capture order; the TCP exchange
    // is handed over when its session closes, so compare by transaction id.
    const auto responses = tsharkFields(
        kCapture, "dns.flags.response == 1",
        {"dns.id", "dns.qry.name", "dns.qry.type", "dns.flags.rcode", "dns.a", "dns.aaaa", "dns.resp.ttl",
         "dns.cname", "dns.mx.mail_exchange", "dns.srv.target", "dns.ptr.domain_name", "dns.txt"});
    ASSERT_EQ(11u, responses.size());
    ASSERT_EQ(responses.size(), events.size());
    const std::map<std::string, std::string> typeNames = {{"1", "A"},    {"28", "AAAA"}, {"15", "MX"},
                                                          {"16", "TXT"}, {"5", "CNAME"}, {"33", "SRV"},
                                                          {"12", "PTR"}};
    std::map<unsigned, const Event*> byId;
    for (const auto& e : events) byId[u32s(*e, "dns.transaction-id").at(0)] = e.get();
    ASSERT_EQ(events.size(), byId.size());
    for (const auto& r : responses) {
        SCOPED_TRACE(r[0] + " " + r[1]);
        const unsigned id = static_cast<unsigned>(std::stoul(r[0], nullptr, 16));
        ASSERT_TRUE(byId.count(id));
        const Event& e = *byId[id];
        EXPECT_EQ(std::vector<unsigned>{id},
                  u32s(e, "dns.transaction-id"));  // the response's is not added again
        EXPECT_EQ(std::vector<std::string>{r[1]}, texts(e, "dns.query"));
        EXPECT_EQ(std::vector<std::string>{typeNames.at(r[2])}, texts(e, "dns.query-type"));
        EXPECT_EQ(std::vector<unsigned>{static_cast<unsigned>(std::stoul(r[3]))},
                  u32s(e, "dns.reply-code-id"));
        EXPECT_EQ(r[3] == "0" ? "NoError" : "NXDomain", text(e, "dns.reply-code"));
        EXPECT_EQ(std::vector<unsigned>({0, 1}), u32s(e, "dns.message-type"));
        EXPECT_EQ(std::vector<unsigned>{1}, u32s(e, "dns.qdcount"));
        EXPECT_EQ(joined({r[4], r[5]}).find_first_not_of(',') == std::string::npos
                      ? ""
                      : (r[4].empty() ? r[5] : r[4]),
                  joined(texts(e, "dns.host-addr")));
        EXPECT_EQ(r[6], joinedNumbers(u32s(e, "dns.ttl")));
        std::string target = r[7] + r[8] + r[9] + r[10];
        EXPECT_EQ(target, joined(texts(e, "dns.name")));
        EXPECT_EQ(r[11], joined(texts(e, "dns.txt-values")));
        EXPECT_FALSE(e.isDefined(term("dns.pktdata")));
        EXPECT_EQ(1u, u32s(e, "dns.response-time").size());
        EXPECT_FALSE(text(e, "flow.c-ip").empty());
    }
}

TEST(DnsCaptureTest, StreamsWithoutDnsEventsGetNone) {
    const auto replayed = replayDns({"flow.ip-event"});
    EXPECT_TRUE(ofType(replayed.events, "dns.event").empty());
    EXPECT_FALSE(ofType(replayed.events, "flow.ip-event").empty());
    // The engine still classifies the flows.
    for (const auto& flow : replayed.flows)
        if (flow->type == SESSION_TYPE_UDP) EXPECT_EQ(flow->stack.substr(flow->stack.size() - 4), ":dns");
}

// The reviewed dump of the capture's events; tests/handlers/update_golden.sh writes it anew.
TEST(DnsCaptureTest, EventsEqualTheReviewedDump) {
    const std::string golden = sourceFile("tests/handlers/golden/dns_dnsmasq.events");
    const std::string ours = dump(ofType(replayDns({"dns.event"}).events, "dns.event"));
    if (std::getenv("MF_UPDATE_GOLDEN")) {
        std::ofstream(golden, std::ios::binary) << ours;
        GTEST_SKIP() << "wrote " << golden;
    }
    std::ifstream in(golden, std::ios::binary);
    ASSERT_TRUE(in) << golden;
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(expected, ours);
}

// A message's pairing index is the engine's own text of its transaction id (none for id 0).
TEST(DnsCaptureTest, MessageIndexIsTheEnginesTextOfTheId) {
    auto proxy = makeProxy({"dns.event"});
    proxy->setProcessorCount(2);  // the engine runs
    qosmos::handlers::DnsProtocolHandler handler;
    for (unsigned id : {0u, 1u, 9u, 10u, 4660u, 65535u}) {
        const auto id16 = static_cast<std::uint16_t>(id);
        QosmosAttrInfo a;
        a.worker = QosmosDpiManager::worker(0);
        a.protoId = dpi::ids::dns::kProtocol;
        a.attrId = dpi::ids::dns::kTransactionId;
        a.dataType = QMDPI_DT_UINT16;
        a.value = reinterpret_cast<const char*>(&id16);
        a.valueLen = 2;
        EXPECT_EQ(id ? getAttrValueAsString(a) : std::string(), handler.extractIndex(&a)) << id;
        EXPECT_EQ(id ? std::to_string(id) : std::string(), handler.extractIndex(&a)) << id;
        a.valueLen = 1;  // too short to hold an id: none
        EXPECT_EQ(std::string(), handler.extractIndex(&a)) << id;
    }
}
