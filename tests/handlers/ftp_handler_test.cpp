// The FTP handler on attribute streams: reply lines joined per turn within
// MaxFieldSize, the transfer duration in microseconds, and the password only
// for streams that ask for it.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/FtpProtocolHandler.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace ftp_handler_test {

using namespace qosmos::handlers;
using flowtest::term;
using flowtest::texts;
using flowtest::vocabulary;

class FtpHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FtpProtocolHandler::setVocabulary(vocabulary()); }
    void SetUp() override {
        h.setEventFactory(&factory);
        saved = QosmosProtocol::m_max_field_size.load();
        want({"ftp.event"});
    }
    void TearDown() override {
        QosmosProtocol::m_max_field_size = saved;
        want({});
    }
    static void want(const std::set<std::string>& names) {
        std::set<TermRef> refs;
        for (const auto& n : names) refs.insert(term(n));
        FtpProtocolHandler::setEventTerms(vocabulary(), refs);
    }
    void attr(int id, const std::string& value) {
        values.push_back(value);
        QosmosAttrInfo a;
        a.protoId = 45;
        a.attrId = id;
        a.value = values.back().data();
        a.valueLen = static_cast<int>(values.back().size());
        a.dataType = QMDPI_DT_STRING;
        h.processQosmosEvent(events, ctx, flowtest::terms(), &a);
    }
    bool finish() { return h.finishAllEvents(events, ctx, flowtest::terms()); }

    ferrowind::EventFactory factory;
    ferrowind::EventContainer events;
    FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
    FtpProtocolHandler h;
    std::deque<std::string> values;
    unsigned saved = 0;
};

TEST_F(FtpHandlerTest, ReplyLinesOfATurnBecomeOneValueWithinMaxFieldSize) {
    struct Case {
        unsigned maxFieldSize;
        std::vector<std::string> lines;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, {"Welcome", "Logged in"}, {"Welcome\r\nLogged in\r\n"}},
        {10, {"123456789", "12345678"}, {"12345678\r\n"}},  // 9 + 2 exceeds 10; 8 + 2 fits
        {0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxFieldSize);
        QosmosProtocol::m_max_field_size = c.maxFieldSize;
        events.clear();
        attr(555, "USER");
        for (const auto& line : c.lines) attr(6, line);
        ASSERT_TRUE(finish());
        EXPECT_EQ(c.expected, texts(*events.at(0), "ftp.reply-content"));
    }
}

TEST_F(FtpHandlerTest, TransferDurationInMicroseconds) {
    std::int64_t span[2] = {1, 250000};
    attr(7, std::string(reinterpret_cast<const char*>(span), sizeof span));
    ASSERT_TRUE(finish());
    EXPECT_EQ(std::vector<unsigned>{1250000}, flowtest::u32s(*events.at(0), "ftp.transfer-duration"));
}

TEST_F(FtpHandlerTest, PasswordOnlyWhenAStreamAsksForIt) {
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        want(asked ? std::set<std::string>{"ftp.event", "ftp.password"} : std::set<std::string>{"ftp.event"});
        events.clear();
        attr(555, "PASS");
        attr(578, "secret");
        ASSERT_TRUE(finish());
        EXPECT_EQ(asked ? std::vector<std::string>{"secret"} : std::vector<std::string>{},
                  texts(*events.at(0), "ftp.password"));
    }
}

}  // namespace ftp_handler_test
