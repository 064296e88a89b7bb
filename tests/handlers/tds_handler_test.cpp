// The TDS handler on attribute streams: a turn's row counts add up into one value (wrapping at
// 2^32), count as one attribute and make a turn of their own; the other terms come from the
// table, the query analysed in the T-SQL dialect, the password only for a stream that asks.
#include "handlers/support/handler_feed.hpp"

#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/SqlProtocolHandler.hpp>

#include <dpi/ids/tds.hpp>

#include <gtest/gtest.h>

namespace tds_handler_test {

using namespace qosmos::handlers;
using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;
using handlertest::wanted;
using Strings = std::vector<std::string>;
namespace t = dpi::ids::tds;

// One flow's handler fed turn by turn, every packet shown to it before its attributes.
class Turns : public handlertest::HandlerFeed<TdsProtocolHandler> {
public:
    void packet(bool fromClient) { packetWithFlowContext(fromClient); }
    void feed(int id, const void* value, std::size_t length, int type) {
        HandlerFeed::feed(208, id, std::string_view(static_cast<const char*>(value), length), type,
                          direction());
    }
    void text(int id, const std::string& v) { feedText(208, id, v, direction()); }
    void rows(std::uint32_t v) { feedU32(208, t::kResultRowCount, v, direction()); }
    void end() { feed(617, "", 0, QMDPI_DT_NONE); }
};

class TdsHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TdsProtocolHandler::setVocabulary(vocabulary()); }
    void TearDown() override {
        SqlTermExtractorBase::m_parse_sql = false;
        TdsTermExtractor::m_password_wanted = false;
    }
};

TEST_F(TdsHandlerTest, RowCountsOfATurnAddUpToOneValue) {
    TdsProtocolHandler::setOwnSwitches(vocabulary(), wanted({"tds.event", "sql.statement-type"}));
    Turns turns;
    turns.packet(true);
    turns.text(t::kQuery, "SELECT a FROM dbo.items; UPDATE items SET a = 1");
    turns.packet(false);
    turns.rows(10);
    turns.rows(0);
    turns.rows(5);
    EXPECT_EQ(turns.h.attr_count(), 2u);  // the query and the counts, once
    turns.end();
    turns.packet(true);  // a turn with only counts, which wrap past 2^32
    turns.packet(false);
    turns.rows(4294967295u);
    turns.rows(3);
    turns.feed(t::kResultRowCount, "\x07", 1, QMDPI_DT_UINT32);  // too short to hold a count: adds nothing
    turns.packet(true);
    turns.text(t::kQuery, "SELECT * FROM missing_table");
    turns.packet(false);
    turns.feed(t::kSqlErrorCode, "\xd0\x00\x00\x00", 4, QMDPI_DT_INT32);
    turns.end();
    turns.finish();
    ASSERT_EQ(turns.events.size(), 3u);
    const auto& first = *turns.events[0];
    EXPECT_EQ(texts(first, "tds.query"), Strings{"SELECT a FROM dbo.items; UPDATE items SET a = 1"});
    EXPECT_EQ(u32s(first, "database.result-row-count"), std::vector<unsigned>{15});
    EXPECT_EQ(texts(first, "sql.statement-type"), (Strings{"SELECT", "UPDATE"}));
    EXPECT_EQ(u32s(*turns.events[1], "database.result-row-count"), std::vector<unsigned>{2});
    const auto& third = *turns.events[2];
    EXPECT_TRUE(u32s(third, "database.result-row-count").empty());
    std::vector<int> codes;
    const auto range = third.equal_range(vocabulary().findTerm("database.sql-error-code-int"));
    for (auto it = range.first; it != range.second; ++it) codes.push_back(boost::get<int>(it->value));
    EXPECT_EQ(codes, std::vector<int>{208});
}

TEST_F(TdsHandlerTest, LoginFieldsAndThePasswordOnlyWhenAsked) {
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        TdsProtocolHandler::setOwnSwitches(
            vocabulary(), asked ? wanted({"tds.event", "tds.password"}) : wanted({"tds.event", "tds.login"}));
        Turns turns;
        turns.packet(true);
        turns.text(t::kHostname, "host");
        turns.text(t::kLogin, "mf");
        turns.text(t::kPassword, "secret");
        turns.text(t::kDbname, "shop");
        turns.feed(t::kLoginEncrypted, "\0", 1, QMDPI_DT_UINT8);
        turns.packet(false);
        turns.end();
        turns.finish();
        ASSERT_EQ(turns.events.size(), 1u);
        const auto& e = *turns.events[0];
        EXPECT_EQ(texts(e, "tds.login"), Strings{"mf"});
        EXPECT_EQ(texts(e, "tds.hostname"), Strings{"host"});
        EXPECT_EQ(texts(e, "tds.dbname"), Strings{"shop"});
        EXPECT_EQ(u32s(e, "tds.login-encrypted"), std::vector<unsigned>{0});
        EXPECT_EQ(texts(e, "tds.password"), asked ? Strings{"secret"} : Strings{});
    }
}

}  // namespace tds_handler_test
