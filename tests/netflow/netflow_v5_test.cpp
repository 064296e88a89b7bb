// NetFlow version 5: header and record fields, datagram lengths, time stamps.
#include "flow_test_support.hpp"

#include <netflow/NetflowDecoder.hpp>

#include <gtest/gtest.h>

using namespace flowtest;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using ferrowind::EventContainer;

namespace {

constexpr std::uint32_t kExportSecs = 1700000000;

Bytes v5Header(unsigned count, std::uint32_t uptime = 10000, std::uint32_t secs = kExportSecs,
               std::uint32_t nsecs = 500000000) {
    Bytes b;
    b.u16(5).u16(count).u32(uptime).u32(secs).u32(nsecs).u32(77).u8(1).u8(2).u16(0x4005);
    return b;
}

Bytes v5Record(std::uint32_t first = 1000, std::uint32_t last = 3000) {
    Bytes r;
    r.raw({10, 0, 0, 1}).raw({192, 168, 1, 2}).raw({10, 0, 0, 254});
    r.u16(3).u16(4).u32(12).u32(3400).u32(first).u32(last).u16(51000).u16(443);
    r.u8(0).u8(0x1b).u8(6).u8(0x10).u16(65001).u16(65002).u8(24).u8(16).u16(0);
    return r;
}

struct V5 : ::testing::Test {
    Vocabulary vocab = makeVocabulary();
    AsyncNetFlowDecoder decoder{log4cplus::Logger::getInstance("test"), 16};
    EventContainer events;
    void SetUp() override { decoder.setConfig(vocab, nullptr); }
    void decode(const Bytes& d) { decoder.generateEvents("10.9.9.9", d.data(), d.len(), events); }
};

ptime exportTime() { return boost::posix_time::from_time_t(kExportSecs) + milliseconds(500); }

}  // namespace

TEST_F(V5, RecordBecomesEventWithEveryField) {
    decode(v5Header(1).raw(v5Record()));
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(value(vocab, e, "flow.c-ip"), "10.0.0.1");
    EXPECT_EQ(value(vocab, e, "flow.s-ip"), "192.168.1.2");
    EXPECT_EQ(value(vocab, e, "netflow.nexthop-address"), "10.0.0.254");
    EXPECT_EQ(value(vocab, e, "netflow.exporterIPAddress"), "10.9.9.9");
    EXPECT_EQ(value(vocab, e, "flow.c-port"), "51000");
    EXPECT_EQ(value(vocab, e, "flow.s-port"), "443");
    EXPECT_EQ(value(vocab, e, "flow.packets"), "12");
    EXPECT_EQ(value(vocab, e, "netflow.bytes"), "3400");
    // The record size, not the octet count.
    EXPECT_EQ(value(vocab, e, "flow.bytes"), "48");
    EXPECT_EQ(value(vocab, e, "flow.cs-bytes"), "48");
    EXPECT_EQ(value(vocab, e, "netflow.tcp-flags"), "27");
    EXPECT_EQ(value(vocab, e, "ip.protoid"), "6");
    EXPECT_EQ(value(vocab, e, "ip.tos"), "16");
    EXPECT_EQ(value(vocab, e, "netflow.c-sysnum"), "65001");
    EXPECT_EQ(value(vocab, e, "netflow.s-sysnum"), "65002");
    EXPECT_EQ(value(vocab, e, "netflow.input-snmpidx"), "3");
    EXPECT_EQ(value(vocab, e, "netflow.output-snmpidx"), "4");
    EXPECT_EQ(value(vocab, e, "netflow.src-mask"), "24");
    EXPECT_EQ(value(vocab, e, "netflow.dest-mask"), "16");
    EXPECT_EQ(value(vocab, e, "netflow.flow-sequence"), "77");
    EXPECT_EQ(value(vocab, e, "netflow.engine-type"), "1");
    EXPECT_EQ(value(vocab, e, "netflow.engine-id"), "2");
    EXPECT_EQ(value(vocab, e, "netflow.sampling-algorithm"), "1");
    EXPECT_EQ(value(vocab, e, "netflow.sampling-interval"), "5");
    EXPECT_EQ(value(vocab, e, "flow.time-taken"), "2000");
    EXPECT_EQ(value(vocab, e, "netflow.exporter-time"), "2023-Nov-14 22:13:20.500000");
    EXPECT_EQ(timeOf(vocab, e, "time.iso8601"), exportTime() - seconds(9));
    EXPECT_EQ(timeOf(vocab, e, "time.end-time"), exportTime() - seconds(7));
    EXPECT_EQ(decoder.getNumberProcessedRecords(), 1u);
}

TEST_F(V5, DatagramLengthsDecideHowManyRecordsAreRead) {
    struct Case {
        const char* name;
        Bytes datagram;
        std::size_t events;
    };
    Bytes twoOfThree = v5Header(3).raw(v5Record()).raw(v5Record());
    Bytes threeOfTwo = v5Header(2).raw(v5Record()).raw(v5Record()).raw(v5Record());
    Bytes partial = v5Header(1).raw(v5Record()).zeros(10);
    Bytes fifteen = v5Header(0);
    fifteen.b.resize(15);
    Bytes twenty = v5Header(0);
    twenty.b.resize(20);
    const Case cases[] = {
        {"header only", v5Header(0), 0},
        {"15 bytes", fifteen, 0},
        {"20 bytes", twenty, 0},
        {"count beyond data", twoOfThree, 2},
        {"count below data", threeOfTwo, 3},
        {"partial record", partial, 1},
    };
    for (const Case& c : cases) {
        events.clear();
        decode(c.datagram);
        EXPECT_EQ(events.size(), c.events) << c.name;
    }
    Bytes one{{5}};
    EXPECT_FALSE(decoder.generateEvents("x", one.data(), 1, events));
}

TEST_F(V5, StartIsNeverAfterEndWithoutFirstUptime) {
    decode(v5Header(1).raw(v5Record(0, 3000)));
    ASSERT_EQ(events.size(), 1u);
    const ptime start = timeOf(vocab, events[0], "time.iso8601");
    const ptime end = timeOf(vocab, events[0], "time.end-time");
    EXPECT_EQ(end, exportTime() - seconds(7));
    EXPECT_EQ(start, end - seconds(3));
}

TEST_F(V5, NoExportTimeUsesTheLocalClock) {
    const ptime before = boost::posix_time::microsec_clock::universal_time();
    decode(v5Header(1, 10000, 0, 0).raw(v5Record(1000, 3000)));
    const ptime after = boost::posix_time::microsec_clock::universal_time();
    ASSERT_EQ(events.size(), 1u);
    const ptime end = timeOf(vocab, events[0], "time.end-time");
    EXPECT_LE(before, end);
    EXPECT_LE(end, after);
    EXPECT_EQ(timeOf(vocab, events[0], "time.iso8601"), end - seconds(2));
}
