// MySQL end to end: the mariadb client's statement list against MariaDB
// and server-side prepared statements (tests/dpi/make_protocol_captures.sh) through the layer-3 plugins and
// the DPI plugin gives one "mysql.event" per turn: the query as tshark reads it, the statement kinds and
// tables of the script, the server's counts and errors.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosProtocol.hpp>

#include <dpi/gsp.h>

#include <gtest/gtest.h>

namespace mysql_capture_test {

using namespace l3test;

const std::string kMysqlCapture = sourceFile("tests/dpi/captures/mysql_statements.pcap");

using Strings = std::vector<std::string>;

struct Expected {
    Strings types, tables;
};

// The script's statements in order: their kinds and tables.
const Expected kScript[] = {
    {{"CREATE TABLE"}, {"items"}},
    {{"CREATE TABLE"}, {"orders"}},
    {{"INSERT"}, {"items"}},
    {{"INSERT"}, {"orders"}},
    {{"SELECT"}, {"items", "orders"}},
    {{"UPDATE"}, {"items"}},
    {{"DELETE"}, {"orders"}},
    {{"SELECT"}, {"items"}},
    {{"UNKNOWN"}, {}},  // PREPARE s FROM '...': the SQL is in a string
    {{"UNKNOWN"}, {}},
    {{"UNKNOWN"}, {}},
    {{"UNKNOWN"}, {}},
    {{"SELECT"}, {"missing_table"}},
    // The prepared statements' connection: its settings, then the two statements it prepares.
    {{"UNKNOWN"}, {}},
    {{"UNKNOWN"}, {}},
    {{"UNKNOWN"}, {}},
    {{"UNKNOWN"}, {}},
    {{"SELECT"}, {"items"}},
    {{"INSERT"}, {"orders"}},
};

Replay replayMysql(const std::set<std::string>& wanted) {
    auto proxy = makeProxy(wanted);
    proxy->setProcessorCount(2);
    return replay(kMysqlCapture, proxy);
}

}  // namespace mysql_capture_test

using namespace mysql_capture_test;

TEST(MysqlCaptureTest, OneEventPerTurnWithTsharksQueriesAndTheScriptsTables) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const auto events = ofType(
        replayMysql({"mysql.event", "sql.statement-type", "sql.affected-tables"}).events, "mysql.event");
    Strings queries;
    for (const auto& row : tsharkFields(kMysqlCapture, "mysql.query", {"mysql.query"}))
        queries.push_back(row[0]);
    ASSERT_EQ(queries.size(), std::size(kScript));
    std::vector<const Event*> logins, turns, executions;
    for (const auto& e : events)
        (!texts(*e, "mysql.query").empty()   ? turns
         : !texts(*e, "mysql.login").empty() ? logins
                                             : executions)
            .push_back(e.get());
    ASSERT_EQ(turns.size(), queries.size());
    for (size_t i = 0; i < turns.size(); ++i) {
        const Event& e = *turns[i];
        SCOPED_TRACE(queries[i]);
        EXPECT_EQ(texts(e, "mysql.query"), Strings{queries[i]});
        EXPECT_EQ(texts(e, "sql.statement-type"), kScript[i].types);
        EXPECT_EQ(texts(e, "sql.affected-tables"), kScript[i].tables);
    }
    // The server's answers: affected rows, result sets' columns and rows, the missing table.
    EXPECT_EQ(u32s(*turns[2], "database.result-row-count"), std::vector<unsigned>{3});
    EXPECT_EQ(u32s(*turns[4], "database.result-column-count"), std::vector<unsigned>{2});
    EXPECT_EQ(u32s(*turns[4], "database.result-row-count"), std::vector<unsigned>{2});
    EXPECT_EQ(u32s(*turns[7], "database.result-row-count"), std::vector<unsigned>{2});
    EXPECT_EQ(u32s(*turns[10], "database.result-row-count"), std::vector<unsigned>{1});
    EXPECT_EQ(texts(*turns[12], "database.sql-error-code"), Strings{"1146"});
    // The bound values of the two executions, as tshark reads them, and their answers.
    Strings bound;
    for (const auto& row : tsharkFields(kMysqlCapture, "mysql.command == 23", {"mysql.exec.field.string"}))
        bound.push_back(row[0]);
    ASSERT_EQ(executions.size(), 2u);
    Strings values;
    for (const Event* e : executions) {
        std::string joined;
        for (const auto& v : texts(*e, "database.bind-variable-value"))
            joined += (joined.empty() ? "" : ",") + v;
        values.push_back(joined);
    }
    EXPECT_EQ(values, bound);
    EXPECT_EQ(u32s(*executions[0], "database.result-row-count"), std::vector<unsigned>{1});
    EXPECT_EQ(u32s(*executions[1], "database.result-row-count"), std::vector<unsigned>{1});
    // Three logins: the script's, the prepared statements', and the wrong password's refusal.
    ASSERT_EQ(logins.size(), 3u);
    Strings codes;
    for (const Event* e : logins) {
        EXPECT_EQ(texts(*e, "mysql.login"), Strings{"mf"});
        EXPECT_EQ(texts(*e, "mysql.dbname"), Strings{"shop"});
        for (const auto& c : texts(*e, "database.sql-error-code")) codes.push_back(c);
    }
    EXPECT_EQ(codes, Strings{"1045"});
}

TEST(MysqlCaptureTest, WithoutSqlTermsTheAnalyserNeverRuns) {
    const auto before = gsp_parsers_created();
    const auto events = ofType(replayMysql({"mysql.event", "mysql.query"}).events, "mysql.event");
    EXPECT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_TRUE(texts(*e, "sql.statement-type").empty());
    EXPECT_EQ(gsp_parsers_created(), before);
}
