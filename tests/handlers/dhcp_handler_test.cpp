// The DHCP handler on attribute streams as the engine reports them: option data decoded by the
// code before it, and both directions of a transaction in one event.
#include "handlers/support/handler_feed.hpp"

#include <qosmos/DHCPProtocolHandler.hpp>

#include <gtest/gtest.h>

#include <dpi/ids/dhcp.hpp>

namespace dhcp_handler_test {

using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;
using qosmos::handlers::DHCPProtocolHandler;
namespace ids = dpi::ids::dhcp;

class DhcpHandlerTest : public ::testing::Test, public handlertest::HandlerFeed<DHCPProtocolHandler> {
protected:
    static void SetUpTestSuite() { DHCPProtocolHandler::setVocabulary(vocabulary()); }
    DhcpHandlerTest() : HandlerFeed(17) {}

    void feed(int id, const std::string& value, int type, int direction = 1) {
        HandlerFeed::feed(29, id, value, type, direction);
    }
    void u32(int id, std::uint32_t v, int direction = 1) { feedU32(29, id, v, direction); }
    void option(int code, const std::string& data) {
        feed(ids::kOptionType, std::string(1, static_cast<char>(code)), QMDPI_DT_UINT8);
        feed(ids::kOptionValue, data, QMDPI_DT_BINARY);
    }
    const ferrowind::Event& finish() {
        feed(617, "", QMDPI_DT_NONE);
        EXPECT_EQ(1u, events.size());
        return *events.back();
    }
};

TEST_F(DhcpHandlerTest, OptionDataIsDecodedByItsCode) {
    using namespace std::string_literals;
    struct Case {
        int code;
        std::string data;
        const char* term;
        std::vector<std::string> expected;
    } cases[] = {
        {6, "\x0a\x00\x00\x35\x0a\x00\x00\x36"s, "dhcp.dns-ip", {"10.0.0.53", "10.0.0.54"}},
        {6, "\x0a\x00\x00\x35\x0a\x00"s, "dhcp.dns-ip", {}},  // not a multiple of 4
        {33,
         "\x0a\x01\x00\x00\xc0\xa8\x00\x01\x0a\x02\x00\x00\xc0\xa8\x00\x02"s,
         "dhcp.static-route",
         {"10.1.0.0:192.168.0.1", "10.2.0.0:192.168.0.2"}},
        {61, "\x01\x00\x1a\x2b\x3c\x4d\x5e"s, "dhcp.client-id", {"00:1a:2b:3c:4d:5e"}},
        {61, "\x00some-client"s, "dhcp.client-id", {"some-client"}},
        {120, "\x01\x0a\x00\x00\x05"s, "dhcp.sip-server", {"10.0.0.5"}},
        {120, "\x00\x03sip\x00"s, "dhcp.sip-server", {}},  // domain names
        {12, "from-option"s, "dhcp.host-name", {}},        // only attribute 26 gives it
        {15, "marrowfin.test"s, "dhcp.domain-name", {"marrowfin.test"}},
        {42, "\x0a\x00\x00\x7b"s, "dhcp.ntp-server", {"10.0.0.123"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        events.clear();
        packet(true);
        u32(ids::kTransactionId, 5);
        option(c.code, c.data);
        EXPECT_EQ(c.expected, texts(finish(), c.term));
    }
}

TEST_F(DhcpHandlerTest, DataBelongsToTheCodeBeforeItOnly) {
    using namespace std::string_literals;
    packet(true);
    u32(ids::kTransactionId, 5);
    option(99, "\x0a\x00\x00\x09"s);  // a code without a term: its data is ignored
    option(4, "\x0a\x00\x00\x01"s);
    feed(ids::kOptionValue, "\x0a\x00\x00\x02"s, QMDPI_DT_BINARY);  // a second data of the same code
    feed(ids::kHostName, "client", QMDPI_DT_STRING);
    feed(ids::kOptionValue, "\x0a\x00\x00\x03"s, QMDPI_DT_BINARY);  // after another attribute: ignored
    const auto& e = finish();
    EXPECT_EQ(std::vector<std::string>({"10.0.0.1", "10.0.0.2"}), texts(e, "dhcp.time-server"));
    EXPECT_EQ(std::vector<std::string>{"client"}, texts(e, "dhcp.host-name"));
}

TEST_F(DhcpHandlerTest, BothDirectionsOfATransactionMakeOneEvent) {
    packet(true);
    u32(ids::kTransactionId, 9, 1);
    feed(ids::kMessageType, "\x01", QMDPI_DT_UINT8, 1);
    packet(false);
    u32(ids::kTransactionId, 9, 2);
    feed(ids::kMessageType, "\x02", QMDPI_DT_UINT8, 2);
    u32(ids::kLeaseTime, 3600, 2);
    EXPECT_TRUE(events.empty());
    const auto& e = finish();
    EXPECT_EQ(std::vector<unsigned>({1, 2}), u32s(e, "dhcp.message-type"));
    EXPECT_EQ(std::vector<unsigned>({9, 9}), u32s(e, "dhcp.transaction-id"));
    EXPECT_EQ(std::vector<unsigned>{3600}, u32s(e, "dhcp.lease-time"));
}

}  // namespace dhcp_handler_test
