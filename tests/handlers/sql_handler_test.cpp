// The SQL handlers on attribute streams: terms per turn, query cleansing, the
// analysis switch, and values that add up rather than replace.
#include "handlers/support/handler_feed.hpp"

#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/SqlProtocolHandler.hpp>
#include <qosmos/TnsProtocolHandler.hpp>

#include <dpi/gsp.h>
#include <dpi/ids/mysql.hpp>
#include <dpi/ids/postgres.hpp>
#include <dpi/ids/tns.hpp>

#include <gtest/gtest.h>

namespace sql_handler_test {

using namespace qosmos::handlers;
using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;
using handlertest::wanted;
using Strings = std::vector<std::string>;
namespace my = dpi::ids::mysql;

// Attributes of the current packet's direction; a null value is one the engine gave without bytes.
template <class H>
class Turns : public handlertest::HandlerFeed<H> {
public:
    void feed(int protocol, int id, const char* value, std::size_t length, int type = QMDPI_DT_STRING) {
        QosmosAttrInfo a = this->attribute(protocol, id, value ? std::string_view(value, length) : "", type,
                                           this->direction());
        if (!value) a.value = nullptr, a.valueLen = static_cast<int>(length);
        this->process(a);
    }
    void text(int protocol, int id, const std::string& v) {
        this->feedText(protocol, id, v, this->direction());
    }
    void u32(int protocol, int id, std::uint32_t v) { this->feedU32(protocol, id, v, this->direction()); }
};

class SqlHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MySqlProtocolHandler::setVocabulary(vocabulary());
        PostgresProtocolHandler::setVocabulary(vocabulary());
        TnsProtocolHandler::setVocabulary(vocabulary());
    }
    void TearDown() override { SqlTermExtractorBase::m_parse_sql = false; }
    static void analyse(bool on) {
        MySqlProtocolHandler::setOwnSwitches(vocabulary(), on ? wanted({"mysql.event", "sql.statement-type"})
                                                              : wanted({"mysql.event", "mysql.query"}));
    }
};

TEST_F(SqlHandlerTest, OneEventPerTurnWithAnalysedQueriesAndEveryRowCount) {
    analyse(true);
    Turns<MySqlProtocolHandler> t;
    t.packet(true);
    t.text(126, my::kQuery, "SELECT * FROM t1 JOIN t1 ON 1 = 1");  // one table value for the same name
    t.text(126, my::kQuery, "UPDATE t1 SET a = 1; DELETE FROM t0");
    t.packet(false);
    t.u32(126, my::kResultColumnCount, 2);
    t.u32(126, my::kResultRowCount, 3);
    t.u32(126, my::kResultRowCount, 4);
    t.feed(126, 617, "", 0, QMDPI_DT_NONE);
    t.packet(true);  // the next turn ends this one
    t.text(126, my::kQuery, "SELECT * FROM missing");
    t.packet(false);
    t.text(126, my::kSqlErrorCode, "1146");
    t.finish();
    ASSERT_EQ(t.events.size(), 2u);
    const auto& first = *t.events[0];
    EXPECT_EQ(texts(first, "mysql.query"), (std::vector<std::string>{"SELECT * FROM t1 JOIN t1 ON 1 = 1",
                                                                     "UPDATE t1 SET a = 1; DELETE FROM t0"}));
    EXPECT_EQ(texts(first, "sql.affected-tables"), (std::vector<std::string>{"t1", "t0", "t1"}));
    EXPECT_EQ(texts(first, "sql.statement-type"), (std::vector<std::string>{"SELECT", "DELETE", "UPDATE"}));
    EXPECT_EQ(u32s(first, "database.result-row-count"), (std::vector<unsigned>{3, 4}));
    EXPECT_EQ(u32s(first, "database.result-column-count"), std::vector<unsigned>{2});
    const auto& second = *t.events[1];
    EXPECT_EQ(texts(second, "sql.affected-tables"), std::vector<std::string>{"missing"});
    EXPECT_EQ(texts(second, "database.sql-error-code"), std::vector<std::string>{"1146"});
}

TEST_F(SqlHandlerTest, WithoutSqlTermsNoParserIsMade) {
    analyse(false);
    EXPECT_FALSE(SqlTermExtractorBase::m_parse_sql);
    const auto before = gsp_parsers_created();
    Turns<MySqlProtocolHandler> t;
    t.packet(true);
    t.text(126, my::kQuery, "SELECT * FROM t1");
    t.finish();
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(texts(*t.events[0], "mysql.query"), std::vector<std::string>{"SELECT * FROM t1"});
    EXPECT_TRUE(texts(*t.events[0], "sql.affected-tables").empty());
    EXPECT_EQ(gsp_parsers_created(), before);
}

TEST_F(SqlHandlerTest, QueriesAreCleansedOrRefused) {
    analyse(true);
    Turns<PostgresProtocolHandler> t;
    t.packet(true);
    const std::string bad = "SELECT '\xff' FROM \"caf\xc3\xa9\"";
    t.text(150, dpi::ids::postgres::kQuery, bad);  // analysed after U+FFFD replaces the bad byte
    t.text(150, dpi::ids::postgres::kQuery, std::string("SELECT 1 FROM t2\0", 17));  // final NUL dropped
    t.feed(150, dpi::ids::postgres::kQuery, nullptr, 0);                             // no value: no SQL terms
    t.finish();
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(texts(*t.events[0], "sql.affected-tables"), (std::vector<std::string>{"caf\xc3\xa9", "t2"}));
    EXPECT_EQ(texts(*t.events[0], "sql.statement-type"), (std::vector<std::string>{"SELECT", "SELECT"}));
    EXPECT_EQ(texts(*t.events[0], "postgres.query").at(0).rfind("SELECT '", 0), 0u);
}

TEST_F(SqlHandlerTest, CleansingKeepsTheTextItCanAndReplacesTheRest) {
    SqlTermExtractor<dbvmysql> e(MySqlProtocolHandler::m_term_map);
    QosmosAttrInfo a;
    a.attrId = 581;
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {std::string("nul\0", 4), "nul"},
        {"cut \xc3", "cut \xc3"},  // a sequence cut at the very end counts as valid
        {"bad \xff end", "bad \xef\xbf\xbd end"},
    };
    for (const auto& [in, out] : cases) {
        a.value = in.data();
        a.valueLen = static_cast<int>(in.size());
        std::string q;
        EXPECT_TRUE(e.cleanseQueryString(&a, q));
        EXPECT_EQ(q, out);
    }
    a.value = nullptr;
    std::string q;
    EXPECT_FALSE(e.cleanseQueryString(&a, q));
}

TEST_F(SqlHandlerTest, PasswordsOnlyForStreamsThatAskForThem) {
    for (bool asked : {false, true}) {
        PostgresProtocolHandler::setOwnSwitches(
            vocabulary(),
            asked ? wanted({"postgres.event", "postgres.password"}) : wanted({"postgres.event"}));
        Turns<PostgresProtocolHandler> t;
        t.packet(true);
        t.text(150, dpi::ids::postgres::kLogin, "u");
        t.text(150, dpi::ids::postgres::kPassword, "secret");
        t.finish();
        ASSERT_EQ(t.events.size(), 1u);
        EXPECT_EQ(texts(*t.events[0], "postgres.password"), asked ? Strings{"secret"} : Strings{}) << asked;
    }
    PostgresProtocolHandler::setOwnSwitches(vocabulary(), {});
}

// TNS: "tns.query" with the flow's bind variables in place, the analysis on the
// query as sent; an answer's figures before anything else of the turn dropped.
TEST_F(SqlHandlerTest, TnsQueriesCarryTheFlowsBindVariables) {
    namespace tn = dpi::ids::tns;
    analyse(true);
    Turns<TnsProtocolHandler> t;
    t.packet(true);
    t.text(213, tn::kQuery, "BEGIN :x := 5; END;");
    t.packet(false);
    t.u32(213, tn::kResultRowCount, 1);
    t.packet(true);
    t.text(213, tn::kQuery, "SELECT * FROM t WHERE a = :X");
    t.packet(false);
    t.u32(213, tn::kResultRowCount, 2);
    t.packet(true);
    t.text(213, tn::kQuery, std::string("SELECT b FROM u WHERE a = :x\0 :x", 32));
    t.text(213, tn::kQuery, std::string("SELECT c FROM v\0 :y", 19));
    t.packet(false);
    t.u32(213, tn::kResultRowCount, 3);
    t.packet(true);
    t.h.processFlowContext(t.events, t.ctx, flowtest::terms());  // a client packet without attributes
    t.packet(false);
    t.u32(213, tn::kResultRowCount, 7);  // nothing else in this turn: dropped with it
    t.text(213, tn::kSqlErrorCode, "ORA-00942");
    t.packet(true);
    t.text(213, tn::kLogin, "SCOTT");
    t.finish();
    ASSERT_EQ(t.events.size(), 4u);
    EXPECT_EQ(texts(*t.events[0], "tns.query"), Strings{"BEGIN :x := 5; END;"});
    EXPECT_EQ(u32s(*t.events[0], "database.result-row-count"), std::vector<unsigned>{1});
    EXPECT_EQ(texts(*t.events[1], "tns.query"), Strings{"SELECT * FROM t WHERE a = 5"});
    EXPECT_EQ(texts(*t.events[1], "sql.affected-tables"), Strings{"t"});
    EXPECT_EQ(texts(*t.events[1], "sql.statement-type"), Strings{"SELECT"});
    // A NUL byte: a substituted text ends before it, an unchanged one is kept whole.
    EXPECT_EQ(texts(*t.events[2], "tns.query"),
              (Strings{"SELECT b FROM u WHERE a = 5", std::string("SELECT c FROM v\0 :y", 19)}));
    EXPECT_EQ(u32s(*t.events[2], "database.result-row-count"), std::vector<unsigned>{3});
    EXPECT_EQ(texts(*t.events[3], "tns.login"), Strings{"SCOTT"});
    EXPECT_TRUE(texts(*t.events[3], "database.sql-error-code").empty());
    EXPECT_TRUE(u32s(*t.events[3], "database.result-row-count").empty());
}

}  // namespace sql_handler_test
