// The SSH dissector: the clear start of a real ssh/sshd connection against tshark (whole and cut
// at every byte), then crafted starts for the bounds, the gaps and the end of the clear part.
#include "dpi/support/dpi_engine.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/ssh.hpp>
#include <dpi/protocol.hpp>

#include <cstring>

using dpitest::Engine;
using dpitest::Fed;

namespace dpi_ssh_test {

namespace ids = dpi::ids::ssh;

struct Frame {
    bool fromClient;
    timeval time;
    std::string payload;
};

timeval parseTime(const std::string& epoch) {
    size_t dot = epoch.find('.');
    std::string micros = (epoch.substr(dot + 1) + "000000").substr(0, 6);
    return {std::stol(epoch.substr(0, dot)), std::stol(micros)};
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ':') ++i;
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

int64_t micros(const timeval& to, const timeval& from) {
    return (int64_t{to.tv_sec} - from.tv_sec) * 1000000 + (to.tv_usec - from.tv_usec);
}

// Response times in microseconds, from the reported time spans.
std::vector<int64_t> responseTimes(const Fed& fed) {
    std::vector<int64_t> out;
    for (const auto& a : fed.attrs) {
        if (a.id != ids::kResponseTime) continue;
        int64_t span[2];
        EXPECT_EQ(a.value.size(), sizeof span);
        std::memcpy(span, a.value.data(), sizeof span);
        out.push_back(span[0] * 1000000 + span[1]);
    }
    return out;
}

class SshTest : public ::testing::Test {
protected:
    SshTest() { e.registerAll("ssh"); }
    dpi::ProtocolCounters counters() { return dpi::protocolCounters(e.engine, ids::kProtocol); }
    Engine e;
};

// ssh against sshd (tests/dpi/make_protocol_captures.sh): the server's first message after client
// data, up to each side's NEW KEYS, gives the time since that data, as tshark's frame times say;
// the encrypted rest is not read.
TEST_F(SshTest, ClearStartAgreesWithTsharkWholeAndCutAtEveryByte) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/ssh_sshd.pcap";
    const auto rows = dssltest::tsharkFrames(
        file, "tcp.len > 0", {"frame.time_epoch", "tcp.srcport", "tcp.payload", "ssh.message_code"});
    std::vector<Frame> frames;
    std::vector<int64_t> expected;
    bool clear[2] = {true, true}, pending = false;
    timeval clientTime{};
    for (const auto& r : rows) {
        Frame f{r[1] != "22", parseTime(r[0]), unhex(r[2])};
        int side = f.fromClient ? 0 : 1;
        if (clear[side]) {
            if (f.fromClient && !pending) pending = true, clientTime = f.time;
            if (!f.fromClient && pending) pending = false, expected.push_back(micros(f.time, clientTime));
            if (r[3].find("21") != std::string::npos) clear[side] = false;
        }
        frames.push_back(std::move(f));
    }
    ASSERT_EQ(expected.size(), 3u);  // identification, KEXINIT, key exchange reply

    for (bool everyByte : {false, true}) {
        SCOPED_TRACE(everyByte ? "cut at every byte" : "whole");
        qmdpi_flow* flow = e.flow(true, 55344, 22);
        std::vector<int64_t> got;
        bool offloaded = false;
        for (const auto& f : frames) {
            size_t step = everyByte ? 1 : f.payload.size();
            for (size_t at = 0; at < f.payload.size() && !offloaded; at += step) {
                Fed fed = e.feed(flow, f.fromClient, std::string_view(f.payload).substr(at, step), f.time);
                ASSERT_GE(fed.status, 0);
                if (!fed.path.empty()) EXPECT_EQ(fed.protocol(), ids::kProtocol);
                for (int64_t t : responseTimes(fed)) got.push_back(t);
                offloaded = fed.offload();
            }
        }
        EXPECT_TRUE(offloaded) << "both sides encrypt: nothing more to read";
        e.destroy(flow);
        EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(counters().errors, 0u);
    EXPECT_EQ(counters().giveUps, 0u);
}

// {length; padding length 4; type; payload; padding}
std::string packet(uint8_t type, size_t payload = 10) {
    uint32_t length = static_cast<uint32_t>(1 + 1 + payload + 4);
    std::string out = {char(length >> 24), char(length >> 16), char(length >> 8), char(length), char(4)};
    out.push_back(static_cast<char>(type));
    return out + std::string(payload + 4, '\0');
}

TEST_F(SshTest, CraftedStarts) {
    struct Step {
        bool fromClient;
        std::string data;
        long atMicros;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int64_t> times;
        uint64_t errors, giveUps;
    };
    const std::string client = "SSH-2.0-client\r\n", server = "SSH-2.0-server\r\n";
    const Case cases[] = {
        {"server speaks first: its banner answers nothing",
         {{false, server, 0}, {true, client + packet(20), 100}, {false, packet(20), 350}},
         {250},
         0,
         0},
        {"lines before the server's identification",
         {{true, client, 0},
          {false, "hello\r\nwelcome\n" + server, 40},
          {true, packet(20), 50},
          {false, packet(20), 90}},
         {40, 40},
         0,
         0},
        {"a packet length no peer sends",
         {{true, client, 0}, {false, server, 10}, {true, std::string("\xff\xff\xff\xff\x04\x14", 6), 20}},
         {10},
         1,
         1},
        {"an identification line without its end", {{true, "SSH-" + std::string(300, 'x'), 0}}, {}, 1, 1},
        {"the client's data after its NEW KEYS is not read",
         {{true, client, 0},
          {false, server + packet(20) + packet(31) + packet(21) + "\x01\x02\x03\x04 encrypted", 30},
          {true, packet(21) + std::string("\xff\xff\xff\xff garbage", 12), 60},
          {false, "more encrypted", 80}},
         {30},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine fresh;
        fresh.registerAll("ssh");
        qmdpi_flow* flow = fresh.flow(true, 40000, 22);
        std::vector<int64_t> got;
        for (const auto& s : c.steps) {
            Fed fed = fresh.feed(flow, s.fromClient, s.data, {1000, s.atMicros});
            for (int64_t t : responseTimes(fed)) got.push_back(t);
        }
        fresh.destroy(flow);
        EXPECT_EQ(got, c.times);
        auto n = dpi::protocolCounters(fresh.engine, ids::kProtocol);
        EXPECT_EQ(n.errors, c.errors);
        EXPECT_EQ(n.giveUps, c.giveUps);
    }
}

// A hole in the clear start ends that direction: a client waiting then gets no response time, and
// a packet the hole cut is counted; the flow's end counts a packet it cut short.
TEST_F(SshTest, GapsAndTheFlowsEnd) {
    qmdpi_flow* flow = e.flow(true, 40000, 22);
    e.feed(flow, true, "SSH-2.0-client\r\n", {1, 0});
    e.feed(flow, false, "SSH-2.0-server\r\n" + packet(20).substr(0, 7), {1, 5});
    e.feed(flow, true, packet(20), {1, 6});
    Fed afterGap = e.gap(flow, false, 100);
    EXPECT_TRUE(responseTimes(afterGap).empty());
    Fed later = e.feed(flow, false, packet(31), {1, 9});
    EXPECT_TRUE(responseTimes(later).empty());
    EXPECT_EQ(counters().errors, 1u);
    e.feed(flow, true, packet(30).substr(0, 9), {1, 10});
    e.destroy(flow);
    EXPECT_EQ(counters().errors, 2u);
}

}  // namespace dpi_ssh_test
