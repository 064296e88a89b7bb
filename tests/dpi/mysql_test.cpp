// The MySQL dissector on a capture of the mariadb client against MariaDB (a scripted statement
// list, server-side prepared statements with bound values, then a wrong password): logins, queries, answers
// and turn ends equal tshark's, whatever the pieces' sizes; hostile framing is bounded.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>

#include <dpi/ids/mysql.hpp>

#include <map>
#include <string>
#include <vector>

namespace dpi_mysql_test {

using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::mysql;

std::string capture(const char* name) { return std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/" + name; }

// Per client port, the attributes as "kind:value" in order ("|" for an end mark); the rows of a
// result set ("rows:N") apart, since tshark names no such field.
struct Seen {
    std::map<uint16_t, std::vector<std::string>> items;
    std::map<uint16_t, std::vector<unsigned>> rows;
};

class MysqlDissectorTest : public ::testing::Test {
protected:
    void SetUp() override { e.registerAll("mysql"); }

    Seen dissect(const std::string& file, size_t cut = 0) {
        Seen seen;
        for (const Conversation& c : dpitest::replayInOrder(file)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort, c.ip6);
            bool afterColumns = false;
            auto take = [&](const Fed& fed) {
                for (const auto& a : fed.attrs) {
                    auto& out = seen.items[c.clientPort];
                    switch (a.id) {
                        case ids::kLogin:
                            out.push_back("u:" + a.value);
                            break;
                        case ids::kDbname:
                            out.push_back("d:" + a.value);
                            break;
                        case ids::kQuery:
                            out.push_back("q:" + a.value);
                            break;
                        case ids::kSqlErrorCode:
                            out.push_back("e:" + a.value);
                            break;
                        case ids::kResultColumnCount:
                            out.push_back("c:" + std::to_string(a.u32()));
                            afterColumns = true;
                            break;
                        case ids::kResultRowCount:
                            if (afterColumns)
                                seen.rows[c.clientPort].push_back(a.u32());
                            else
                                out.push_back("r:" + std::to_string(a.u32()));
                            afterColumns = false;
                            break;
                        case ids::kBindVariableValue:
                            out.push_back("b:" + a.value);
                            break;
                        case 617:
                            out.push_back("|");
                            afterColumns = false;
                            break;
                    }
                }
            };
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                const auto& piece = c.pieces[i];
                // The greeting and the login come whole: classification has a budget of pieces.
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

TEST_F(MysqlDissectorTest, TurnsAgreeWithTsharkInPiecesOfAnySize) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = capture("mysql_statements.pcap");
    std::map<uint16_t, std::vector<std::string>> expected;
    std::map<uint16_t, bool> loggedIn;
    for (const auto& row : dssltest::tsharkFrames(
             file, "mysql",
             {"tcp.srcport", "tcp.dstport", "mysql.user", "mysql.schema", "mysql.query", "mysql.num_fields",
              "mysql.affected_rows", "mysql.error_code", "mysql.exec.field.string"})) {
        const bool fromServer = row[0] == "3306";
        const uint16_t client = static_cast<uint16_t>(std::stoi(fromServer ? row[1] : row[0]));
        auto& out = expected[client];
        if (!fromServer) {
            if (!row[2].empty()) out.push_back("u:" + row[2]);
            if (!row[3].empty()) out.push_back("d:" + row[3]);
            if (!row[4].empty()) out.push_back("q:" + row[4]);
            for (size_t at = 0; !row[8].empty();) {
                const size_t comma = row[8].find(',', at);
                out.push_back("b:" + row[8].substr(at, comma - at));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            continue;
        }
        if (!loggedIn[client]) {  // the greeting, then the login's answer
            if (row[6].empty() && row[7].empty()) continue;
            loggedIn[client] = true;
            if (!row[7].empty()) out.push_back("e:" + row[7]);
            out.push_back("|");
            continue;
        }
        if (!row[5].empty()) out.push_back("c:" + row[5]);
        if (!row[6].empty()) out.push_back("r:" + row[6]);
        if (!row[7].empty()) out.push_back("e:" + row[7]);
        out.push_back("|");
    }
    ASSERT_EQ(expected.size(), 3u);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}}) {
        const Seen seen = dissect(file, cut);
        EXPECT_EQ(seen.items, expected) << "in pieces of " << cut;
        // The rows of the join, the LIKE, the SQL-prepared statement and the bound one, as sent.
        ASSERT_EQ(seen.rows.size(), 2u);
        EXPECT_EQ(seen.rows.begin()->second, (std::vector<unsigned>{2, 2, 1})) << "in pieces of " << cut;
        EXPECT_EQ(seen.rows.rbegin()->second, (std::vector<unsigned>{1})) << "in pieces of " << cut;
    }
}

// Builds a packet: 3-byte length, sequence, payload.
std::string packet(unsigned sequence, const std::string& payload) {
    std::string out;
    const size_t n = payload.size();
    out += {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff), static_cast<char>(n >> 16 & 0xff),
            static_cast<char>(sequence)};
    return out + payload;
}

std::string greeting() {
    std::string g = std::string(
                        "\x0a"
                        "5.5.5-10.11\0",
                        13) +
                    std::string(4, '\1') + std::string(8, 'a') + std::string(1, '\0');
    g += std::string("\xff\xf7\x08\x02\x00\xff\x81", 7);  // capabilities (protocol 41...), charset, status
    g += std::string(1, '\x15') + std::string(10, '\0') + std::string(13, 'b');
    return packet(0, g);
}

std::string loginPacket() {
    std::string l("\x8d\xa6\x0f\x00", 4);  // protocol 41, secure connection, with database
    l += std::string(4, '\0') + "\x21" + std::string(23, '\0') + std::string("u\0", 2);
    l += std::string("\x02zz", 3) + std::string("db\0", 3);
    return packet(1, l);
}

TEST_F(MysqlDissectorTest, PreparedStatementBindsAndContinuedPayloads) {
    qmdpi_flow* f = e.flow(true, 40001, 3306);
    std::vector<std::string> got;
    auto take = [&](const Fed& fed) {
        for (const auto& a : fed.attrs)
            got.push_back(a.id == 617 ? "|"
                          : a.id == ids::kResultRowCount || a.id == ids::kResultColumnCount
                              ? std::to_string(a.id) + ":" + std::to_string(a.u32())
                              : std::to_string(a.id) + ":" + a.value);
    };
    take(e.feed(f, false, greeting()));
    take(e.feed(f, true, loginPacket()));
    take(e.feed(f, false, packet(2, std::string("\0\0\0\2\0\0\0", 7))));
    // PREPARE with two parameters and no columns, then its two definitions and an EOF.
    take(e.feed(f, true, packet(0, "\x16SELECT ? + ?")));
    std::string ok("\0\7\0\0\0\0\0\2\0\0\0\0", 12);
    take(e.feed(
        f, false,
        packet(1, ok) + packet(2, "def") + packet(3, "def") + packet(4, std::string("\xfe\0\0\2\0", 5))));
    // EXECUTE statement 7: no NULLs, types bound (LONGLONG, string), then the values.
    std::string exec("\x17\7\0\0\0\0\1\0\0\0", 10);
    exec += std::string("\0\1\x08\0\xfd\0", 6) + std::string("\xd6\xff\xff\xff\xff\xff\xff\xff", 8) +
            "\x03"
            "abc";
    take(e.feed(f, true, packet(0, exec)));
    take(e.feed(f, false, packet(1, std::string("\0\0\0\2\0\0\0", 7))));
    // A query of 0xffffff bytes and more goes on in the next packet.
    std::string big = "\x03SELECT '" + std::string(0xffffff - 9, 'x');
    std::string rest = "' FROM t";
    take(e.feed(f, true, packet(0, big) + packet(1, rest)));
    take(e.destroy(f));
    ASSERT_GE(got.size(), 12u);
    const std::vector<std::string> expected = {
        "550:u", "1:db", "|", "581:SELECT ? + ?", "849:0", "|", "854:-42", "854:abc", "848:0", "|"};
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 10), expected);
    EXPECT_EQ(got[10].size(), 4 + big.size() - 1 + rest.size());
    EXPECT_EQ(got[10].substr(got[10].size() - 8), "' FROM t");
    EXPECT_EQ(got[11], "|");  // the flow's end closes the unanswered turn
}

TEST_F(MysqlDissectorTest, GapsGiveTheFlowUpAndOddAnswersAreCounted) {
    qmdpi_flow* f = e.flow(true, 40002, 3306);
    e.feed(f, false, greeting());
    e.feed(f, true, loginPacket());
    e.feed(f, false, packet(2, std::string("\0\0\0\2\0\0\0", 7)));
    e.feed(f, true, packet(0, "\x03SELECT 1"));
    e.feed(f, false, packet(1, std::string("\0", 1)));  // no column count: skipped, counted
    Fed gap = e.gap(f, false, 10);
    EXPECT_TRUE(gap.offload() || gap.status >= 0);
    Fed after = e.feed(f, true, packet(0, "\x03SELECT 2"));
    for (const auto& a : after.attrs) EXPECT_NE(a.id, ids::kQuery);
    e.destroy(f);
}

}  // namespace dpi_mysql_test
