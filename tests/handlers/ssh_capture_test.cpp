// SSH end to end: ssh against sshd (tests/dpi/make_protocol_captures.sh) through the session
// library, the layer-3 proxy, the IP plugin, the DPI plugin and the SSH handler: one "ssh.event"
// per turn of the clear start, whose response time is what tshark's frame times give.
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

namespace ssh_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/ssh_sshd.pcap");

long long micros(const std::string& epoch) {
    size_t dot = epoch.find('.');
    return std::stoll(epoch.substr(0, dot)) * 1000000 +
           std::stoll((epoch.substr(dot + 1) + "000000").substr(0, 6));
}

TEST(SshCaptureTest, OneEventPerClearTurnWithTheServersResponseTime) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    // The server's first frame after client data, until each side's NEW KEYS (21).
    std::vector<unsigned> expected;
    bool clear[2] = {true, true}, pending = false;
    long long clientTime = 0;
    for (const auto& f :
         tsharkFields(kCapture, "tcp.len > 0", {"frame.time_epoch", "tcp.srcport", "ssh.message_code"})) {
        int side = f[1] == "22" ? 1 : 0;
        if (!clear[side]) continue;
        if (side == 0 && !pending) pending = true, clientTime = micros(f[0]);
        if (side == 1 && pending)
            pending = false, expected.push_back(static_cast<unsigned>(micros(f[0]) - clientTime));
        if (f[2].find("21") != std::string::npos) clear[side] = false;
    }
    ASSERT_EQ(3u, expected.size());

    auto proxy = makeProxy({"ssh.event"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kCapture, proxy).events, "ssh.event");
    std::vector<unsigned> got;
    for (const auto& e : events) {
        const auto times = u32s(*e, "ssh.response-time");
        ASSERT_EQ(1u, times.size());
        got.push_back(times[0]);
        // The turn's durations and the flow's ends come with it.
        EXPECT_EQ(1u, u32s(*e, "flow.sc-reply-time").size());
        EXPECT_EQ("22", text(*e, "flow.s-port"));
    }
    EXPECT_EQ(expected, got);
}

}  // namespace ssh_capture_test
