// The TDS dissector on a capture of FreeTDS's tsql against the scripted TDS 7.4 server of
// tests/dpi/tds_server.py (a login, a batch with two DONE counts, a missing table, a refused
// login): login fields, queries, counts, errors and turn ends equal tshark's, whatever the
// pieces' sizes; RPC requests, other row layouts, encrypted logins, gaps and the flow's end on
// crafted bytes.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>

#include <dpi/ids/tds.hpp>

#include <map>
#include <string>
#include <vector>

namespace dpi_tds_test {

using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::tds;
using Items = std::vector<std::string>;

std::string capture(const char* name) { return std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/" + name; }

// The attributes as "kind:value" in order ("|" for an end mark).
void describe(const Fed& fed, Items& out) {
    for (const auto& a : fed.attrs) {
        if (a.id != 617) EXPECT_EQ(a.protocol, ids::kProtocol) << a.id;
        switch (a.id) {
            case ids::kHostname:
                out.push_back("h:" + a.value);
                break;
            case ids::kLogin:
                out.push_back("u:" + a.value);
                break;
            case ids::kPassword:
                out.push_back("p:" + a.value);
                break;
            case ids::kApplication:
                out.push_back("a:" + a.value);
                break;
            case ids::kServer:
                out.push_back("s:" + a.value);
                break;
            case ids::kLibrary:
                out.push_back("l:" + a.value);
                break;
            case ids::kLanguage:
                out.push_back("g:" + a.value);
                break;
            case ids::kDbname:
                out.push_back("d:" + a.value);
                break;
            case ids::kLoginEncrypted:
                out.push_back("e:" + std::to_string(uint8_t(a.value.at(0))));
                break;
            case ids::kQuery:
                out.push_back("q:" + a.value);
                break;
            case ids::kRpcProcName:
                out.push_back("c:" + a.value);
                break;
            case ids::kResultRowCount:
                out.push_back("r:" + std::to_string(a.u32()));
                break;
            case ids::kSqlErrorCode:
                out.push_back("x:" + std::to_string(int32_t(a.u32())));
                break;
            case 617:
                out.push_back("|");
                break;
            default:
                ADD_FAILURE() << "attribute " << a.id;
        }
    }
}

class TdsDissectorTest : public ::testing::Test {
protected:
    void SetUp() override { e.registerAll("tds"); }

    // Per client port, the attributes of the capture's flows.
    std::map<uint16_t, Items> dissect(const std::string& file, size_t cut) {
        std::map<uint16_t, Items> seen;
        for (const Conversation& c : dpitest::replayInOrder(file)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort, c.ip6);
            auto& out = seen[c.clientPort];
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                const auto& piece = c.pieces[i];
                // The first pieces come whole: classification has a budget of pieces.
                const size_t step = cut && i >= 2 ? cut : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step)
                    describe(e.feed(f, piece.fromClient, std::string_view(piece.data).substr(at, step)), out);
            }
            describe(e.destroy(f), out);
        }
        return seen;
    }

    // One crafted flow: client and server messages in turn, each fed as one piece.
    // A gap of that piece's direction comes before the piece `gapAt`.
    Items flow(const std::vector<std::pair<bool, std::string>>& pieces, size_t gapAt = SIZE_MAX) {
        qmdpi_flow* f = e.flow(true, 40000, 1433);
        Items out;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i == gapAt) describe(e.gap(f, pieces[i].first, 100), out);
            Fed fed = e.feed(f, pieces[i].first, pieces[i].second);
            EXPECT_EQ(fed.status, 0);
            describe(fed, out);
        }
        describe(e.destroy(f), out);
        return out;
    }

    Engine e;
};

std::string unescape(std::string s) {
    for (size_t at = 0; (at = s.find("\\n", at)) != std::string::npos;) s.replace(at, 2, "\n");
    return s;
}
std::string first(const std::string& s) { return s.substr(0, s.find(',')); }

TEST_F(TdsDissectorTest, TurnsAgreeWithTsharkInPiecesOfAnySize) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = capture("tds_freetds.pcap");
    std::map<uint16_t, Items> expected;
    for (const auto& row : dssltest::tsharkFrames(
             file, "tds",
             {"tcp.srcport", "tcp.dstport", "tds.type", "tds.7login.clientname", "tds.7login.username",
              "tds.7login.password", "tds.7login.appname", "tds.7login.servername", "tds.7login.libraryname",
              "tds.7login.locale", "tds.7login.databasename", "tds.query", "tds.error.number",
              "tds.done.status", "tds.done.donerowcount64"})) {
        const bool fromServer = row[0] == "1433";
        auto& out = expected[static_cast<uint16_t>(std::stoi(fromServer ? row[1] : row[0]))];
        if (!fromServer) {
            if (!row[4].empty()) {
                const char* kinds[] = {"h:", "u:", "p:", "a:", "s:", "l:", "g:", "d:"};
                for (size_t k = 0; k < 8; ++k) out.push_back(kinds[k] + first(row[3 + k]));
                out.push_back("e:0");
            }
            if (!row[11].empty()) out.push_back("q:" + unescape(row[11]));
            continue;
        }
        if (row[2] != "4" || out.empty()) continue;  // the PRELOGIN answer closes no turn
        if (!row[12].empty()) out.push_back("x:" + row[12]);
        for (size_t at = 0, k = 0; !row[13].empty(); ++k) {  // counts of DONE tokens flagged with one
            const size_t comma = row[13].find(',', at);
            const std::string status = row[13].substr(at, comma - at);
            std::string counts = row[14];
            for (size_t skip = 0; skip < k; ++skip) counts = counts.substr(counts.find(',') + 1);
            if (std::stoul(status, nullptr, 16) & 0x10) out.push_back("r:" + first(counts));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        if (out.back() != "|") out.push_back("|");
    }
    ASSERT_EQ(expected.size(), 2u);
    const Items& accepted = expected.begin()->second;
    ASSERT_GE(accepted.size(), 15u);
    EXPECT_EQ(accepted[1], "u:mf");
    EXPECT_EQ(accepted[2], "p:secret");
    EXPECT_EQ(accepted[7], "d:shop");
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), "r:2"), accepted.end());
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), "x:208"), accepted.end());
    EXPECT_NE(std::find(expected.rbegin()->second.begin(), expected.rbegin()->second.end(), "x:18456"),
              expected.rbegin()->second.end());
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}})
        EXPECT_EQ(dissect(file, cut), expected) << "in pieces of " << cut;
}

// tsql asking for encryption: the TLS handshake in PRELOGIN packets, the login in a bare TLS
// record, then the session in the clear.
TEST_F(TdsDissectorTest, ALoginInsideTlsIsNotedAndTheClearSessionAfterItIsRead) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = capture("tds_freetds_tls.pcap");
    Items after;
    size_t handshakes = 0;
    for (const auto& row :
         dssltest::tsharkFrames(file, "tds", {"tds.type", "tds.query", "tds.done.donerowcount64"})) {
        handshakes += row[0] == "18";
        if (!row[1].empty()) after.push_back("q:" + unescape(row[1]));
        if (!row[2].empty() && !after.empty()) after.insert(after.end(), {"r:" + row[2], "|"});
    }
    ASSERT_GE(handshakes, 3u);  // PRELOGIN and at least one handshake packet each way
    ASSERT_EQ(after.size(), 3u);
    Items expected = {"e:1", "|"};
    expected.insert(expected.end(), after.begin(), after.end());
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}}) {
        const auto seen = dissect(file, cut);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen.begin()->second, expected) << "in pieces of " << cut;
    }
}

// ---- crafted messages ----

std::string utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += c, out += '\0';
    return out;
}
std::string le16(uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); }

// One packet of a message: header (type, status, length, SPID, packet id, window) and payload.
std::string packet(uint8_t type, const std::string& payload, bool last = true, uint8_t id = 1) {
    const size_t n = payload.size() + 8;
    return std::string{char(type), char(last ? 1 : 0), char(n >> 8), char(n & 0xff), 0, 0, char(id), 0} +
           payload;
}

// A PRELOGIN message with its ENCRYPTION option.
std::string prelogin(uint8_t type, uint8_t encryption) {
    std::string options("\x00\x00\x0b\x00\x06\x01\x00\x11\x00\x01\xff", 11);
    return packet(type, options + std::string("\x10\x00\x00\x00\x00\x00", 6) + char(encryption));
}

std::string login7(const std::string& user, const std::string& password) {
    const std::string fields[9] = {"host", user, password, "app", "srv", "", "lib", "", "db"};
    std::string body = le32(0) + std::string("\x04\x00\x00\x74", 4) + std::string(28, '\0');
    std::string data;
    size_t offset = 36 + 9 * 4;
    for (int i = 0; i < 9; ++i) {
        std::string text = utf16(fields[i]);
        if (i == 2)
            for (char& c : text) {
                uint8_t b = uint8_t(c);
                c = char(uint8_t(b << 4 | b >> 4) ^ 0xa5);
            }
        body += le16(uint16_t(offset + data.size())) + le16(uint16_t(fields[i].size()));
        data += text;
    }
    body += data;
    body.replace(0, 4, le32(uint32_t(body.size())));
    return packet(0x10, body);
}

// ALL_HEADERS with the transaction descriptor header.
std::string headers() { return le32(22) + le32(18) + le16(2) + std::string(12, '\0'); }

std::string done(uint16_t status, uint64_t count, uint8_t token = 0xfd) {
    return std::string(1, char(token)) + le16(status) + le16(0xc1) + le32(uint32_t(count)) +
           le32(uint32_t(count >> 32));
}

const std::string kLoginAnswer =
    packet(4, std::string("\xad\x0c\x00\x01\x74\x00\x00\x04\x01\x61\x00\x01\x00\x00\x01", 15) + done(0, 0));
const std::string kLoginItems[] = {"h:host", "u:mf", "p:secret", "a:app", "s:srv",
                                   "l:lib",  "d:db", "e:0",      "|"};

Items loginThen(std::initializer_list<const char*> more) {
    Items out(std::begin(kLoginItems), std::end(kLoginItems));
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

TEST_F(TdsDissectorTest, RpcRequestsGiveTheProcedureAndTheStatementTheyCarry) {
    // sp_executesql by its id: @stmt NVARCHAR(MAX) in two PLP chunks, then a parameter list.
    const std::string stmt = utf16("SELECT 1");
    std::string byId = headers() + le16(0xffff) + le16(10) + le16(0);
    byId += std::string(1, '\0') + '\0' + char(0xe7) + le16(0xffff) + std::string(5, '\0');
    byId += le32(uint32_t(stmt.size())) + le32(0) + le32(4) + stmt.substr(0, 4) +
            le32(uint32_t(stmt.size() - 4)) + stmt.substr(4) + le32(0);
    // A procedure by name, its parameters not read.
    const std::string byName = headers() + le16(6) + utf16("my_sp1") + le16(0) + std::string(3, '\x7f');
    const Items got = flow({{true, prelogin(0x12, 2)},
                            {false, prelogin(4, 2)},
                            {true, login7("mf", "secret")},
                            {false, kLoginAnswer},
                            {true, packet(3, byId)},
                            {false, packet(4, done(0x10, 1, 0xff) + done(0, 0, 0xfe))},
                            {true, packet(3, byName)},
                            {false, packet(4, done(0, 0, 0xfe))}});
    EXPECT_EQ(got, loginThen({"c:sp_executesql", "q:SELECT 1", "r:1", "|", "c:my_sp1", "|"}));
}

std::vector<std::pair<bool, std::string>> loggedIn(std::initializer_list<std::pair<bool, std::string>> more) {
    std::vector<std::pair<bool, std::string>> out = {{true, prelogin(0x12, 2)},
                                                     {false, prelogin(4, 2)},
                                                     {true, login7("mf", "secret")},
                                                     {false, kLoginAnswer}};
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

TEST_F(TdsDissectorTest, RowsOfEveryLayoutAreSteppedOverToTheirCounts) {
    // INTN, NVARCHAR(20), NVARCHAR(MAX), TEXT (with its table name) and DATETIME2 columns.
    std::string metadata = std::string(1, char(0x81)) + le16(5);
    metadata += le32(0) + le16(1) + char(0x26) + char(4) + char(1) + utf16("a");
    metadata += le32(0) + le16(1) + char(0xe7) + le16(40) + std::string(5, '\0') + char(1) + utf16("b");
    metadata += le32(0) + le16(1) + char(0xe7) + le16(0xffff) + std::string(5, '\0') + char(1) + utf16("c");
    metadata += le32(0) + le16(1) + char(0x23) + le32(0x7fffffff) + std::string(5, '\0') + char(1) + le16(1) +
                utf16("t") + char(1) + utf16("d");
    metadata += le32(0) + le16(1) + char(0x2a) + char(7) + char(1) + utf16("e");
    // A row with every value, a row of NULLs, a NULL-bitmap row with b and d missing.
    std::string full = std::string(1, char(0xd1)) + char(4) + le32(7) + le16(4) + utf16("hi");
    full += le32(4) + le32(0) + le32(2) + utf16("x") + le32(2) + utf16("y") + le32(0);
    full += char(16) + std::string(16, 'p') + std::string(8, 't') + le32(3) + "abc" + char(8) +
            std::string(8, '\1');
    std::string nulls =
        std::string(1, char(0xd1)) + char(0) + le16(0xffff) + le32(0xffffffff) + le32(0xffffffff);
    nulls += std::string(2, '\0');
    std::string bitmap =
        std::string(1, char(0xd2)) + char(0x0a) + char(4) + le32(9) + le32(0) + le32(0) + le32(0);
    bitmap += char(0);
    const std::string answer = metadata + full + nulls + bitmap + done(0x10, 3);
    // The answer in two packets of one piece, the batch (without ALL_HEADERS, as TDS 7.1 sends
    // it) in two packets of another.
    const size_t half = answer.size() / 2;
    const std::string batch = utf16("SELECT * FROM t");
    const Items got = flow(loggedIn(
        {{true, packet(1, batch.substr(0, 10), false) + packet(1, batch.substr(10), true, 2)},
         {false, packet(4, answer.substr(0, half), false) + packet(4, answer.substr(half), true, 2)},
         // A type this reader does not know: the answer is skipped.
         {true, packet(1, headers() + utf16("SELECT v"))},
         {false,
          packet(4, std::string(1, char(0x81)) + le16(1) + le32(0) + le16(0) + char(0x99) + done(0x10, 5))},
         {true, packet(1, headers() + utf16("SELECT 2"))},
         {false, packet(4, done(0x10, uint64_t{1} << 33))}}));
    EXPECT_EQ(got, loginThen({"q:SELECT * FROM t", "r:3", "|", "q:SELECT v", "|", "q:SELECT 2",
                              "r:4294967295", "|"}));
}

TEST_F(TdsDissectorTest, ServersOfTdsSevenOneSendShorterCountsAndUserTypes) {
    // LOGINACK 7.1 (0x07010000): DONE counts of 32 bits, user types of 16.
    const std::string ack =
        packet(4, std::string("\xad\x0c\x00\x01\x07\x01\x00\x00\x01\x61\x00\x01\x00\x00\x01", 15) +
                      std::string(1, char(0xfd)) + le16(0) + le16(0) + le32(0));
    const std::string metadata =
        std::string(1, char(0x81)) + le16(1) + le16(0) + le16(1) + char(0x38) + char(1) + utf16("a");
    const std::string rows = std::string(1, char(0xd1)) + le32(5) + std::string(1, char(0xd1)) + le32(6);
    EXPECT_EQ(flow({{true, prelogin(0x12, 2)},
                    {false, prelogin(4, 2)},
                    {true, login7("mf", "secret")},
                    {false, ack},
                    {true, packet(1, utf16("SELECT a FROM t"))},
                    {false, packet(4, metadata + rows + std::string(1, char(0xfd)) + le16(0x10) + le16(0xc1) +
                                          le32(2))}}),
              loginThen({"q:SELECT a FROM t", "r:2", "|"}));
}

TEST_F(TdsDissectorTest, LoginsInsideTlsAreOnlyNoted) {
    const std::string handshake = packet(0x12, std::string("\x16\x03\x01\x00\x05hello", 10));
    const std::string record = std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, 'z');
    // Both sides "off": only the login is encrypted; the session goes on in the clear.
    EXPECT_EQ(flow({{true, prelogin(0x12, 0)},
                    {false, prelogin(4, 0)},
                    {true, handshake},
                    {false, handshake},
                    {true, record},
                    {false, kLoginAnswer},
                    {true, packet(1, headers() + utf16("SELECT 1"))},
                    {false, packet(4, done(0x10, 1))}}),
              (Items{"e:1", "|", "q:SELECT 1", "r:1", "|"}));
    // Encryption on: nothing after the handshake is read.
    EXPECT_EQ(flow({{true, prelogin(0x12, 1)},
                    {false, prelogin(4, 1)},
                    {true, handshake},
                    {false, handshake},
                    {true, record}}),
              (Items{"e:1", "|"}));
}

TEST_F(TdsDissectorTest, GapsAndTheFlowsEndCloseTheTurnTheyCut) {
    // The server's answer lost: the turn ends at the hole, the next answer is read again.
    EXPECT_EQ(
        flow(loggedIn({{true, packet(1, headers() + utf16("SELECT 1"))}, {false, packet(4, done(0x10, 3))}}),
             5),
        loginThen({"q:SELECT 1", "|", "r:3", "|"}));
    // A client's packets after a hole are skipped up to the start of its next message.
    EXPECT_EQ(flow(loggedIn({{true, packet(1, utf16("SELECT 1"), false)},
                             {true, packet(1, utf16("lost"), true, 2)},
                             {true, packet(1, headers() + utf16("SELECT 2"))}}),
                   5),
              loginThen({"q:SELECT 2", "|"}));
    // The flow ends inside an answer: the turn still ends.
    EXPECT_EQ(flow(loggedIn({{true, packet(1, headers() + utf16("SELECT 3"))},
                             {false, packet(4, done(0x11, 1), false)}})),
              loginThen({"q:SELECT 3", "r:1", "|"}));
}

TEST_F(TdsDissectorTest, RegistrationsDecideWhatIsReported) {
    // A client that logs in without PRELOGIN (as TDS 7.1 ones do); the password not registered.
    qmdpi_bundle_attr_unregister(e.bundle, "tds", "password");
    EXPECT_EQ(flow({{true, login7("mf", "secret")}, {false, kLoginAnswer}}),
              (Items{"h:host", "u:mf", "a:app", "s:srv", "l:lib", "d:db", "e:0", "|"}));
    // Nothing of TDS registered: the flow is offloaded once classified.
    e.registerAll("tds", false);
    qmdpi_flow* f = e.flow(true, 40001, 1433);
    const Fed fed = e.feed(f, true, prelogin(0x12, 2));
    EXPECT_EQ(fed.protocol(), dpi::ids::kTds7);
    EXPECT_TRUE(fed.offload());
    e.destroy(f);
}

}  // namespace dpi_tds_test
