// The SMB dissector: a capture of smbclient (SMB3, NTLMSSP as guest) against Samba with tshark as
// the oracle, fed whole and in small pieces; crafted messages for a compound and an SMB1
// negotiate; a gap.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/smb.hpp>
#include <dpi/protocol.hpp>

#include <cstdio>
#include <map>

namespace dpi_smb_test {

using dpitest::Attr;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::smb;

const std::string kCapture = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/smb_samba.pcap";

const char* const kCommands[] = {
    "NEGOTIATE",       "SESSION_SETUP", "LOGOFF",     "TREE_CONNECT", "TREE_DISCONNECT", "CREATE", "CLOSE",
    "FLUSH",           "READ",          "WRITE",      "LOCK",         "IOCTL",           "CANCEL", "ECHO",
    "QUERY_DIRECTORY", "CHANGE_NOTIFY", "QUERY_INFO", "SET_INFO",     "OPLOCK_BREAK"};

std::string commandNumber(const std::string& name) {
    for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i)
        if (name == kCommands[i]) return std::to_string(i);
    return name;
}

// One line per message: message id, command number, status (responses), then the fields.
void take(std::vector<std::string>& out, const Fed& fed) {
    std::map<int, std::string> m;
    for (const Attr& a : fed.attrs) {
        if (a.id == QMDPI_ATTR_END_OF_MESSAGE) {
            out.push_back(m[ids::kCommand] + "|" + m[ids::kNtStatus] + "|" + m[ids::kPath] + "|" +
                          m[ids::kFilename] + "|" + m[ids::kSearchPattern] + "|" + m[ids::kLogin] + "|" +
                          m[ids::kDomain] + "|" + m[ids::kDialect]);
            m.clear();
            continue;
        }
        std::string v = a.value;
        if (a.id == ids::kCommand) v = commandNumber(v);
        if (a.id == ids::kNtStatus) {
            char hex[11];
            std::snprintf(hex, sizeof hex, "0x%08x", a.u32());
            v = hex;
        }
        if (a.id == ids::kDialect) v = v == "3.1.1" ? "0x0311" : v;
        m[a.id] += (m[a.id].empty() ? "" : ",") + v;
    }
}

class SmbTest : public ::testing::Test {
protected:
    SmbTest() { e.registerAll("smb"); }

    std::vector<std::string> dissect(size_t cut) {
        std::vector<std::string> out;
        for (const auto& c : dpitest::replayInOrder(kCapture)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
            for (const auto& piece : c.pieces) {
                const size_t step = cut ? cut : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step)
                    take(out, e.feed(f, piece.fromClient, std::string_view(piece.data).substr(at, step)));
            }
            take(out, e.destroy(f));
        }
        return out;
    }

    Engine e;
};

TEST_F(SmbTest, MessagesAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    std::vector<std::string> expected;
    for (const auto& r : dssltest::tsharkFrames(
             kCapture, "smb2",
             {"smb2.cmd", "smb2.flags.response", "smb2.nt_status", "smb2.tree", "smb2.filename",
              "smb2.find.pattern", "ntlmssp.auth.username", "ntlmssp.auth.domain", "smb2.dialect"})) {
        const bool response = r[1] == "1" || r[1] == "True";
        const int cmd = std::stoi(r[0]);
        auto when = [&](bool ok, const std::string& v) { return ok ? v : std::string(); };
        const bool auth = cmd == 1 && !response && !r[6].empty();
        expected.push_back(r[0] + "|" + when(response, r[2]) + "|" + when(cmd == 3 && !response, r[3]) + "|" +
                           when(cmd == 5 && !response, r[4]) + "|" + when(cmd == 14 && !response, r[5]) +
                           "|" + when(auth, r[6]) + "|" + when(auth, r[7]) + "|" +
                           when(cmd == 0 && response, r[8]));
    }
    ASSERT_GT(expected.size(), 100u);
    for (size_t cut : {size_t{0}, size_t{3}}) EXPECT_EQ(expected, dissect(cut)) << "in pieces of " << cut;
    EXPECT_EQ(0u, dpi::protocolCounters(e.engine, ids::kProtocol).errors);
}

// An SMB2 header: command, flags (1: response), next command offset, message id.
std::string header(unsigned command, unsigned flags, unsigned next, unsigned id, unsigned status = 0) {
    std::string h(64, '\0');
    h[0] = '\xfe', h[1] = 'S', h[2] = 'M', h[3] = 'B', h[4] = 64;
    for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(status >> (8 * i));
    h[12] = static_cast<char>(command), h[16] = static_cast<char>(flags), h[20] = static_cast<char>(next);
    h[24] = static_cast<char>(id);
    return h;
}

std::string netbios(const std::string& m) {
    return std::string{'\0', '\0', static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xff)} + m;
}

TEST_F(SmbTest, CompoundedMessagesAndSmbOneNegotiate) {
    using namespace std::string_literals;
    qmdpi_flow* f = e.flow(true, 40000, 445);
    // SMB1 negotiate offering two dialects.
    std::string smb1 = "\xffSMB\x72"s + std::string(27, '\0') + "\x00"s;  // no words
    std::string dialects = "\x02NT LM 0.12\x00\x02SMB 2.002\x00"s;
    smb1 += static_cast<char>(dialects.size()) + "\x00"s + dialects;
    std::vector<std::string> out;
    take(out, e.feed(f, true, netbios(smb1)));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("SMB_COM_NEGOTIATE|||||||NT LM 0.12,SMB 2.002", out[0]);
    // A create whose name is "a" compounded with a close: each message ends on its own.
    std::string create = header(5, 0, 128, 4) + std::string(56, '\0');
    create[64] = 57, create[64 + 44] = 120, create[64 + 46] = 2;
    create += "a\0"s + std::string(6, '\0');
    std::string compound = create + header(6, 0, 0, 5) + std::string(24, '\0');
    out.clear();
    take(out, e.feed(f, true, netbios(compound)));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ("5|||a||||", out[0]);
    EXPECT_EQ("6|||||||", out[1]);
    // An error response carries its status only.
    out.clear();
    take(out,
         e.feed(f, false, netbios(header(3, 1, 0, 6, 0xc00000cc) + "\x09\x00\x00\x00\x00\x00\x00\x00\x00"s)));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("3|0xc00000cc||||||", out[0]);
    EXPECT_EQ(0u, dpi::protocolCounters(e.engine, ids::kProtocol).errors);
    // A gap in the middle of a message: counted; that direction is no longer read.
    take(out, e.feed(f, true, netbios(compound).substr(0, 30)));
    e.gap(f, true, 500);
    out.clear();
    take(out, e.feed(f, true, netbios(compound)));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(1u, dpi::protocolCounters(e.engine, ids::kProtocol).errors);
    e.destroy(f);
}

}  // namespace dpi_smb_test
