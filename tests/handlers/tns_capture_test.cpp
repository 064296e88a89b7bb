// TNS end to end: the scripted Oracle peers (tests/dpi/tns_peers.py) through the
// layer-3 plugins and the DPI plugin give one "tns.event" per turn: the connect
// descriptor's fields as tshark reads them, "tns.query" with the flow's bind
// variables in place, the SQL analysis of each query as sent, the answers' counts.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

namespace tns_capture_test {

using namespace l3test;
using Strings = std::vector<std::string>;

const std::string kTnsCapture = sourceFile("tests/dpi/captures/tns_scripted.pcap");

struct Turn {
    std::string sent, query;  // the query as sent and as reported
    Strings tables;           // the analysis of the query as sent
};

}  // namespace tns_capture_test

using namespace tns_capture_test;

TEST(TnsCaptureTest, QueriesCarryTheFlowsBindVariablesAndTheAnalysisOfTheTextSent) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"tns.event", "sql.statement-type", "sql.affected-tables"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kTnsCapture, proxy).events, "tns.event");
    const auto descriptors = tsharkFields(kTnsCapture, "tns.connect_data", {"tns.connect_data"});
    ASSERT_EQ(descriptors.size(), 2u);
    std::vector<const Event*> turns, others;
    for (const auto& e : events) (texts(*e, "tns.query").empty() ? others : turns).push_back(e.get());

    const std::string v = "(SELECT a  FROM t WHERE b = 1)";
    const Turn script[] = {
        {"BEGIN :x := 5; END;", "BEGIN :x := 5; END;", {}},
        {"SELECT * FROM t WHERE a = :X", "SELECT * FROM t WHERE a = 5", {"t"}},
        {"BEGIN :y := 1; UPDATE t SET a = :y WHERE b = ':y'; END;",
         "BEGIN :y := 1; UPDATE t SET a = 1 WHERE b = ':y'; END;",
         {"t"}},
        {"SELECT a INTO :v FROM t WHERE b = 1;", "SELECT a INTO :v FROM t WHERE b = 1;", {"t"}},
        {"SELECT c FROM u WHERE d IN :v", "SELECT c FROM u WHERE d IN " + v, {"u"}},
        {"BEGIN FETCH c INTO :v; END;", "BEGIN FETCH c INTO :v; END;", {}},
        {"SELECT :x:x FROM dual", "SELECT 55 FROM dual", {"dual"}},
    };
    ASSERT_GE(turns.size(), std::size(script) + 5);
    for (size_t i = 0; i < std::size(script); ++i) {
        SCOPED_TRACE(script[i].sent);
        EXPECT_EQ(texts(*turns[i], "tns.query"), Strings{script[i].query});
        EXPECT_EQ(texts(*turns[i], "sql.affected-tables"), script[i].tables);
    }
    // The long statement's reference, the error, and the second flow's unknown variable.
    ASSERT_EQ(turns.size(), std::size(script) + 5);
    const std::string longQuery = texts(*turns[7], "tns.query").at(0);
    EXPECT_EQ(longQuery.substr(longQuery.size() - 21), "FROM wide WHERE k = 5");
    EXPECT_EQ(texts(*turns[8], "database.sql-error-code"), Strings{"ORA-00942"});
    EXPECT_EQ(texts(*turns[9], "tns.query"), Strings{"SELECT * FROM t WHERE a = :X"});
    // A statement longer than the session data unit, sent in several packets.
    const std::string huge = texts(*turns[11], "tns.query").at(0);
    EXPECT_EQ(huge.substr(0, 26), "SELECT column_0000, column");
    EXPECT_EQ(huge.substr(huge.size() - 21), "FROM huge WHERE k = 7");
    EXPECT_EQ(texts(*turns[11], "sql.affected-tables"), Strings{"huge"});
    EXPECT_EQ(u32s(*turns[1], "database.result-row-count"), std::vector<unsigned>{2});

    // The connect turns: the descriptor's fields as tshark reads it.
    Strings dbnames, programs, names, clients, servers;
    for (const Event* e : others) {
        for (const auto& x : texts(*e, "tns.dbname")) dbnames.push_back(x);
        for (const auto& x : texts(*e, "tns.client-program-path")) programs.push_back(x);
        for (const auto& x : texts(*e, "tns.client-program-name")) names.push_back(x);
        for (const auto& x : texts(*e, "tns.client-hostname")) clients.push_back(x);
        for (const auto& x : texts(*e, "tns.server-hostname")) servers.push_back(x);
    }
    const std::string& d = descriptors[0][0];
    ASSERT_EQ(dbnames.size(), 2u);
    EXPECT_NE(d.find("(SERVICE_NAME=" + dbnames[0] + ")"), std::string::npos);
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_NE(d.find("(PROGRAM=" + programs[0] + ")"), std::string::npos);
    EXPECT_EQ(names, (Strings{"sqlplus", "sqlplus"}));
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_NE(d.find("(HOST=" + clients[0] + ")(USER="), std::string::npos);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_NE(d.find("(HOST=" + servers[0] + ")(PORT="), std::string::npos);
}
