// The TNS dissector on the capture of the scripted Oracle peers (tests/dpi/tns_peers.py): the
// connect descriptor's fields, the negotiated data unit, the platforms and banners equal tshark's,
// the login, version, statements and return statuses equal the script's, whatever the pieces'
// sizes; large-data-unit framing and a refused connect on crafted bytes.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>

#include <dpi/ids/tns.hpp>

#include <map>
#include <string>
#include <vector>

namespace dpi_tns_test {

using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::tns;

const std::string kCapture = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/tns_scripted.pcap";

using Items = std::vector<std::string>;

std::string item(const dpitest::Attr& a) {
    switch (a.id) {
        case 617:
            return "|";
        case ids::kMtu:
        case ids::kVersion:
        case ids::kResultRowCount:
            return std::to_string(a.id) + ":" + std::to_string(a.u32());
        default:
            return std::to_string(a.id) + ":" + a.value;
    }
}

class TnsDissectorTest : public ::testing::Test {
protected:
    void SetUp() override { e.registerAll("tns"); }

    std::map<uint16_t, Items> dissect(size_t cut) {
        std::map<uint16_t, Items> seen;
        for (const Conversation& c : dpitest::replayInOrder(kCapture)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort, c.ip6);
            auto take = [&](const Fed& fed) {
                for (const auto& a : fed.attrs) seen[c.clientPort].push_back(item(a));
            };
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                const auto& piece = c.pieces[i];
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

std::string longStatement() {
    std::string s = "SELECT ";
    for (int i = 0; i < 60; ++i) {
        char column[8];
        std::snprintf(column, sizeof column, "col%03d", i);
        s += (i ? ", " : "") + std::string(column);
    }
    return s + " FROM wide WHERE k = :x";
}

// Longer than the session data unit: the call spans DATA packets.
std::string hugeStatement() {
    std::string s = "SELECT ";
    for (int i = 0; i < 800; ++i) {
        char column[16];
        std::snprintf(column, sizeof column, "column_%04d", i);
        s += (i ? ", " : "") + std::string(column);
    }
    return s + " FROM huge WHERE k = :z";
}

TEST_F(TnsDissectorTest, CaptureAgreesWithTsharkAndTheScriptInPiecesOfAnySize) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    // What tshark reads: the connect descriptor, the accepted data unit, platform and banner.
    std::vector<std::string> descriptors, sdus, platforms, banners;
    for (const auto& row :
         dssltest::tsharkFrames(kCapture, "tns",
                                {"tns.type", "tns.connect_data", "tns.sdu_size", "tns.data_setp_req.cli_plat",
                                 "tns.data_setp_resp.banner"})) {
        if (!row[1].empty()) descriptors.push_back(row[1]);
        if (row[0] == "2") sdus.push_back(row[2]);
        if (!row[3].empty()) platforms.push_back(row[3]);
        if (!row[4].empty()) banners.push_back(row[4]);
    }
    ASSERT_EQ(descriptors.size(), 2u);
    ASSERT_EQ(sdus.size(), 2u);
    ASSERT_EQ(platforms.size(), 2u);
    ASSERT_EQ(banners.size(), 2u);
    const auto field = [&](const std::string& key) {
        const std::string& d = descriptors[0];
        const size_t at = d.find("(" + key + "=") + key.size() + 2;
        return d.substr(at, d.find(')', at) - at);
    };
    const std::string program = field("PROGRAM");
    const size_t cid = descriptors[0].find("(CID=");
    const size_t hostAt = descriptors[0].find("(HOST=", cid) + 6;
    const std::string clientHost = descriptors[0].substr(hostAt, descriptors[0].find(')', hostAt) - hostAt);
    const size_t address = descriptors[0].find("(ADDRESS=");
    const size_t serverAt = descriptors[0].find("(HOST=", address) + 6;
    const std::string serverHost =
        descriptors[0].substr(serverAt, descriptors[0].find(')', serverAt) - serverAt);

    const auto session = [&](const std::vector<std::pair<std::string, std::string>>& statements) {
        Items out = {"1:" + field("SERVICE_NAME"),
                     "8:" + program,
                     "9:" + program.substr(program.rfind('/') + 1),
                     "7:" + clientHost,
                     "3:" + serverHost,
                     "13:" + sdus[0],
                     "|",
                     "6:" + platforms[0],
                     "4:" + banners[0],
                     "|",
                     "550:SCOTT",
                     "|",
                     "2:" + std::to_string(0x13000000u),
                     "|"};
        for (const auto& [sql, answer] : statements) {
            out.push_back("581:" + sql);
            out.push_back(answer);
            if (answer.rfind("848:", 0) == 0 && sql.find("missing") != std::string::npos)
                out.push_back("845:ORA-00942");
            out.push_back("|");
        }
        return out;
    };
    const std::map<uint16_t, Items> got = dissect(0);
    ASSERT_EQ(got.size(), 2u);
    const Items first = session({{"BEGIN :x := 5; END;", "848:1"},
                                 {"SELECT * FROM t WHERE a = :X", "848:2"},
                                 {"BEGIN :y := 1; UPDATE t SET a = :y WHERE b = ':y'; END;", "848:1"},
                                 {"SELECT a INTO :v FROM t WHERE b = 1;", "848:1"},
                                 {"SELECT c FROM u WHERE d IN :v", "848:3"},
                                 {"BEGIN FETCH c INTO :v; END;", "848:0"},
                                 {"SELECT :x:x FROM dual", "848:1"},
                                 {longStatement(), "848:1"},
                                 {"SELECT * FROM missing_table", "848:0"}});
    EXPECT_EQ(got.begin()->second, first);
    EXPECT_EQ(std::next(got.begin())->second, session({{"SELECT * FROM t WHERE a = :X", "848:2"},
                                                       {"BEGIN :z := 7; END;", "848:1"},
                                                       {hugeStatement(), "848:1"}}));
    for (size_t cut : {size_t{1}, size_t{7}}) EXPECT_EQ(dissect(cut), got) << "in pieces of " << cut;
}

std::string packet(uint8_t type, const std::string& body, bool wide = false) {
    const uint32_t n = static_cast<uint32_t>(body.size() + 8);
    std::string head = wide ? std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xff),
                                          static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)}
                            : std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff), 0, 0};
    return head + std::string{static_cast<char>(type), 0, 0, 0} + body;
}

std::string connectBody(const std::string& descriptor) {
    std::string body = {0x01, 0x3a, 0x01, 0x2c};  // versions 314 and 300
    body += std::string(12, '\0');
    body += {0, static_cast<char>(descriptor.size()), 0, 50};
    body += std::string(50 - 8 - body.size(), '\0');
    return body + descriptor;
}

// Data packets with a 4-byte length (large data units), a SID and a descriptor without CID;
// then a connect refused: its turn ends, the flow is done.
TEST_F(TnsDissectorTest, WideLengthsSidAndRefusal) {
    qmdpi_flow* f = e.flow(true, 40100, 1521);
    Items got;
    auto take = [&](const Fed& fed) {
        for (const auto& a : fed.attrs) got.push_back(item(a));
    };
    take(
        e.feed(f, true, packet(1, connectBody("(DESCRIPTION=(ADDRESS=(HOST=srv))(CONNECT_DATA=(SID=XE)))"))));
    take(e.feed(f, false, packet(2, std::string{0x01, 0x3d, 0, 0, 0x7f, 0, 0, 0, 0, 1, 0, 0, 0, 24, 0, 0})));
    const std::string sql = "SELECT 1 FROM dual";
    std::string call = {0, 0, 3, 0x5e, 4, 1, 1, 0, 1, 1, static_cast<char>(sql.size()), 0, 0};
    call += static_cast<char>(sql.size()) + sql;
    take(e.feed(f, true, packet(6, call, true)));
    take(e.feed(f, false, packet(6, std::string{0, 0, 4, 0, 1, 4, 1, 1, 0}, true)));
    take(e.destroy(f));
    EXPECT_EQ(got, (Items{"1:XE", "3:srv", "13:32512", "|", "581:" + sql, "848:1", "|"}));

    qmdpi_flow* g = e.flow(true, 40101, 1521);
    got.clear();
    take(e.feed(g, true, packet(1, connectBody("(DESCRIPTION=(CONNECT_DATA=(SERVICE_NAME=A)))"))));
    const Fed refused = e.feed(g, false, packet(4, std::string{1, 0, 0, 0}));
    take(refused);
    EXPECT_TRUE(refused.offload());
    EXPECT_EQ(got, (Items{"1:A", "|"}));
    e.destroy(g);
}

}  // namespace dpi_tns_test
