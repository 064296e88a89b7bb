// TLS 1.3 sessions (openssl s_server/s_client, ssl-captures/make_ssl_captures.sh),
// application data that arrives before any keys are in force, per-direction
// counters of every committed capture against tshark's conversation table, a
// SYN+ACK captured after the server's first data, and capture files that
// cannot be read to their end.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dssl/ssl.h"
#include "support/replay.hpp"
#include "support/ssl_replay.hpp"
#include "support/tshark.hpp"

namespace {

const std::string kServerKey = ssltest::fixture("server.key");

std::string captureDir(const std::string& folder) {
    return std::string(MF_SOURCE_DIR) + "/tests/dssl/" + folder;
}

std::vector<std::string> pcapsIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".pcap") == 0) out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    return out;
}

}  // namespace

// --- TLS 1.3 -----------------------------------------------------------------

// Without middlebox compatibility the server's records after its hello are all
// application-data records; with it the server echoes the client's session id
// (which must not pass for a resumption) and sends ChangeCipherSpec.
TEST(Tls13, CapturesAreReportedAsNotDecryptable) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    for (const char* name : {"tls13.pcap", "tls13-compat.pcap"}) {
        const std::string file = ssltest::fixture(name);
        const dssltest::TsharkFollow raw = dssltest::tsharkFollow(file, 0);
        for (bool pass_thru : {false, true}) {
            ssltest::ReplayOptions o;
            o.keys = {kServerKey};
            o.pass_thru = pass_thru;
            ssltest::Replay r = ssltest::replay(file, o);
            ASSERT_EQ(r.connections.size(), 1u) << name;
            const ssltest::Connection& c = *r.connections[0];
            EXPECT_EQ(c.errors, std::vector<int>{DSSL_E_SSL_CANNOT_DECRYPT_TLS13})
                << name << " pass-through " << pass_thru;
            EXPECT_FALSE(c.established) << name;
            if (pass_thru) {
                // Passed on as what it is: the TCP bytes, untouched.
                EXPECT_TRUE(c.client == raw.data0) << name;
                EXPECT_TRUE(c.server == raw.data1) << name;
            } else {
                EXPECT_TRUE(c.client.empty()) << name;
                EXPECT_TRUE(c.server.empty()) << name << ": " << c.server.size() << " bytes handed on";
            }
        }
    }
}

namespace {

// A ServerHello body: version 3.3, random, session id, suite, no compression,
// then the given extensions block (type, data) pairs.
std::vector<u_char> serverHello(uint16_t suite,
                                const std::vector<std::pair<uint16_t, std::vector<u_char>>>& exts,
                                uint8_t sid_len = 0) {
    std::vector<u_char> b{3, 3};
    b.resize(2 + 32, 0x5A);
    b.push_back(sid_len);
    b.resize(b.size() + sid_len, 0x11);
    b.insert(b.end(), {static_cast<u_char>(suite >> 8), static_cast<u_char>(suite), 0});
    if (exts.empty()) return b;
    std::vector<u_char> block;
    for (const auto& [type, data] : exts) {
        block.insert(block.end(), {static_cast<u_char>(type >> 8), static_cast<u_char>(type),
                                   static_cast<u_char>(data.size() >> 8), static_cast<u_char>(data.size())});
        block.insert(block.end(), data.begin(), data.end());
    }
    b.insert(b.end(), {static_cast<u_char>(block.size() >> 8), static_cast<u_char>(block.size())});
    b.insert(b.end(), block.begin(), block.end());
    return b;
}

}  // namespace

TEST(Tls13, ServerHelloSignsOfTls13) {
    const std::vector<u_char> v13{0x03, 0x04}, v12{0x03, 0x03}, draft{0x7F, 0x1C};
    struct {
        const char* what;
        std::vector<u_char> hello;
        int code;
    } cases[] = {
        {"supported_versions 1.3", serverHello(0x1302, {{43, v13}}), DSSL_E_SSL_CANNOT_DECRYPT_TLS13},
        {"supported_versions draft", serverHello(0x1301, {{43, draft}}), DSSL_E_SSL_CANNOT_DECRYPT_TLS13},
        {"1.3 suite alone", serverHello(0x1302, {}), DSSL_E_SSL_CANNOT_DECRYPT_TLS13},
        {"1.3 with echoed session id", serverHello(0x1303, {{43, v13}}, 32), DSSL_E_SSL_CANNOT_DECRYPT_TLS13},
        {"supported_versions 1.2", serverHello(0x002F, {{43, v12}}), 0},
        {"TLS 1.2 RSA suite", serverHello(0x009C, {{23, {}}}), 0},
    };
    for (auto& c : cases) {
        DSSL_Session s;
        DSSL_SessionInit(nullptr, &s, nullptr);
        // The client offered the session id the server echoes in one case.
        std::memset(s.session_id, 0x11, 32);
        s.flags |= SSF_CLIENT_SESSION_ID_SET;
        EXPECT_EQ(ssl3_decode_server_hello(&s, NM_DIR_SERVER_TO_CLIENT, c.hello.data(),
                                           static_cast<uint32_t>(c.hello.size())),
                  c.code)
            << c.what;
        DSSL_SessionDeInit(&s);
    }
}

// --- Application data before keys ----------------------------------------------

namespace {

std::string tlsRecord(u_char type, const std::string& body) {
    std::string r{static_cast<char>(type), 3, 3, static_cast<char>(body.size() >> 8),
                  static_cast<char>(body.size() & 0xFF)};
    return r + body;
}

struct HandshakingSession {
    DSSL_Session s;
    std::string delivered;

    HandshakingSession() {
        DSSL_SessionInit(nullptr, &s, nullptr);
        ssls_set_session_version(&s, 0x0303);
        dssl_decoder_stack_set(&s.client_stack, &s, 0x0303);
        dssl_decoder_stack_set(&s.server_stack, &s, 0x0303);
        s.client_stack.state = SS_SeenClientHello;
        s.server_stack.state = SS_SeenServerHello;
        DSSL_SessionSetCallback(&s, onData, nullptr, this);
    }
    ~HandshakingSession() { DSSL_SessionDeInit(&s); }
    static void onData(NM_PacketDir, void* user, u_char* d, uint32_t len, DSSL_Pkt*) {
        static_cast<HandshakingSession*>(user)->delivered.append(reinterpret_cast<char*>(d), len);
    }
    int feed(NM_PacketDir dir, std::string bytes) {
        return DSSL_SessionProcessData(&s, dir, reinterpret_cast<u_char*>(bytes.data()),
                                       static_cast<uint32_t>(bytes.size()));
    }
};

}  // namespace

// Hellos seen, no key exchange followed: whatever the application-data records
// hold, it is not plaintext. Also after a ChangeCipherSpec that brought no keys.
TEST(SslRecordKeys, ApplicationDataBeforeTheHandshakeFinishedIsAnError) {
    for (NM_PacketDir dir : {NM_DIR_CLIENT_TO_SERVER, NM_DIR_SERVER_TO_CLIENT}) {
        for (bool ccs_first : {false, true}) {
            HandshakingSession h;
            if (ccs_first) {
                ASSERT_EQ(h.feed(dir, tlsRecord(20, "\x01")), 0);
            }
            EXPECT_EQ(h.feed(dir, tlsRecord(23, "encrypted handshake, not data")), DSSL_E_SSL_PROTOCOL_ERROR)
                << dir << " " << ccs_first;
            EXPECT_TRUE(h.delivered.empty());
        }
    }
}

// --- Counters against tshark ---------------------------------------------------

namespace {

std::string endpointOf(const ip_addr& a, uint16_t port) {
    return dssltest::addressString(a) + ":" + std::to_string(port);
}

// Every TCP conversation tshark lists is one session of the replay, with the
// same packets and bytes in each direction.
void expectTcpCountsMatch(const std::string& file, const dssltest::ReplayResult& r,
                          const std::vector<dssltest::TsharkConv>& convs, const std::string& mode) {
    size_t tcp_sessions = 0;
    for (const auto& s : r.sessions) tcp_sessions += s.ip_protocol == 6;
    EXPECT_EQ(tcp_sessions, convs.size()) << file << " " << mode;
    for (const auto& c : convs) {
        const dssltest::ReplaySession* found = nullptr;
        for (const auto& s : r.sessions) {
            const std::string ce = endpointOf(s.client, s.client_port),
                              se = endpointOf(s.server, s.server_port);
            if (s.ip_protocol == 6 && ((ce == c.a && se == c.b) || (ce == c.b && se == c.a))) found = &s;
        }
        ASSERT_NE(found, nullptr) << file << " " << mode << " " << c.a << " <-> " << c.b;
        const bool a_is_client = endpointOf(found->client, found->client_port) == c.a;
        const dssltest::ReplayDir& ab = found->dir[a_is_client ? 0 : 1];
        const dssltest::ReplayDir& ba = found->dir[a_is_client ? 1 : 0];
        EXPECT_EQ(ab.packets, c.frames_ab) << file << " " << mode << " " << c.a << " -> " << c.b;
        EXPECT_EQ(ba.packets, c.frames_ba) << file << " " << mode << " " << c.b << " -> " << c.a;
        // Inside VXLAN a session counts its inner frames; tshark the outer ones.
        if (file.find("vxlan") != std::string::npos) continue;
        EXPECT_TRUE(dssltest::sizeMatches(c.bytes_ab, ab.bytes))
            << file << " " << mode << " " << c.bytes_ab << " vs " << ab.bytes;
        EXPECT_TRUE(dssltest::sizeMatches(c.bytes_ba, ba.bytes))
            << file << " " << mode << " " << c.bytes_ba << " vs " << ba.bytes;
    }
}

}  // namespace

std::vector<std::string> committedCaptures() {
    std::vector<std::string> files = pcapsIn(captureDir("captures"));
    const std::vector<std::string> ssl = pcapsIn(captureDir("ssl-captures"));
    files.insert(files.end(), ssl.begin(), ssl.end());
    std::sort(files.begin(), files.end());
    return files;
}

class CaptureCounters : public ::testing::TestWithParam<std::string> {};

// Plain, decrypted, given up (wrong or missing key, TLS 1.3, ephemeral) and
// passed through sessions, and the packets after close_notify: all count.
// One case per capture, so they run side by side.
TEST_P(CaptureCounters, MatchTsharkConversations) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    const std::string& file = GetParam();
    const auto convs = dssltest::tsharkConv(file, "tcp");
    if (convs.empty()) GTEST_SKIP() << "no TCP in " << file;  // ICMP, ARP and UDP-only captures
    struct Mode {
        const char* name;
        bool keys, pass_thru;
    } modes[] = {{"no keys", false, false}, {"server key", true, false}, {"pass-through", true, true}};
    for (const Mode& m : modes) {
        dssltest::ReplayOptions o;
        if (m.keys) o.ssl_keys = {kServerKey};
        o.ssl_pass_thru = m.pass_thru;
        expectTcpCountsMatch(file, dssltest::replayPcap(file, o), convs, m.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Committed, CaptureCounters, ::testing::ValuesIn(committedCaptures()),
                         [](const auto& info) {
                             std::string n = info.param.substr(info.param.rfind("captures/"));
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(CommittedCaptures, BothFoldersHaveCaptures) {
    EXPECT_FALSE(pcapsIn(captureDir("captures")).empty());
    EXPECT_FALSE(pcapsIn(captureDir("ssl-captures")).empty());
}

// Every packet a session counts also reaches its packet callback (the flow
// metrics count bytes there): packets of a session given up on (TLS without
// the key) and the RST refusing a SYN, which also marks the server's reset.
TEST(SessionCallbacks, PacketCallbackSeesEveryCountedPacket) {
    const std::string refused = std::string(MF_SOURCE_DIR) + "/tests/sniffer/captures/rst-refused.pcap";
    for (const std::string& file : {refused, ssltest::fixture("tls12-AES128-SHA.pcap")}) {
        SCOPED_TRACE(file);
        const dssltest::ReplayResult r = dssltest::replayPcap(file);
        ASSERT_EQ(1u, r.sessions.size());
        for (const dssltest::ReplayDir& d : r.sessions[0].dir) {
            EXPECT_GT(d.packets, 0u);
            EXPECT_EQ(d.packets, d.callback_packets);
        }
    }
}

// --- A SYN+ACK captured after the server's first data ----------------------------

TEST(SessionCounters, LateSynAckJoinsItsSession) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    const std::string file = captureDir("captures") + "/late_synack.pcap";
    for (int own : {0, 1}) {
        dssltest::ReplayOptions o;
        o.own_packets = own;
        const dssltest::ReplayResult r = dssltest::replayPcap(file, o);
        ASSERT_EQ(r.sessions.size(), 1u) << "no second, empty session for the SYN+ACK";
        const dssltest::ReplaySession& s = r.sessions[0];
        EXPECT_TRUE(s.errors.empty());
        EXPECT_EQ(s.dir[1].payload, "hello from the server, it speaks first\n");
        EXPECT_EQ(s.dir[0].payload, "and the client answers\n");
        EXPECT_TRUE(s.dir[0].gaps.empty() && s.dir[1].gaps.empty());
        EXPECT_EQ(s.dir[0].packets + s.dir[1].packets, 10u);
    }
}

// --- Capture files that end early ------------------------------------------------

namespace {

std::string writeCopy(const std::string& from, const std::string& name, size_t cut, bool damage) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (damage) {
        // The second record's captured length: far beyond any snapshot length.
        const size_t second =
            24 + 16 +
            (static_cast<unsigned char>(bytes[24 + 8]) | static_cast<unsigned char>(bytes[24 + 9]) << 8);
        bytes[second + 11] = '\x7F';
    } else {
        bytes.resize(bytes.size() - cut);
    }
    const std::string path = std::string(MF_BINARY_DIR) + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

}  // namespace

// Both replay harnesses fail with libpcap's message, as the capture thread will.
TEST(ReplayHarness, ReadErrorsAreReported) {
    const std::string http = captureDir("captures") + "/http.pcap";
    const std::string tls = ssltest::fixture("tls12-AES128-SHA.pcap");
    struct {
        const char* name;
        bool damage;
        const char* text;  // part of libpcap's message
    } cases[] = {{"truncated", false, "truncated"}, {"damaged", true, "invalid packet capture length"}};
    for (const auto& c : cases) {
        const std::string a = writeCopy(http, std::string("replay-") + c.name + ".pcap", 7, c.damage);
        try {
            dssltest::replayPcap(a);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        const std::string b = writeCopy(tls, std::string("ssl-replay-") + c.name + ".pcap", 7, c.damage);
        ssltest::ReplayOptions o;
        o.keys = {kServerKey};
        try {
            ssltest::replay(b, o);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        std::remove(a.c_str());
        std::remove(b.c_str());
    }
}
