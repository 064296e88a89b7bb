// The SMB handler on attribute streams as the engine reports them: a request and its response
// joined by their message id, and the id 0 that joins nothing.
#include "handlers/support/handler_feed.hpp"

#include <qosmos/SMBProtocolHandler.hpp>

#include <gtest/gtest.h>

#include <dpi/ids/smb.hpp>

namespace smb_handler_test {

using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;
using handlertest::bytesOf;
using qosmos::handlers::SMBProtocolHandler;
namespace ids = dpi::ids::smb;

class SmbHandlerTest : public ::testing::Test, public handlertest::HandlerFeed<SMBProtocolHandler> {
protected:
    static void SetUpTestSuite() { SMBProtocolHandler::setVocabulary(vocabulary()); }

    QosmosAttrInfo attr(int id, const std::string& value, int type, bool fromClient) {
        return attribute(185, id, value, type, fromClient ? 1 : 2);
    }
    void feed(int id, const std::string& value, int type, bool fromClient) {
        HandlerFeed::feed(185, id, value, type, fromClient ? 1 : 2);
    }
    // One message: its id, command and (responses) status, then the end mark.
    void message(std::uint64_t id, const char* command, bool fromClient, const char* path = nullptr) {
        packet(fromClient);
        feed(ids::kMessageId, bytesOf(id), QMDPI_DT_UINT64, fromClient);
        feed(ids::kCommand, command, QMDPI_DT_STRING, fromClient);
        if (!fromClient) feedU32(185, ids::kNtStatus, 0xc00000cc, 2);
        if (path) feed(ids::kPath, path, QMDPI_DT_STRING, fromClient);
        feed(617, "", QMDPI_DT_NONE, fromClient);
    }
};

TEST_F(SmbHandlerTest, RequestAndResponseWithOneIdMakeOneEvent) {
    message(7, "TREE_CONNECT", true, "\\\\server\\missing");
    message(8, "ECHO", true);
    EXPECT_TRUE(events.empty());
    message(7, "TREE_CONNECT", false);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<std::string>({"TREE_CONNECT", "TREE_CONNECT"}), texts(*events[0], "smb.command"));
    EXPECT_EQ(std::vector<std::string>{"\\\\server\\missing"}, texts(*events[0], "smb.path"));
    EXPECT_EQ(std::vector<unsigned>{0xc00000cc}, u32s(*events[0], "smb.nt-status"));
}

TEST_F(SmbHandlerTest, IdZeroJoinsNothing) {
    const std::uint64_t zero = 0, one = 1;
    QosmosAttrInfo a =
        attr(ids::kMessageId, std::string(reinterpret_cast<const char*>(&zero), 8), QMDPI_DT_UINT64, true);
    EXPECT_EQ("", h.extractIndex(&a));
    a = attr(ids::kMessageId, std::string(reinterpret_cast<const char*>(&one), 8), QMDPI_DT_UINT64, true);
    EXPECT_EQ("1", h.extractIndex(&a));
    // A value shorter than eight bytes is never read past its end (the sanitizer's word); too
    // short for its type, it gives no text and so pairs nothing.
    a = attr(ids::kMessageId, std::string("\x02", 1), QMDPI_DT_UINT64, true);
    EXPECT_EQ("", h.extractIndex(&a));
    // The negotiate (id 0): its request and response are events of their own.
    message(0, "NEGOTIATE", true);
    message(0, "NEGOTIATE", false);
    h.finishAllEvents(events, ctx, flowtest::terms());
    EXPECT_EQ(2u, events.size());
}

}  // namespace smb_handler_test
