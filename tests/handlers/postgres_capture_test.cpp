// PostgreSQL end to end: psql's statement list against PostgreSQL 15
// (tests/dpi/make_protocol_captures.sh) through the layer-3 plugins and the DPI
// plugin gives one "postgres.event" per turn: the query as tshark reads it, the
// statement kinds and tables of the script, the server's counts and errors, the
// SCRAM logins.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

namespace postgres_capture_test {

using namespace l3test;

const std::string kPostgresCapture = sourceFile("tests/dpi/captures/postgres_statements.pcap");

using Strings = std::vector<std::string>;

struct Expected {
    Strings types, tables;
};

const Expected kPostgresScript[] = {
    {{"CREATE TABLE"}, {"items"}},
    {{"CREATE TABLE"}, {"orders"}},
    {{"INSERT"}, {"items"}},
    {{"INSERT"}, {"orders"}},
    {{"SELECT"}, {"items", "orders"}},
    {{"UPDATE"}, {"items"}},
    {{"DELETE"}, {"orders"}},
    {{"SELECT"}, {"items"}},
    {{"SELECT", "UNKNOWN"}, {"items"}},  // PREPARE ... AS SELECT: the nested statement counts
    {{"UNKNOWN"}, {}},
    {{"UNKNOWN"}, {}},
    {{"SELECT"}, {"missing_table"}},
    {{"SELECT"}, {"items"}},  // the Parse messages of the extended protocol
    {{"INSERT"}, {"orders"}},
};

}  // namespace postgres_capture_test

using namespace postgres_capture_test;

TEST(PostgresCaptureTest, OneEventPerTurnWithTsharksQueriesAndTheScriptsTables) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"postgres.event", "sql.statement-type", "sql.affected-tables"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kPostgresCapture, proxy).events, "postgres.event");
    Strings queries;
    for (const auto& row : tsharkFields(kPostgresCapture, "pgsql.query", {"pgsql.query"}))
        queries.push_back(row[0]);
    ASSERT_EQ(queries.size(), std::size(kPostgresScript));
    std::vector<const Event*> turns, logins;
    for (const auto& e : events) (texts(*e, "postgres.query").empty() ? logins : turns).push_back(e.get());
    ASSERT_EQ(turns.size(), queries.size());
    for (size_t i = 0; i < turns.size(); ++i) {
        SCOPED_TRACE(queries[i]);
        EXPECT_EQ(texts(*turns[i], "postgres.query"), Strings{queries[i]});
        EXPECT_EQ(texts(*turns[i], "sql.statement-type"), kPostgresScript[i].types);
        EXPECT_EQ(texts(*turns[i], "sql.affected-tables"), kPostgresScript[i].tables);
    }
    EXPECT_EQ(u32s(*turns[2], "database.result-row-count"), std::vector<unsigned>{3});
    EXPECT_EQ(u32s(*turns[4], "database.result-column-count"), std::vector<unsigned>{2});
    EXPECT_EQ(u32s(*turns[4], "database.result-row-count"), std::vector<unsigned>{2});
    EXPECT_EQ(u32s(*turns[9], "database.result-row-count"), std::vector<unsigned>{1});
    EXPECT_EQ(texts(*turns[11], "database.sql-error-code"), Strings{"42P01"});
    EXPECT_FALSE(texts(*turns[11], "postgres.error").empty());
    // The extended protocol's turns: the Bind values with the Parse text, the answers' counts.
    EXPECT_EQ(texts(*turns[12], "database.bind-variable-value"), (Strings{"2", "1"}));
    EXPECT_EQ(u32s(*turns[12], "database.result-row-count"), std::vector<unsigned>{1});
    EXPECT_EQ(texts(*turns[13], "database.bind-variable-value"), (Strings{"9", "3", "5"}));
    EXPECT_EQ(u32s(*turns[13], "database.result-row-count"), std::vector<unsigned>{1});
    // Each login: its startup turn (SCRAM asked for), the SASL turns, the outcome.
    Strings users, auth, codes, versions;
    for (const Event* e : logins) {
        for (const auto& v : texts(*e, "postgres.login")) users.push_back(v);
        for (unsigned v : u32s(*e, "postgres.auth-type")) auth.push_back(std::to_string(v));
        for (const auto& v : texts(*e, "database.sql-error-code")) codes.push_back(v);
        for (const auto& v : texts(*e, "postgres.server-version")) versions.push_back(v);
        EXPECT_TRUE(texts(*e, "postgres.password").empty());  // SCRAM sends none
    }
    EXPECT_EQ(users, (Strings{"mf", "mf", "mf"}));
    EXPECT_EQ(auth, (Strings{"10", "10", "10"}));
    EXPECT_EQ(codes, Strings{"28P01"});
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].rfind("15.", 0), 0u);
}
