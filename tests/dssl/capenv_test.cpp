// Capture environment: which packets open which sessions, plain-TCP server
// entries, packet ownership and the memory figures.
#include "support/conn.hpp"

#include <dssl/ssl.h>

#include <gtest/gtest.h>

using namespace dssltest;

namespace {

constexpr int64_t CAPENV_T0 = 1700000000;

TEST(CapEnv, WhichPacketsOpenSessions) {
    struct Case {
        const char* name;
        Bytes frame;
        int type;  // -1: opens nothing
    } cases[] = {
        {"tcp data mid-stream", tcpFrame("10.0.0.1", 5000, "10.0.0.2", 6000, 1, 1, DSSL_TCP_ACK, "x"),
         SESSION_TYPE_TCP_UNDECIDED},
        {"bare ack", tcpFrame("10.0.0.1", 5000, "10.0.0.2", 6000, 1, 1, DSSL_TCP_ACK), -1},
        {"fin", tcpFrame("10.0.0.1", 5000, "10.0.0.2", 6000, 1, 1, DSSL_TCP_FIN | DSSL_TCP_ACK, "x"), -1},
        {"rst", tcpFrame("10.0.0.1", 5000, "10.0.0.2", 6000, 1, 1, DSSL_TCP_RST), -1},
        {"syn", tcpFrame("10.0.0.1", 5000, "10.0.0.2", 6000, 1, 0, DSSL_TCP_SYN), SESSION_TYPE_TCP_UNDECIDED},
        {"udp", udpFrame("10.0.0.1", 5000, "10.0.0.2", 53, ""), SESSION_TYPE_UDP},
        {"icmp", icmpFrame("10.0.0.1", "10.0.0.2"), SESSION_TYPE_IP},
        {"arp", arpFrame(1, "10.0.0.1", "10.0.0.2"), SESSION_TYPE_ARP},
    };
    for (auto& c : cases) {
        Harness h;
        ASSERT_TRUE(h.feed(c.frame, CAPENV_T0)) << c.name;
        if (c.type < 0) {
            EXPECT_TRUE(h.sessions.empty()) << c.name;
            EXPECT_EQ(h.env->session_table->session_count, 0) << c.name;
        } else {
            ASSERT_EQ(h.sessions.size(), 1u) << c.name;
            EXPECT_EQ(h.sessions[0]->session->type, c.type) << c.name;
        }
    }
}

TEST(CapEnv, KnownTcpServersMatchWithWildcards) {
    Harness h;
    ip_addr net = ipv4("10.1.0.0"), mask = ipv4("0.0.255.255");
    EXPECT_EQ(CapEnvAddTcpServer(h.env, &net, &mask, 0), 0);
    EXPECT_EQ(CapEnvAddTcpServer(h.env, &net, &mask, 0), 0);
    EXPECT_EQ(h.env->tcp_server_count, 1);

    ip_addr in = ipv4("10.1.7.9"), out = ipv4("10.2.7.9"), v6 = ipv6("::a01:709");
    EXPECT_TRUE(IpWildCardMatch(&in, 1234, h.env->tcp_servers[0]));
    EXPECT_FALSE(IpWildCardMatch(&out, 1234, h.env->tcp_servers[0]));
    EXPECT_FALSE(IpWildCardMatch(&v6, 1234, h.env->tcp_servers[0]));
    IpPortWildCard any6{ipv6("::"), ipv6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 0};
    EXPECT_FALSE(IpWildCardMatch(&in, 1, &any6));

    // Packets to a known server open a plain TCP session, oriented by the entry.
    ASSERT_TRUE(
        h.feed(tcpFrame("10.1.7.9", 80, "192.168.0.5", 50000, 1, 1, DSSL_TCP_ACK, "response"), CAPENV_T0));
    ASSERT_EQ(h.sessions.size(), 1u);
    TcpSession* s = h.sessions[0]->session;
    EXPECT_EQ(s->type, SESSION_TYPE_TCP);
    EXPECT_EQ(s->server_stream.port, 80);
    EXPECT_EQ(s->client_stream.port, 50000);
    EXPECT_TRUE(s->client_stream.state_flags & STREAM_MID_START);
}

TEST(CapEnv, OwnedPacketsAreReleasedUnlessAQueueKeepsThem) {
    Harness h(/*own_packets=*/1);
    static int freed;
    freed = 0;
    h.env->free_hook = [](void* p, size_t, void*) {
        ++freed;
        std::free(p);
    };
    ASSERT_TRUE(h.feed(tcpFrame("10.0.0.1", 5000, "10.0.0.2", 80, 100, 0, DSSL_TCP_SYN), CAPENV_T0));
    EXPECT_EQ(freed, 1);
    ASSERT_TRUE(
        h.feed(tcpFrame("10.0.0.2", 80, "10.0.0.1", 5000, 900, 101, DSSL_TCP_SYN | DSSL_TCP_ACK), CAPENV_T0));
    ASSERT_TRUE(h.feed(tcpFrame("10.0.0.1", 5000, "10.0.0.2", 80, 101, 901, DSSL_TCP_ACK), CAPENV_T0));
    EXPECT_EQ(freed, 3);
    // Data waits for the server's acknowledgement: the queue keeps the original.
    ASSERT_TRUE(
        h.feed(tcpFrame("10.0.0.1", 5000, "10.0.0.2", 80, 101, 901, DSSL_TCP_ACK | DSSL_TCP_PSH, "GET /"),
               CAPENV_T0));
    EXPECT_EQ(freed, 3);
    uint32_t sessions = 0, queued = 0;
    uint64_t bytes = 0;
    CapEnvGetMemoryUsage(h.env, &sessions, nullptr, &queued, &bytes, nullptr, nullptr, nullptr);
    EXPECT_EQ(sessions, 1u);
    EXPECT_EQ(queued, 1u);
    EXPECT_EQ(bytes, sizeof(DSSL_Pkt) + 14 + 20 + 20 + 5);
    // The acknowledgement releases it: delivered, then freed as it leaves the queue.
    ASSERT_TRUE(h.feed(tcpFrame("10.0.0.2", 80, "10.0.0.1", 5000, 901, 106, DSSL_TCP_ACK), CAPENV_T0));
    EXPECT_EQ(freed, 5);
    EXPECT_EQ(h.sessions[0]->payload[0], "GET /");
    CapEnvGetMemoryUsage(h.env, nullptr, nullptr, &queued, &bytes, nullptr, nullptr, nullptr);
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(bytes, 0u);
}

TEST(CapEnv, LentFramesAreTakenByWhatKeepsThePacket) {
    // Frames lent from a shared buffer, which is overwritten once each packet
    // is processed: data that waits in a queue for its acknowledgement keeps
    // its own bytes and is delivered as it came; packets that are not kept
    // are processed in place.
    Harness h(/*own_packets=*/1);
    const bool lent = true;
    ASSERT_TRUE(h.feed(tcpFrame("10.0.0.1", 5000, "10.0.0.2", 80, 100, 0, DSSL_TCP_SYN), CAPENV_T0, 0, lent));
    ASSERT_TRUE(h.feed(tcpFrame("10.0.0.2", 80, "10.0.0.1", 5000, 900, 101, DSSL_TCP_SYN | DSSL_TCP_ACK),
                       CAPENV_T0, 0, lent));
    ASSERT_TRUE(
        h.feed(tcpFrame("10.0.0.1", 5000, "10.0.0.2", 80, 101, 901, DSSL_TCP_ACK), CAPENV_T0, 0, lent));
    ASSERT_TRUE(
        h.feed(tcpFrame("10.0.0.1", 5000, "10.0.0.2", 80, 101, 901, DSSL_TCP_ACK | DSSL_TCP_PSH, "GET /"),
               CAPENV_T0, 0, lent));
    ASSERT_TRUE(
        h.feed(tcpFrame("10.0.0.1", 5000, "10.0.0.2", 80, 106, 901, DSSL_TCP_ACK | DSSL_TCP_PSH, " HTTP"),
               CAPENV_T0, 0, lent));
    ASSERT_EQ(h.sessions.size(), 1u);
    EXPECT_TRUE(h.sessions[0]->payload[0].empty());
    ASSERT_TRUE(h.feed(tcpFrame("10.0.0.2", 80, "10.0.0.1", 5000, 901, 111, DSSL_TCP_ACK, "200"), CAPENV_T0,
                       0, lent));
    EXPECT_EQ(h.sessions[0]->payload[0], "GET / HTTP");
    ASSERT_TRUE(
        h.feed(tcpFrame("10.0.0.1", 5000, "10.0.0.2", 80, 111, 904, DSSL_TCP_ACK), CAPENV_T0, 0, lent));
    EXPECT_EQ(h.sessions[0]->payload[1], "200");
}

TEST(CapEnv, SslHooksWithoutDecoder) {
    Harness h;
    ip_addr server = ipv4("10.0.0.2");
    EXPECT_EQ(CapEnvSetSSL_ServerInfo(h.env, &server, 443, "/nonexistent/key.pem", nullptr),
              DSSL_E_SSL_PRIVATE_KEY_FILE_OPEN);
    EXPECT_EQ(CapEnvFindDSSL_ServerInfo(h.env, &server, 443), nullptr);
    // A Client Hello makes the session SSL; a malformed one (its message is
    // longer than its record) then gives the session up.
    std::string hello =
        std::string("\x16\x03\x01\x00\x2e\x01\x00\x00\x2b\x03\x03", 11) + std::string(40, 'r');
    ASSERT_TRUE(h.feed(tcpFrame("10.0.0.1", 5000, "10.0.0.2", 443, 1, 0, DSSL_TCP_SYN), CAPENV_T0));
    ASSERT_TRUE(
        h.feed(tcpFrame("10.0.0.2", 443, "10.0.0.1", 5000, 7, 2, DSSL_TCP_SYN | DSSL_TCP_ACK), CAPENV_T0));
    ASSERT_TRUE(h.feed(tcpFrame("10.0.0.1", 5000, "10.0.0.2", 443, 2, 8, DSSL_TCP_ACK, hello), CAPENV_T0));
    ASSERT_TRUE(
        h.feed(tcpFrame("10.0.0.2", 443, "10.0.0.1", 5000, 8, 2 + hello.size(), DSSL_TCP_ACK), CAPENV_T0));
    TcpSession* s = h.sessions[0]->session;
    EXPECT_EQ(s->type, SESSION_TYPE_NONE);
    EXPECT_EQ(s->handler, &SessionIgnoreHandler);
    EXPECT_TRUE(h.sessions[0]->payload[0].empty());
    uint32_t servers = 9, keys = 9;
    CapEnvGetMemoryUsage(h.env, nullptr, nullptr, nullptr, nullptr, &servers, nullptr, &keys);
    EXPECT_EQ(servers, 0u);
    EXPECT_EQ(keys, 0u);
    // The given-up session stays, still counting its packets, until the
    // connection ends.
    h.cleanup(CAPENV_T0 + 1);
    EXPECT_FALSE(h.sessions[0]->closed);
    ASSERT_TRUE(h.feed(tcpFrame("10.0.0.1", 5000, "10.0.0.2", 443, 2 + hello.size(), 8, DSSL_TCP_RST),
                       CAPENV_T0 + 1));
    ASSERT_TRUE(h.sessions[0]->closed);
    EXPECT_EQ(h.sessions[0]->client.packet_count, 3u);
    EXPECT_EQ(h.sessions[0]->server.packet_count, 2u);
}

// Handshake records as a client and a server send them.
std::string tlsRecord(const std::string& messages, char minor = 1) {
    return std::string("\x16\x03", 2) + minor + static_cast<char>(messages.size() >> 8) +
           static_cast<char>(messages.size() & 0xFF) + messages;
}
std::string handshakeMessage(char type, const std::string& body) {
    return std::string(1, type) + '\0' + static_cast<char>(body.size() >> 8) +
           static_cast<char>(body.size() & 0xFF) + body;
}

TEST(CapEnv, PassThruSessionRedetectedAsSslGetsAFreshDecoder) {
    Harness h;
    CapEnvSetSslPassThru(h.env, 1);
    Conn c{h};
    c.sport = 443;
    c.handshake();
    Recorded& r = *h.sessions[0];
    const std::string random(32, 'r');
    const std::string clientHello = tlsRecord(handshakeMessage(
        1, std::string("\x03\x03", 2) + random + std::string("\x00\x00\x02\x00\x2f\x01\x00", 7)));
    const std::string serverHello =
        handshakeMessage(2, std::string("\x03\x03", 2) + random + std::string("\x00\x00\x2f\x00", 4));
    const std::string keyExchange = handshakeMessage(12, "ecdh");
    c.send(true, PSH_ACK, clientHello);
    c.send(false, PSH_ACK, tlsRecord(serverHello + keyExchange, 3));
    c.send(true, ACK);
    TcpSession* s = r.session;
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(r.errors, std::vector<int>{DSSL_E_SSL_CANNOT_DECRYPT_EPHEMERAL});
    EXPECT_EQ(s->type, SESSION_TYPE_TCP) << "pass-through";
    // The layer above asks for SSL detection again and a new hello comes: the
    // session gets a new decoder, and the old one is released (the sanitizer
    // build reports it otherwise).
    SessionRequestSSLRedetection(s);
    c.send(true, PSH_ACK, clientHello);
    c.send(false, ACK);
    EXPECT_EQ(s->type, SESSION_TYPE_SSL);
    ASSERT_NE(s->ssl_session, nullptr);
    EXPECT_EQ(dssl_session_get_stack_state(s->ssl_session, NM_DIR_SERVER_TO_CLIENT), 0);
    EXPECT_EQ(dssl_session_get_stack_state(s->ssl_session, NM_DIR_CLIENT_TO_SERVER), 1)
        << "client hello seen";
}

TEST(CapEnv, SslEstablishedOnlyWithBothHandshakesDone) {
    DSSL_Env* ssl = DSSL_EnvCreate(0, 0, nullptr, nullptr);
    DSSL_Session decoder;
    DSSL_SessionInit(ssl, &decoder, nullptr);
    TcpSession s{};
    s.type = SESSION_TYPE_SSL;
    s.ssl_session = &decoder;
    struct {
        uint32_t client, server;
        int established;
    } cases[] = {{3, 3, 1}, {3, 2, 0}, {1, 3, 0}, {5, 3, 0}, {4, 4, 0}, {5, 5, 0}};
    for (const auto& c : cases) {
        decoder.client_stack.state = c.client;
        decoder.server_stack.state = c.server;
        EXPECT_EQ(SessionIsSSLEstablished(&s) != 0, c.established != 0) << c.client << "/" << c.server;
    }
    decoder.client_stack.state = decoder.server_stack.state = 3;
    s.type = SESSION_TYPE_TCP;  // fell back to plain TCP
    EXPECT_EQ(SessionIsSSLEstablished(&s), 0);
    DSSL_SessionDeInit(&decoder);
    DSSL_EnvDestroy(ssl);
}

}  // namespace
