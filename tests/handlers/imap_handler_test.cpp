// The IMAP handler on attribute streams: the greeting is an event at once, the transaction markers
// open nothing, a command and its response pair by their tag, STARTTLS and its status set the
// flow's STARTTLS state.
#include "handlers/support/handler_feed.hpp"

#include <qosmos/IMAPProtocolHandler.hpp>

#include <gtest/gtest.h>
#include <dpi/ids/imap.hpp>

namespace imap_handler_test {

using namespace dpi::ids::imap;
using flowtest::texts;
using flowtest::vocabulary;
using qosmos::handlers::IMAPProtocolHandler;

class ImapHandlerTest : public ::testing::Test, public handlertest::HandlerFeed<IMAPProtocolHandler> {
protected:
    static void SetUpTestSuite() { IMAPProtocolHandler::setVocabulary(vocabulary()); }
    bool feed(int id, const std::string& value, int parent = kMethod, int flags = 0) {
        QosmosAttrInfo a = attribute(75, id, value, QMDPI_DT_STRING, direction());
        a.parentId = parent;
        a.flags = flags;
        return process(a);
    }
    void end() { feed(617, "", 0, QMDPI_AFLAG_END); }
};

TEST_F(ImapHandlerTest, GreetingMarkersAndPairing) {
    packet(false);
    EXPECT_TRUE(feed(kGreetingMessage, "OK ready", 0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(texts(*events[0], "email.greeting-message"), std::vector<std::string>{"OK ready"});
    for (int marker : {kTransactionMarker, kTransactionMarker535, kTransactionMarker566})
        EXPECT_TRUE(feed(marker, "", 0));
    EXPECT_EQ(h.m_extractors.size(), 0u);

    packet(true);
    feed(kMethod, "SELECT", 0);
    feed(kTag, "A003");
    end();
    packet(false);
    feed(kTag, "A003");
    feed(kServerResponse, "OK [READ-WRITE] Select completed");
    end();
    h.finishAllEvents(events, ctx, flowtest::terms());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(texts(*events[1], "email.method"), std::vector<std::string>{"SELECT"});
    EXPECT_EQ(texts(*events[1], "email.server-response"),
              std::vector<std::string>{"OK [READ-WRITE] Select completed"});
}

// STARTTLS, then its tagged status: OK hands the flow to TLS detection (2), BAD or NO leaves it
// plain (3); an "OKAY" is no OK.
TEST_F(ImapHandlerTest, StartTlsStates) {
    struct Case {
        const char* status;
        StartTlsState state;
    } cases[] = {
        {"OK Begin TLS negotiation now.", StartTlsState::accepted},
        {"ok", StartTlsState::accepted},
        {"BAD TLS support isn't enabled.", StartTlsState::refused},
        {"NO not now", StartTlsState::refused},
        {"OKAY", StartTlsState::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ctx.startTlsState = StartTlsState::none;
        packet(true);
        feed(kMethod, "StartTLS", 0);
        feed(kTag, "a2");
        end();
        EXPECT_EQ(ctx.startTlsState, StartTlsState::commandSeen);
        packet(false);
        feed(kTag, "a2");
        feed(kServerResponse, c.status);
        end();
        EXPECT_EQ(ctx.startTlsState, c.state);
    }
}

}  // namespace imap_handler_test
