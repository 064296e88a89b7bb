// The PostgreSQL dissector on a capture of psql against PostgreSQL 15 (SCRAM-SHA-256 logins, a
// scripted statement list, extended queries with bound values, then a wrong password): startup,
// authentication, queries, answers and turn ends equal tshark's, whatever the pieces' sizes; extended-query
// binds on crafted bytes.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>

#include <dpi/ids/postgres.hpp>

#include <map>
#include <string>
#include <vector>

namespace dpi_postgres_test {

using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::postgres;

std::string capture(const char* name) { return std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/" + name; }

using Items = std::map<uint16_t, std::vector<std::string>>;

class PostgresDissectorTest : public ::testing::Test {
protected:
    void SetUp() override { e.registerAll("postgres"); }

    // Per client port, the attributes as "kind:value" in order ("|" for an end mark).
    Items dissect(const std::string& file, size_t cut, std::string& serverVersion) {
        Items seen;
        for (const Conversation& c : dpitest::replayInOrder(file)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort, c.ip6);
            auto take = [&](const Fed& fed) {
                for (const auto& a : fed.attrs) {
                    auto& out = seen[c.clientPort];
                    switch (a.id) {
                        case ids::kProtoVersion:
                            out.push_back("v:" + a.value);
                            break;
                        case ids::kLogin:
                            out.push_back("u:" + a.value);
                            break;
                        case ids::kDbname:
                            out.push_back("d:" + a.value);
                            break;
                        case ids::kAuthType:
                            out.push_back("a:" + std::to_string(a.u32()));
                            break;
                        case ids::kQuery:
                            out.push_back("q:" + a.value);
                            break;
                        case ids::kResultColumnCount:
                            out.push_back("c:" + std::to_string(a.u32()));
                            break;
                        case ids::kResultRowCount:
                            out.push_back("r:" + std::to_string(a.u32()));
                            break;
                        case ids::kSqlErrorCode:
                            out.push_back("e:" + a.value);
                            break;
                        case ids::kServerVersion:
                            serverVersion = a.value;
                            break;
                        case ids::kBindVariableValue:
                            out.push_back("b:" + a.value);
                            break;
                        case 617:
                            out.push_back("|");
                            break;
                    }
                }
            };
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                const auto& piece = c.pieces[i];
                // The first pieces come whole: classification has a budget of pieces.
                const size_t step = cut && i >= 2 ? cut : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step)
                    take(e.feed(f, piece.fromClient, std::string_view(piece.data).substr(at, step)));
            }
            take(e.destroy(f));
        }
        return seen;
    }

    Engine e;
};

TEST_F(PostgresDissectorTest, TurnsAgreeWithTsharkInPiecesOfAnySize) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = capture("postgres_statements.pcap");
    Items expected;
    std::string parameters;
    for (const auto& row : dssltest::tsharkFrames(
             file, "pgsql",
             {"tcp.srcport", "tcp.dstport", "pgsql.type", "pgsql.version_major", "pgsql.version_minor",
              "pgsql.parameter_value", "pgsql.authtype", "pgsql.query", "pgsql.tag", "pgsql.code",
              "pgsql.field.count", "pgsql.val.data"})) {
        const bool fromServer = row[0] == "5432";
        const uint16_t client = static_cast<uint16_t>(std::stoi(fromServer ? row[1] : row[0]));
        auto& out = expected[client];
        if (!fromServer) {
            if (row[2] == "Startup message") {
                out.push_back("v:" + row[3] + "." + row[4]);
                const auto comma = row[5].find(',');
                out.push_back("u:" + row[5].substr(0, comma));
                out.push_back("d:" + row[5].substr(comma + 1, row[5].find(',', comma + 1) - comma - 1));
            }
            if (!row[7].empty()) out.push_back("q:" + row[7]);
            for (size_t at = 0; !row[11].empty();) {  // bound values, in hex
                const size_t comma = row[11].find(',', at);
                const std::string hex = row[11].substr(at, comma - at);
                std::string value;
                for (size_t k = 0; k + 1 < hex.size(); k += 2)
                    value += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
                out.push_back("b:" + value);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            continue;
        }
        parameters += row[5];
        if (!row[6].empty() && (out.empty() || out.back().rfind("a:", 0) != 0) && row[6].rfind("10", 0) == 0)
            out.push_back("a:10");  // the method the server asks for first
        // The row description's count comes first; data rows repeat it.
        if (!row[10].empty()) out.push_back("c:" + row[10].substr(0, row[10].find(',')));
        const auto space = row[8].rfind(' ');
        if (space != std::string::npos &&
            row[8].find_first_not_of("0123456789", space + 1) == std::string::npos)
            out.push_back("r:" + row[8].substr(space + 1));  // tags without a count give none
        if (!row[9].empty()) out.push_back("e:" + row[9]);
        if (row[2].find("Ready for query") != std::string::npos) out.push_back("|");
    }
    ASSERT_EQ(expected.size(), 3u);
    for (auto& [port, items] : expected)
        if (items.back() != "|") items.push_back("|");  // the refused login ends with the flow
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}}) {
        std::string serverVersion;
        EXPECT_EQ(dissect(file, cut, serverVersion), expected) << "in pieces of " << cut;
        EXPECT_FALSE(serverVersion.empty());
        EXPECT_NE(parameters.find(serverVersion), std::string::npos) << serverVersion;
    }
}

std::string message(char type, const std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size() + 4);
    return std::string(1, type) +
           std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xff),
                       static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)} +
           body;
}

TEST_F(PostgresDissectorTest, ExtendedQueryBindsAndCleartextPasswords) {
    qmdpi_flow* f = e.flow(true, 40010, 5432);
    std::vector<std::string> got;
    auto take = [&](const Fed& fed) {
        for (const auto& a : fed.attrs)
            got.push_back(a.id == 617 ? "|"
                          : a.id == ids::kAuthType || a.id == ids::kResultColumnCount
                              ? std::to_string(a.id) + ":" + std::to_string(a.u32())
                          : a.id == ids::kResultRowCount ? "rows:" + std::to_string(a.u32())
                                                         : std::to_string(a.id) + ":" + a.value);
    };
    const std::string params = std::string("user\0u\0database\0d\0\0", 20);
    const uint32_t n = static_cast<uint32_t>(8 + params.size());
    take(e.feed(
        f, true,
        std::string{0, 0, static_cast<char>(n >> 8), static_cast<char>(n & 0xff), 0, 3, 0, 0} + params));
    take(e.feed(f, false, message('R', std::string("\0\0\0\3", 4))));
    take(e.feed(f, true, message('p', std::string("pw\0", 3))));
    take(e.feed(f, false, message('R', std::string(4, '\0')) + message('Z', "I")));
    // Parse, Bind (a text value, a NULL, a binary value), Execute, Sync.
    std::string bindBody = std::string("\0s\0", 3) + std::string("\0\0", 2) + std::string("\0\3", 2);
    bindBody +=
        std::string("\0\0\0\2", 4) + "42" + std::string("\xff\xff\xff\xff", 4) + std::string("\0\0\0\1x", 5);
    bindBody += std::string("\0\0", 2);
    take(e.feed(f, true,
                message('P', std::string("s\0SELECT $1, $2, $3\0\0\0", 22)) + message('B', bindBody) +
                    message('E', std::string("\0\0\0\0\0", 5)) + message('S', "")));
    take(e.feed(f, false,
                message('1', "") + message('2', "") + message('T', std::string("\0\3", 2)) +
                    message('C', std::string("SELECT 1\0", 9)) + message('Z', "I")));
    take(e.destroy(f));
    const std::vector<std::string> expected = {
        "580:3.0", "550:u", "1:d",   "4:3",    "578:pw", "|", "581:SELECT $1, $2, $3",
        "854:42",  "854:x", "849:3", "rows:1", "|"};
    EXPECT_EQ(got, expected);
}

}  // namespace dpi_postgres_test
