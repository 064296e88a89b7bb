// The POP3 handler on attribute streams: raw header lines give Content-Type and MIME-Version only,
// a turn with nothing mapped is dropped, passwords only when a stream asks, STLS and its status set
// the flow's STARTTLS state.
#include "handlers/support/handler_feed.hpp"

#include <qosmos/Pop3ProtocolHandler.hpp>

#include <gtest/gtest.h>
#include <dpi/ids/pop3.hpp>

namespace pop3_handler_test {

using namespace dpi::ids::pop3;
using flowtest::texts;
using flowtest::vocabulary;
using qosmos::handlers::Pop3ProtocolHandler;
using qosmos::handlers::TermRef;

class Pop3HandlerTest : public ::testing::Test, public handlertest::HandlerFeed<Pop3ProtocolHandler> {
protected:
    static void SetUpTestSuite() { Pop3ProtocolHandler::setVocabulary(vocabulary()); }
    void SetUp() override { switches({}); }
    void TearDown() override { switches({}); }
    void switches(std::initializer_list<const char*> names) {
        std::set<TermRef> wanted{vocabulary().findTerm("pop3.event")};
        for (const char* t : names) wanted.insert(vocabulary().findTerm(t));
        Pop3ProtocolHandler::setOwnSwitches(vocabulary(), wanted);
    }
    void feed(int id, const std::string& value) { feedText(147, id, value, direction()); }
};

TEST_F(Pop3HandlerTest, RawHeaderLines) {
    struct Case {
        const char* line;
        const char* term;  // nullptr: nothing set, the turn is dropped
        const char* value;
    } cases[] = {
        {"MIME-Version: 1.0", "email.mime-version", " 1.0"},
        {"content-type:text/html", "email.content-type", "text/html"},
        {"Content-Type: text/plain; a=b:c", "email.content-type", " text/plain; a=b"},
        {"Subject: hello", nullptr, nullptr},
        {"Content-Type:", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        events.clear();
        packet(false);
        feed(kHeaderRaw, c.line);
        finish();
        if (!c.term) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(texts(*events[0], c.term), std::vector<std::string>{c.value});
        EXPECT_TRUE(texts(*events[0], "email.header-raw").empty());
    }
}

TEST_F(Pop3HandlerTest, PasswordsOnlyWhenAsked) {
    for (bool asked : {false, true}) {
        events.clear();
        if (asked) switches({"email.password"});
        packet(true);
        feed(kMethod, "PASS");
        feed(kPassword, "secret");
        finish();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(texts(*events[0], "email.password").size(), asked ? 1u : 0u);
    }
}

// STLS, then its status: +OK hands the flow to TLS detection (2), anything else leaves it plain (3);
// a status with no STLS before it changes nothing.
TEST_F(Pop3HandlerTest, StlsStates) {
    struct Case {
        const char* method;
        const char* status;
        StartTlsState state;
    } cases[] = {
        {"stls", "+OK Begin TLS negotiation now.", StartTlsState::accepted},
        {"STLS", "-ERR Unknown command", StartTlsState::refused},
        {"CAPA", "+OK", StartTlsState::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        ctx.startTlsState = StartTlsState::none;
        packet(true);
        feed(kMethod, c.method);
        packet(false);
        feed(kServerResponse, c.status);
        EXPECT_EQ(ctx.startTlsState, c.state);
        finish();
    }
}

}  // namespace pop3_handler_test
