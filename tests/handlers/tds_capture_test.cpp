// TDS end to end: FreeTDS's tsql against the scripted TDS server (tests/dpi/make_protocol_captures.sh)
// through the layer-3 plugins and the DPI plugin gives one "tds.event" per turn: the login's
// fields as tshark reads them, each batch in UTF-8 with its statement kinds, the DONE counts of a
// batch summed, the ERROR numbers of a missing table and of a refused login.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/DpiStatistics.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

namespace tds_capture_test {

using namespace l3test;

const std::string kTdsCapture = sourceFile("tests/dpi/captures/tds_freetds.pcap");

using Strings = std::vector<std::string>;

std::vector<int> ints(const Event& e, const char* term) {
    std::vector<int> out;
    const auto range = e.equal_range(vocabulary().findTerm(term));
    for (auto it = range.first; it != range.second; ++it) out.push_back(boost::get<int>(it->value));
    return out;
}

std::string first(const std::string& s) { return s.substr(0, s.find(',')); }

DpiProtocolStatistics statistics(int id) {
    for (const auto& s : dpiStatistics())
        if (s.id == id) return s;
    return {};
}

}  // namespace tds_capture_test

using namespace tds_capture_test;

TEST(TdsCaptureTest, OneEventPerTurnWithTsharksLoginsQueriesCountsAndErrors) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"tds.event", "tds.login", "tds.password", "sql.statement-type"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kTdsCapture, proxy).events, "tds.event");
    const auto logins = tsharkFields(
        kTdsCapture, "tds.7login.username",
        {"tds.7login.username", "tds.7login.password", "tds.7login.clientname", "tds.7login.appname",
         "tds.7login.servername", "tds.7login.libraryname", "tds.7login.locale", "tds.7login.databasename"});
    Strings queries;
    for (const auto& row : tsharkFields(kTdsCapture, "tds.query", {"tds.query"})) {
        std::string q = row[0];
        for (size_t at = 0; (at = q.find("\\n", at)) != std::string::npos;) q.replace(at, 2, "\n");
        queries.push_back(q);
    }
    ASSERT_EQ(logins.size(), 2u);
    ASSERT_EQ(queries.size(), 2u);
    // The accepted login, the two batches, the refused login.
    ASSERT_EQ(events.size(), 4u);
    const Event* login[] = {events[0].get(), events[3].get()};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(texts(*login[i], "tds.login"), Strings{logins[i][0]});
        EXPECT_EQ(texts(*login[i], "tds.password"), Strings{logins[i][1]});
        EXPECT_EQ(texts(*login[i], "tds.hostname"), Strings{logins[i][2]});
        EXPECT_EQ(texts(*login[i], "tds.application"), Strings{logins[i][3]});
        EXPECT_EQ(texts(*login[i], "tds.server"), Strings{first(logins[i][4])});
        EXPECT_EQ(texts(*login[i], "tds.library"), Strings{logins[i][5]});
        EXPECT_EQ(texts(*login[i], "tds.language"), Strings{logins[i][6]});
        EXPECT_EQ(texts(*login[i], "tds.dbname"), Strings{logins[i][7]});
        EXPECT_EQ(u32s(*login[i], "tds.login-encrypted"), std::vector<unsigned>{0});
    }
    EXPECT_TRUE(ints(*login[0], "database.sql-error-code-int").empty());
    EXPECT_EQ(ints(*login[1], "database.sql-error-code-int"), std::vector<int>{18456});
    // The batch of a SELECT (with a non-ASCII letter) and an UPDATE: the text in UTF-8, one count
    // summing its two DONE tokens.
    const auto& batch = *events[1];
    EXPECT_EQ(texts(batch, "tds.query"), Strings{queries[0]});
    EXPECT_NE(queries[0].find("caf\xc3\xa9"), std::string::npos);
    EXPECT_EQ(texts(batch, "sql.statement-type"), (Strings{"SELECT", "UPDATE"}));
    unsigned sum = 0;
    for (const auto& row : tsharkFields(kTdsCapture, "tds.done.status", {"tds.done.donerowcount64"}))
        for (size_t at = 0; at < row[0].size();) {
            const size_t comma = row[0].find(',', at);
            sum += static_cast<unsigned>(std::stoul(row[0].substr(at, comma - at)));
            at = comma == std::string::npos ? row[0].size() : comma + 1;
        }
    EXPECT_EQ(sum, 5u);
    EXPECT_EQ(u32s(batch, "database.result-row-count"), std::vector<unsigned>{sum});
    const auto& missing = *events[2];
    EXPECT_EQ(texts(missing, "tds.query"), Strings{queries[1]});
    EXPECT_EQ(ints(missing, "database.sql-error-code-int"), std::vector<int>{208});
    EXPECT_TRUE(u32s(missing, "database.result-row-count").empty());
}

TEST(TdsCaptureTest, StatisticsCountTdsSevenFlowsAndTdsMessagesAndEvents) {
    const DpiProtocolStatistics tdsBefore = statistics(208), sevenBefore = statistics(947);
    auto proxy = makeProxy({"tds.event", "tds.query"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kTdsCapture, proxy).events, "tds.event");
    ASSERT_EQ(events.size(), 4u);
    // The counters are process-wide: compare what this replay added.
    const DpiProtocolStatistics tds = statistics(208), seven = statistics(947);
    EXPECT_EQ(seven.name, "tds7");
    EXPECT_EQ(seven.flows - sevenBefore.flows, 2u);
    EXPECT_EQ(tds.name, "tds");
    EXPECT_EQ(tds.messages - tdsBefore.messages, 4u);
    EXPECT_GT(tds.attributes - tdsBefore.attributes, tds.messages - tdsBefore.messages);
    EXPECT_EQ(seven.errors - sevenBefore.errors, 0u);
    ASSERT_TRUE(tds.hasHandler);
    EXPECT_EQ(tds.handlerFlows - tdsBefore.handlerFlows, 2u);
    EXPECT_EQ(tds.handlerEvents - tdsBefore.handlerEvents, 4u);
}
