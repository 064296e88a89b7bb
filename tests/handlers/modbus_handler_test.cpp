// The Modbus handler on attribute streams as the engine reports them: a request and its response
// joined by transaction id, raw bytes as hex text, and messages of raw bytes alone.
#include "handlers/support/handler_feed.hpp"

#include <qosmos/ModbusProtocolHandler.hpp>

#include <gtest/gtest.h>

#include <dpi/ids/modbus.hpp>

namespace modbus_handler_test {

using flowtest::text;
using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;
using handlertest::bytesOf;
using qosmos::handlers::ModbusProtocolHandler;
namespace ids = dpi::ids::modbus;

class ModbusHandlerTest : public ::testing::Test, public handlertest::HandlerFeed<ModbusProtocolHandler> {
protected:
    static void SetUpTestSuite() { ModbusProtocolHandler::setVocabulary(vocabulary()); }

    void feed(int id, const std::string& value, int type, bool fromClient) {
        HandlerFeed::feed(2822, id, value, type, fromClient ? 1 : 2);
    }
    void u16(int id, std::uint16_t v, bool fromClient) { feed(id, bytesOf(v), QMDPI_DT_UINT16, fromClient); }
    void u8(int id, std::uint8_t v, bool fromClient) { feed(id, bytesOf(v), QMDPI_DT_UINT8, fromClient); }
    // A message's header as the dissector opens it: the transaction id first.
    void header(std::uint16_t id, std::uint8_t function, bool fromClient) {
        packet(fromClient);
        u16(ids::kTransactionId, id, fromClient);
        u8(ids::kFunctionCode, function, fromClient);
    }
    void end(bool fromClient) { feed(617, "", QMDPI_DT_NONE, fromClient); }
};

TEST_F(ModbusHandlerTest, RequestAndResponseOfOneTransactionMakeOneEvent) {
    header(7, 3, true);
    u16(ids::kStartingAddress, 16, true);
    feed(ids::kPdu, std::string("\x03\x00\x6b", 3), QMDPI_DT_BINARY, true);
    end(true);
    header(8, 1, true);  // a second request, answered later
    end(true);
    EXPECT_TRUE(events.empty()) << "the request waits for its response";
    header(7, 3, false);
    feed(ids::kCoilStatus, std::string("\xcd\x01", 2), QMDPI_DT_BINARY, false);
    feed(ids::kPdu, std::string("\x03\x02\xcd\x01", 4), QMDPI_DT_BINARY, false);
    end(false);
    ASSERT_EQ(1u, events.size());
    const auto& e = *events[0];
    EXPECT_EQ(std::vector<unsigned>{7}, u32s(e, "modbus.transaction-id")) << "the index, once";
    EXPECT_EQ(std::vector<unsigned>({3, 3}), u32s(e, "modbus.function-code")) << "the request's first";
    EXPECT_EQ(std::vector<unsigned>{16}, u32s(e, "modbus.starting-address"));
    EXPECT_EQ(std::vector<std::string>({"03006b", "0302cd01"}), texts(e, "modbus.pdu"));
    EXPECT_EQ("cd01", text(e, "modbus.coil-status"));
    h.finishAllEvents(events, ctx, flowtest::terms());
    ASSERT_EQ(2u, events.size()) << "the unanswered request at the flow's end";
    EXPECT_EQ(std::vector<unsigned>{8}, u32s(*events[1], "modbus.transaction-id"));
}

TEST_F(ModbusHandlerTest, RawBytesAloneMakeNoEvent) {
    packet(true);
    feed(ids::kPdu, std::string("\x03\x00\x6b", 3), QMDPI_DT_BINARY, true);
    feed(ids::kCoilStatus, "", QMDPI_DT_BINARY, true);
    end(true);
    h.finishAllEvents(events, ctx, flowtest::terms());
    EXPECT_TRUE(events.empty());
}

}  // namespace modbus_handler_test
