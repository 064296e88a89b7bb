// Decryption of captures made with real peers (openssl s_server/s_client,
// nginx/curl; see ssl-captures/make_ssl_captures.sh) and of legacy captures
// written from known keys, checked against what the client sent and against
// tshark decrypting the same capture with the key.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>

#include <pcap/pcap.h>

#include "support/replay.hpp"
#include "support/ssl_replay.hpp"

using namespace ssltest;

namespace {

const std::string kKey = fixture("server.key");
const std::string kOther = fixture("other.key");

ssltest::ReplayOptions with_keys(std::vector<std::string> keys, uint32_t flags = 0) {
    ssltest::ReplayOptions o;
    o.keys = std::move(keys);
    o.env_flags = flags;
    return o;
}

std::string reversed_lines(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        std::reverse(line.begin(), line.end());
        out += line + "\n";
    }
    return out;
}

// Every connection of the capture decrypts to what tshark decrypts.
void expect_matches_tshark(const std::string& pcap, const Replay& r) {
    auto streams = tshark_streams(pcap, kKey);
    ASSERT_EQ(streams.size(), r.connections.size()) << pcap;
    for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(r.connections[i]->client, streams[i].first) << pcap << " connection " << i << " client";
        EXPECT_EQ(r.connections[i]->server, streams[i].second) << pcap << " connection " << i << " server";
    }
}

// One capture with one connection that decrypts. Captures made with real
// peers send "NAME.txt" and get its lines reversed back; the legacy captures
// (SSL 2.0, SSL 3.0, RC4, 3DES, TLS compression and an SSL 2.0-format hello
// offering TLS) were written by ssl-captures/make_legacy_captures.py from
// known keys, since Debian's OpenSSL cannot produce them any more, and answer
// "legacy.txt" line by line.
struct CaptureCase {
    std::string capture;
    uint16_t version;
    uint16_t suite;  // SSL 2.0: index in the SSL 2.0 table
    bool legacy;
    bool tshark;  // tshark decrypts it (not SSL 2.0, not DEFLATE)
};
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.capture; }

const std::map<std::string, uint16_t> kSuiteIds = {
    {"NULL-MD5", 0x0001},          {"NULL-SHA", 0x0002},        {"AES128-SHA", 0x002F},
    {"AES256-SHA", 0x0035},        {"AES128-SHA256", 0x003C},   {"AES256-SHA256", 0x003D},
    {"CAMELLIA128-SHA", 0x0041},   {"CAMELLIA256-SHA", 0x0084}, {"AES128-GCM-SHA256", 0x009C},
    {"AES256-GCM-SHA384", 0x009D},
};

std::vector<CaptureCase> capture_cases() {
    std::vector<std::string> names;
    const char* older[] = {"AES128-SHA",      "AES256-SHA", "CAMELLIA128-SHA",
                           "CAMELLIA256-SHA", "NULL-MD5",   "NULL-SHA"};
    for (const char* c : older) {
        names.push_back(std::string("tls10-") + c);
        names.push_back(std::string("tls11-") + c);
    }
    for (const auto& [name, id] : kSuiteIds) names.push_back("tls12-" + name);
    names.push_back("noetm-tls12-AES128-SHA");
    names.push_back("noetm-tls10-AES256-SHA");
    std::vector<CaptureCase> cases;
    for (const auto& n : names) {
        std::string rest = n.rfind("noetm-", 0) == 0 ? n.substr(6) : n;
        uint16_t version = rest.rfind("tls10", 0) == 0   ? 0x0301
                           : rest.rfind("tls11", 0) == 0 ? 0x0302
                                                         : 0x0303;
        cases.push_back({n, version, kSuiteIds.at(rest.substr(6)), false, true});
    }
    const CaptureCase legacy[] = {
        {"legacy-ssl3-rc4-md5", 0x0300, 0x0004, true, true},
        {"legacy-ssl3-3des", 0x0300, 0x000A, true, true},
        {"legacy-ssl3-rc4-export", 0x0300, 0x0003, true, true},
        {"legacy-tls10-rc4-sha-deflate", 0x0301, 0x0005, true, false},
        {"legacy-tls12-3des", 0x0303, 0x000A, true, true},
        {"legacy-ssl2hello-tls10-aes", 0x0301, 0x002F, true, true},
        {"legacy-ssl2-rc4", 2, 1, true, false},
        {"legacy-ssl2-3des", 2, 7, true, false},
    };
    cases.insert(cases.end(), std::begin(legacy), std::end(legacy));
    return cases;
}

class SslCaptures : public ::testing::TestWithParam<CaptureCase> {};

}  // namespace

TEST_P(SslCaptures, DecryptsWhatThePeersSent) {
    const CaptureCase& c = GetParam();
    const std::string pcap = fixture(c.capture + ".pcap");
    Replay r = replay(pcap, with_keys({kKey}));
    ASSERT_EQ(r.connections.size(), 1u);
    const Connection& conn = *r.connections[0];
    EXPECT_TRUE(conn.errors.empty()) << "first error " << (conn.errors.empty() ? 0 : conn.errors[0]);
    EXPECT_TRUE(conn.established);
    EXPECT_EQ(conn.version, c.version);
    EXPECT_EQ(conn.cipher_suite, c.suite);
    const std::string sent = read_file(fixture(c.legacy ? "legacy.txt" : c.capture + ".txt"));
    EXPECT_EQ(conn.client, sent);
    if (c.legacy) {
        // Lines "GET ...\r\n" and "Host: ...\r\n\r\n" are answered one by one.
        EXPECT_EQ(conn.server, std::string("\n\r0.1/PTTH ycagel/ TEG") + "\n\r\n\rtset.ycagel :tsoH");
    } else {
        EXPECT_EQ(conn.server, reversed_lines(sent));
    }
    if (c.tshark) expect_matches_tshark(pcap, r);
    // The probe found the key for the server and registered it.
    EXPECT_EQ(r.servers, 1u);
    EXPECT_EQ(std::count(conn.events.begin(), conn.events.end(), DSSL_EVENT_HANDSHAKE_COMPLETE), 1);
    EXPECT_EQ(conn.certificate.public_key_bits, 2048);
}

INSTANTIATE_TEST_SUITE_P(Ssl, SslCaptures, ::testing::ValuesIn(capture_cases()), [](const auto& info) {
    std::string n = info.param.capture;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

TEST(SslCapture, ResumesBySessionIdAndByTicket) {
    for (const char* name : {"sessid", "ticket"}) {
        const std::string pcap = fixture(std::string(name) + ".pcap");
        Replay r = replay(pcap, with_keys({kKey}));
        ASSERT_EQ(r.connections.size(), 2u) << name;
        const std::string sent = read_file(fixture(std::string(name) + ".txt"));
        for (const auto& conn : r.connections) {
            EXPECT_TRUE(conn->errors.empty()) << name;
            EXPECT_TRUE(conn->established) << name;
            EXPECT_EQ(conn->client, sent) << name;
            EXPECT_EQ(conn->server, reversed_lines(sent)) << name;
        }
        // The resumed connection carries no certificate: it had no full handshake.
        EXPECT_NE(r.connections[0]->certificate.fingerprint_flags, 0u);
        EXPECT_EQ(r.connections[1]->certificate.fingerprint_flags, 0u);
        EXPECT_EQ(r.connections[1]->certificate.public_key_bits, -1);
    }
}

TEST(SslCapture, ReconnectResumesFiveTimes) {
    const std::string pcap = fixture("reconnect.pcap");
    Replay r = replay(pcap, with_keys({kKey}));
    ASSERT_EQ(r.connections.size(), 6u);
    for (const auto& conn : r.connections) {
        EXPECT_TRUE(conn->errors.empty());
        EXPECT_TRUE(conn->established);
    }
    expect_matches_tshark(pcap, r);
    EXPECT_FALSE(r.connections.back()->client.empty());
}

TEST(SslCapture, DecryptsAcrossRenegotiation) {
    const std::string pcap = fixture("reneg.pcap");
    Replay r = replay(pcap, with_keys({kKey}));
    ASSERT_EQ(r.connections.size(), 1u);
    EXPECT_TRUE(r.connections[0]->errors.empty());
    // "R" is a command to s_client, not data.
    EXPECT_EQ(r.connections[0]->client, read_file(fixture("reneg.txt")));
    expect_matches_tshark(pcap, r);
}

TEST(SslCapture, NginxAndCurl) {
    const std::string big = read_file(fixture("nginx-big.txt"));
    for (const char* name : {"nginx-tickets", "nginx-cache", "nginx-tls10"}) {
        const std::string pcap = fixture(std::string(name) + ".pcap");
        Replay r = replay(pcap, with_keys({kKey}));
        ASSERT_EQ(r.connections.size(), 2u) << name;
        for (const auto& conn : r.connections) {
            EXPECT_TRUE(conn->errors.empty())
                << name << " error " << (conn->errors.empty() ? 0 : conn->errors[0]);
            EXPECT_TRUE(conn->established) << name;
        }
        EXPECT_NE(r.connections[0]->client.find("GET /big.txt"), std::string::npos) << name;
        EXPECT_NE(r.connections[0]->server.find(big), std::string::npos) << name;
        EXPECT_NE(r.connections[1]->server.find("small file\n"), std::string::npos) << name;
        expect_matches_tshark(pcap, r);
    }
}

TEST(SslCapture, FailuresGiveTheirCodes) {
    struct Case {
        const char* capture;
        std::vector<std::string> keys;
        std::vector<std::string> server_keys;
        int code;
    } cases[] = {
        {"ecdhe", {kKey}, {}, DSSL_E_SSL_CANNOT_DECRYPT_EPHEMERAL},
        {"ccm", {kKey}, {}, DSSL_E_SSL_CANNOT_DECRYPT},
        {"sessid-2nd", {kKey}, {}, DSSL_E_SSL_SESSION_NOT_IN_CACHE},
        {"ticket-2nd", {kKey}, {}, DSSL_E_SSL_SESSION_TICKET_NOT_CACHED},
        {"tls12-AES128-SHA", {kOther}, {}, DSSL_E_SSL_SERVER_KEY_UNKNOWN},
        {"tls12-AES128-SHA", {}, {kOther}, DSSL_E_SSL_CORRUPTED_PMS},
    };
    for (const Case& c : cases) {
        const std::string pcap = fixture(std::string(c.capture) + ".pcap");
        ssltest::ReplayOptions o = with_keys(c.keys);
        o.server_keys = c.server_keys;
        o.server_port = server_port(pcap);
        Replay r = replay(pcap, o);
        ASSERT_EQ(r.connections.size(), 1u) << c.capture;
        const Connection& conn = *r.connections[0];
        EXPECT_FALSE(conn.established) << c.capture;
        EXPECT_TRUE(conn.client.empty() && conn.server.empty()) << c.capture;
        // No key decrypting the key exchange is reported too: the layer
        // above tells the user which server lacks its key.
        ASSERT_EQ(conn.errors.size(), 1u) << c.capture;
        EXPECT_EQ(conn.errors[0], c.code) << c.capture;
    }
}

TEST(SslCapture, ProbingPicksTheRightKeyAndRegistersTheServer) {
    const std::string pcap = fixture("sessid.pcap");
    // Both orders: the probe must skip the wrong key wherever it stands.
    for (auto keys : {std::vector<std::string>{kOther, kKey}, std::vector<std::string>{kKey, kOther}}) {
        Replay r = replay(pcap, with_keys(keys));
        ASSERT_EQ(r.connections.size(), 2u);
        for (const auto& conn : r.connections) {
            EXPECT_TRUE(conn->errors.empty());
            EXPECT_TRUE(conn->established);
        }
        EXPECT_EQ(r.servers, 1u);
        EXPECT_EQ(r.connections[0]->events, std::vector<int>{DSSL_EVENT_HANDSHAKE_COMPLETE});
        EXPECT_TRUE(r.connections[1]->events.empty()) << "the second connection uses the registered server";
    }
}

TEST(SslCapture, PerSessionKeyModeReportsEveryHandshake) {
    Replay r = replay(fixture("sessid.pcap"), with_keys({kOther, kKey}, DSSL_ENV_FLAG_PER_SESSION_KEY));
    ASSERT_EQ(r.connections.size(), 2u);
    for (const auto& conn : r.connections) {
        EXPECT_TRUE(conn->established);
        EXPECT_EQ(conn->events, std::vector<int>{DSSL_EVENT_HANDSHAKE_COMPLETE});
    }
}

TEST(SslCapture, DriverReplayYieldsDecryptedData) {
    // The test driver's path: frames decoded by DsslPktBuilder, one CapEnv.
    const std::string pcap = fixture("nginx-tls10.pcap");
    dssltest::ReplayOptions o;
    o.ssl_keys = {kKey};
    dssltest::ReplayResult r = dssltest::replayPcap(pcap, o);
    auto streams = tshark_streams(pcap, kKey);
    ASSERT_EQ(r.sessions.size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(r.sessions[i].dir[0].payload, streams[i].first);
        EXPECT_EQ(r.sessions[i].dir[1].payload, streams[i].second);
    }
}

namespace {

// Copy of a capture with the last payload byte of the client's n-th data
// segment flipped.
std::string corrupt_client_segment(const std::string& pcap, int n) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(pcap.c_str(), err);
    const std::string out_path = std::string(MF_BINARY_DIR) + "/corrupt-" + std::to_string(n) + ".pcap";
    pcap_dumper_t* out = pcap_dump_open(in, out_path.c_str());
    const uint16_t server = server_port(pcap);
    struct pcap_pkthdr* hdr;
    const u_char* data;
    int seen = 0;
    while (pcap_next_ex(in, &hdr, &data) == 1) {
        std::vector<u_char> frame(data, data + hdr->caplen);
        const u_char* ip = frame.data() + 14;
        u_char* tcp = frame.data() + 14 + (ip[0] & 0xF) * 4;
        const size_t payload = hdr->caplen - static_cast<size_t>(tcp + (tcp[12] >> 4) * 4 - frame.data());
        if (payload && ((tcp[2] << 8) | tcp[3]) == server && ++seen == n) frame.back() ^= 0x01;
        pcap_dump(reinterpret_cast<u_char*>(out), hdr, frame.data());
    }
    pcap_dump_close(out);
    pcap_close(in);
    return out_path;
}

}  // namespace

TEST(SslCapture, ProbedKeyIsWithdrawnWhenTheHandshakeFails) {
    // The client's second data segment carries ClientKeyExchange, ChangeCipherSpec
    // and Finished: a flipped byte in the Finished record fails its MAC after
    // the probe has registered the key for the server.
    const std::string pcap = corrupt_client_segment(fixture("tls12-AES128-SHA.pcap"), 2);
    Replay r = replay(pcap, with_keys({kKey}));
    ASSERT_EQ(r.connections.size(), 1u);
    EXPECT_EQ(r.connections[0]->errors, std::vector<int>{DSSL_E_SSL_INVALID_MAC});
    EXPECT_EQ(r.connections[0]->events, std::vector<int>{DSSL_EVENT_SERVER_KEY_WITHDRAWN});
    EXPECT_EQ(r.servers, 0u);
}

TEST(SslCapture, ServerKeyWithoutKeyStoreDecryptsTicketSessions) {
    // A key bound to the server (no loaded keys): the server's NewSessionTicket
    // needs the environment's ticket table too.
    for (const char* name : {"ticket", "sessid"}) {
        const std::string pcap = fixture(std::string(name) + ".pcap");
        ssltest::ReplayOptions o;
        o.server_keys = {kKey};
        o.server_port = server_port(pcap);
        Replay r = replay(pcap, o);
        ASSERT_EQ(r.connections.size(), 2u) << name;
        for (const auto& conn : r.connections) {
            EXPECT_TRUE(conn->errors.empty()) << name;
            EXPECT_TRUE(conn->established) << name;
            EXPECT_TRUE(conn->events.empty()) << "a bound key raises no events";
        }
    }
}
