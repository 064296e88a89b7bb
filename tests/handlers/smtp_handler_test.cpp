// The SMTP handler on attribute streams as the engine reports them: turns, the STARTTLS states,
// raw header lines, attachments with their digests and files (only for attachments wholly seen),
// durations and credentials.
#include "handlers/support/digest.hpp"
#include "handlers/support/handler_feed.hpp"

#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/SmtpProtocolHandler.hpp>

#include <gtest/gtest.h>
#include <dpi/ids/smtp.hpp>

#include <openssl/evp.h>

#include <cstring>

namespace smtp_handler_test {

using namespace dpi::ids::smtp;
using qosmos::handlers::SmtpProtocolHandler;
using qosmos::handlers::SmtpTermExtractor;
using qosmos::handlers::TermRef;

using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;

std::string md5(const std::string& bytes) { return handlertest::hexDigest(EVP_md5(), bytes); }

class SmtpHandlerTest : public ::testing::Test, public handlertest::HandlerFeed<SmtpProtocolHandler> {
protected:
    static void SetUpTestSuite() {
        SmtpProtocolHandler::setVocabulary(vocabulary());
        QosmosProtocol::m_flow_req_extracted_file_term_ref =
            vocabulary().findTerm("flow.request-extracted-file");
    }
    void SetUp() override { want({}); }
    void TearDown() override {
        want({});
        QosmosProtocol::m_extract_smtp_attachments = false;
    }
    void want(std::initializer_list<const char*> extra) {
        std::set<TermRef> wanted{vocabulary().findTerm("smtp.event")};
        for (const char* t : extra) wanted.insert(vocabulary().findTerm(t));
        SmtpProtocolHandler::setEventTerms(vocabulary(), wanted);
    }

    void feed(int id, const std::string& value, int type = QMDPI_DT_STRING) {
        HandlerFeed::feed(186, id, value, type, direction());
    }
    void command(const std::string& verb) {
        packet(true);
        feed(kMethod, verb);
    }
    void reply(std::uint32_t code) {
        packet(false);
        feedU32(186, kResponseCode, code, direction());
        feed(617, "", QMDPI_DT_NONE);
    }
    void attachment(const std::string& name, const std::string& bytes, bool end = true) {
        feed(kAttachFilename, name);
        feed(kAttachContent, bytes, QMDPI_DT_BINARY);
        feed(kAttachContentDecoded, bytes, QMDPI_DT_BINARY);
        if (end) feed(kAttachEnd, "", QMDPI_DT_NONE);
    }
};

TEST_F(SmtpHandlerTest, StartTlsStates) {
    using S = StartTlsState;
    struct Case {
        const char* command;
        std::uint32_t first, later;
        S afterFirst, afterLater;
    } cases[] = {
        {"starttls", 220, 250, S::accepted, S::accepted},
        {"STARTTLS", 454, 220, S::refused, S::refused},  // a later 220 changes nothing
        {"MAIL", 220, 220, S::none, S::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ctx.startTlsState = S::none;
        command(c.command);
        EXPECT_EQ(ctx.startTlsState, std::string(c.command) == "MAIL" ? S::none : S::commandSeen);
        reply(c.first);
        EXPECT_EQ(ctx.startTlsState, c.afterFirst);
        reply(c.later);
        EXPECT_EQ(ctx.startTlsState, c.afterLater);
    }
}

TEST_F(SmtpHandlerTest, TurnsAndRawHeaderLines) {
    command("DATA");
    reply(354);
    packet(true);
    feed(kHeaderRaw, "Content-Type: text/plain; charset=us-ascii");
    feed(kHeaderRaw, "content-type:text/html");
    feed(kHeaderRaw, "Content-Type");
    feed(kHeaderRaw, "MIME-Version: 1.0");
    feed(kHeaderRaw, "Subject: hello");
    const std::string span("\x02\0\0\0\0\0\0\0\xf4\x01\0\0\0\0\0\0", 16);  // 2 s and 500 us
    feed(kDuration, span, QMDPI_DT_TIMEVAL);
    reply(250);
    finish();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(texts(*events[0], "email.method"), std::vector<std::string>{"DATA"});
    EXPECT_EQ(u32s(*events[0], "smtp.response-code"), std::vector<unsigned>{354});
    const auto& e = *events[1];
    EXPECT_EQ(texts(e, "email.content-type"),
              (std::vector<std::string>{" text/plain; charset=us-ascii", "text/html"}));
    EXPECT_EQ(texts(e, "email.mime-version"), std::vector<std::string>{" 1.0"});
    EXPECT_TRUE(texts(e, "email.header-raw").empty());
    EXPECT_EQ(u32s(e, "smtp.duration"), std::vector<unsigned>{2000500});

    // A turn whose header lines set nothing has no attribute counted and is dropped.
    events.clear();
    packet(true);
    feed(kHeaderRaw, "Subject: hello");
    packet(false);
    packet(true);
    finish();
    EXPECT_TRUE(events.empty());
}

TEST_F(SmtpHandlerTest, AttachmentsDigestsAndFiles) {
    want({"email.attach-content-md5-hash", "email.attach-content-decoded-md5-hash"});
    QosmosProtocol::m_extract_smtp_attachments = true;
    command("DATA");
    reply(354);
    packet(true);
    attachment("a.csv", "1,2\r\n");
    attachment("b.bin", std::string("\0\x01", 2));
    attachment("cut.txt", "half", false);  // still open when the turn ends: the message was cut
    reply(250);
    finish();
    ASSERT_EQ(events.size(), 2u);
    const auto& e = *events[1];
    EXPECT_EQ(texts(e, "email.attach-filename"), (std::vector<std::string>{"a.csv", "b.bin", "cut.txt"}));
    EXPECT_EQ(texts(e, "email.attach-content-md5-hash"),
              (std::vector<std::string>{md5("1,2\r\n"), md5(std::string("\0\x01", 2))}));
    EXPECT_EQ(texts(e, "email.attach-content-decoded-md5-hash").size(), 2u);
    const auto range = e.equal_range(flowtest::term("email.attach-content"));
    EXPECT_EQ(std::distance(range.first, range.second), 3);  // the cut one's bytes still go out
    const auto files = e.equal_range(flowtest::term("flow.request-extracted-file"));
    std::vector<std::string> digests;
    for (auto it = files.first; it != files.second; ++it) {
        const auto& blob = boost::get<ferrowind::Blob>(it->value);
        digests.emplace_back(blob.get() + 2, 32);
    }
    EXPECT_EQ(digests, (std::vector<std::string>{md5("1,2\r\n"), md5(std::string("\0\x01", 2))}));
}

TEST_F(SmtpHandlerTest, PasswordsOnlyWhenAsked) {
    for (bool asked : {false, true}) {
        events.clear();
        if (asked) want({"email.password"});
        command("AUTH");
        feed(kLogin, "alice");
        feed(kPassword, "secret");
        reply(235);
        finish();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(texts(*events[0], "email.login"), std::vector<std::string>{"alice"});
        EXPECT_EQ(texts(*events[0], "email.password").size(), asked ? 1u : 0u);
    }
}

}  // namespace smtp_handler_test
