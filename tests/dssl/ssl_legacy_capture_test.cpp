// SSL 2.0, SSL 3.0, RC4, 3DES, TLS compression and an SSL 2.0-format hello
// offering TLS: captures written by ssl-captures/make_legacy_captures.py from
// known keys, since Debian's OpenSSL cannot produce them any more. tshark is
// the oracle where it decrypts the protocol (not SSL 2.0).
#include <gtest/gtest.h>

#include <algorithm>

#include "support/ssl_replay.hpp"

using namespace ssltest;

namespace {

struct LegacyCase {
    const char* name;
    uint16_t version;
    uint16_t suite;  // SSL 2.0: index in the SSL 2.0 table
    bool tshark;
};

class LegacyCapture : public ::testing::TestWithParam<LegacyCase> {};


}  // namespace

TEST_P(LegacyCapture, Decrypts) {
    const LegacyCase& c = GetParam();
    const std::string pcap = fixture(std::string("legacy-") + c.name + ".pcap");
    ssltest::ReplayOptions o;
    o.keys = {fixture("server.key")};
    Replay r = replay(pcap, o);
    ASSERT_EQ(r.connections.size(), 1u);
    const Connection& conn = *r.connections[0];
    EXPECT_TRUE(conn.errors.empty()) << "error " << (conn.errors.empty() ? 0 : conn.errors[0]);
    EXPECT_TRUE(conn.established);
    EXPECT_EQ(conn.version, c.version);
    EXPECT_EQ(conn.cipher_suite, c.suite);
    const std::string sent = read_file(fixture("legacy.txt"));
    EXPECT_EQ(conn.client, sent);
    // Lines "GET ...\r\n" and "Host: ...\r\n\r\n" are answered one by one.
    EXPECT_EQ(conn.server, std::string("\n\r0.1/PTTH ycagel/ TEG") + "\n\r\n\rtset.ycagel :tsoH");
    if (c.tshark) {
        auto streams = tshark_streams(pcap, fixture("server.key"));
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(conn.client, streams[0].first);
        EXPECT_EQ(conn.server, streams[0].second);
    }
    EXPECT_EQ(conn.certificate.public_key_bits, 2048);
}

INSTANTIATE_TEST_SUITE_P(Legacy, LegacyCapture,
                         ::testing::Values(LegacyCase{"ssl3-rc4-md5", 0x0300, 0x0004, true},
                                           LegacyCase{"ssl3-3des", 0x0300, 0x000A, true},
                                           LegacyCase{"ssl3-rc4-export", 0x0300, 0x0003, true},
                                           LegacyCase{"tls10-rc4-sha-deflate", 0x0301, 0x0005, false},
                                           LegacyCase{"tls12-3des", 0x0303, 0x000A, true},
                                           LegacyCase{"ssl2hello-tls10-aes", 0x0301, 0x002F, true},
                                           LegacyCase{"ssl2-rc4", 2, 1, false},
                                           LegacyCase{"ssl2-3des", 2, 7, false}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });
