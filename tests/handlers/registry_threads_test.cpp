// The configuration path switches the DNS class on and off (and with it the
// engine's registrations) while processing threads run DNS flows through their
// own DPI plugins (run under ThreadSanitizer).
#include "qosmos/support/l3_support.hpp"

#include <qosmos/DnsProtocolHandler.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace registry_threads_test {

using namespace qosmos::handlers;

using namespace l3test;

TEST(RegistryThreadsTest, ClassSwitchedWhileFlowsRun) {
    auto prototype = makeProxy({"dns.event"});
    prototype->setProcessorCount(2);
    // The controller configures a new clone, never the prototype the processors clone.
    auto control = prototype->clone();
    const std::string query = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                              std::string(
                                  "\x01"
                                  "a\x07"
                                  "example\x00\x00\x01\x00\x01",
                                  15);
    std::string response = query;
    response[2] = '\x81';
    std::atomic<bool> stop{false};
    std::atomic<unsigned> events{0}, flows{0};
    std::vector<std::thread> threads;
    for (unsigned processor = 0; processor < 2; ++processor) {
        threads.emplace_back([&, processor] {
            std::vector<unsigned char> payload(query.begin(), query.end());
            FakePacket packet(SESSION_TYPE_UDP, ipv4(17, std::vector<unsigned char>(8, 0)));
            packet.bytes[20] = 0x9c, packet.bytes[22] = 0, packet.bytes[23] = 53;  // 40000 -> 53
            packet.pkt.udp_hdr = packet.bytes.data() + 20;
            while (!stop.load() || flows.load() < 20) {
                auto plugin = prototype->clone();
                plugin->setProcessorNum(processor);
                ferrowind::EventContainer out;
                boost::system::error_code ec;
                plugin->readNext(true, query.data(), query.size(), &packet.pkt, at(0), at(0), out, ec);
                plugin->readNext(false, response.data(), response.size(), &packet.pkt, at(1), at(1), out, ec);
                plugin->close(out, false, false);
                events.fetch_add(static_cast<unsigned>(out.size()));
                flows.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        control->setEventTerms(vocabulary(), {term(i % 2 ? "dns.event" : "flow.ip-event")});
        std::this_thread::yield();
    }
    control->setEventTerms(vocabulary(), {term("dns.event")});
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(DnsProtocolHandler::m_is_enabled);
    EXPECT_GE(flows.load(), 20u);
}

}  // namespace registry_threads_test
