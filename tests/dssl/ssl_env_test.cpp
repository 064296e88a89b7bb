// SSL environment: keys, servers, key probing, resumption lookups, and the
// key-exchange checks of the handshake decoder.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "dssl/ssl.h"
#include "support/ssl_replay.hpp"

using ssltest::fixture;
using ssltest::load_key;

namespace {

ip_addr v4(uint8_t last) {
    ip_addr a{};
    a.len = 4;
    a.addr[0] = 10;
    a.addr[3] = last;
    return a;
}

std::vector<u_char> rsa_encrypt(EVP_PKEY* key, const std::vector<u_char>& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t n = 0;
    EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size());
    std::vector<u_char> out(n);
    EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size());
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

}  // namespace

TEST(SslEnv, KeysAndOwnCaches) {
    DSSL_Env* env = DSSL_EnvCreate(50, 0, nullptr, nullptr);
    EXPECT_EQ(env->session_timeout, 3600);
    EXPECT_EQ(env->session_cache.data, nullptr);
    EVP_PKEY* k1 = load_key(fixture("server.key"));
    EVP_PKEY* k2 = load_key(fixture("server.key"));  // same key, another object
    EXPECT_EQ(DSSL_AddSSLKey(env, k1), 0);
    EXPECT_EQ(DSSL_AddSSLKey(env, k1), 0);
    EXPECT_EQ(DSSL_AddSSLKey(env, k2), 0);
    EXPECT_EQ(env->key_count, 2);
    ASSERT_NE(env->session_cache.data, nullptr);  // own tables came with the first key
    EXPECT_EQ(static_cast<dssl_SessionKT*>(env->session_cache.data)->bucket_count, 111u);
    EXPECT_EQ(static_cast<dssl_SessionKT*>(env->session_cache.data)->timeout, 3600);
    EXPECT_NE(env->ticket_cache.data, nullptr);
    DSSL_EnvDestroy(env);

    int marker = 0;
    DSSL_SessionCacheCallbacks ids{};
    ids.data = &marker;
    DSSL_TicketCacheCallbacks tickets{};
    tickets.data = &marker;
    env = DSSL_EnvCreate(50, 0, &ids, &tickets);
    EXPECT_EQ(DSSL_AddSSLKey(env, load_key(fixture("server.key"))), 0);
    EXPECT_EQ(env->session_cache.data, &marker);
    EXPECT_EQ(env->ticket_cache.data, &marker);
    DSSL_EnvDestroy(env);
}

TEST(SslEnv, ServerTables) {
    DSSL_Env* env = DSSL_EnvCreate(0, 0, nullptr, nullptr);
    ip_addr a = v4(1), b6{};
    b6.len = 16;
    b6.addr[0] = 10;
    b6.addr[3] = 1;  // same first bytes as a, but IPv6
    ASSERT_EQ(DSSL_EnvSetServerInfoWithKey(env, &a, 443, load_key(fixture("server.key"))), 0);
    ASSERT_EQ(DSSL_EnvSetServerInfoWithKey(env, &a, 8443, load_key(fixture("server.key"))), 0);
    EXPECT_EQ(DSSL_EnvSetServerInfoWithKey(env, &a, 443, load_key(fixture("other.key"))),
              0);  // listed: freed
    EXPECT_EQ(env->server_count, 2);
    EXPECT_EQ(DSSL_EnvFindServerInfo(env, &b6, 443), nullptr);
    EXPECT_EQ(DSSL_EnvSetServerInfo(env, &a, 1, "/nonexistent.pem", nullptr),
              DSSL_E_SSL_PRIVATE_KEY_FILE_OPEN);
    EXPECT_EQ(DSSL_EnvSetServerInfo(env, &a, 1, fixture("server.crt").c_str(), nullptr),
              DSSL_E_SSL_LOAD_PRIVATE_KEY);
    EXPECT_EQ(DSSL_EnvSetServerInfo(env, &a, 1, fixture("server.key").c_str(), nullptr), 0);
    EXPECT_EQ(env->server_count, 3);

    DSSL_ServerInfo stranger{};
    EXPECT_EQ(DSSL_MoveServerToMissingKeyList(env, &stranger), 0);
    EXPECT_EQ(env->server_count, 3);
    DSSL_ServerInfo* first = DSSL_EnvFindServerInfo(env, &a, 443);
    EXPECT_EQ(DSSL_MoveServerToMissingKeyList(env, first), 1);
    EXPECT_EQ(DSSL_EnvFindServerInfo(env, &a, 443), nullptr);
    EXPECT_NE(DSSL_EnvFindServerInfo(env, &a, 8443), nullptr);  // order of the rest kept
    EXPECT_EQ(env->missing_key_server_count, 0);

    EXPECT_EQ(DSSL_EnvAddMissingKeyServer(env, &a, 443), 0);
    EXPECT_EQ(DSSL_EnvAddMissingKeyServer(env, &a, 443), DSSL_E_SSL_DUPLICATE_SERVER);
    EXPECT_NE(DSSL_EnvIsMissingKeyServer(env, &a, 443), nullptr);
    DSSL_EnvDestroy(env);
}

TEST(SslEnv, WithdrawnServerEntryLivesAsLongAsItsSessions) {
    DSSL_Env* env = DSSL_EnvCreate(0, 0, nullptr, nullptr);
    ip_addr a = v4(1);
    ASSERT_EQ(DSSL_EnvSetServerInfoWithKey(env, &a, 443, load_key(fixture("server.key"))), 0);
    DSSL_ServerInfo* entry = DSSL_EnvFindServerInfo(env, &a, 443);
    DSSL_Session one, two;
    DSSL_SessionInit(env, &one, entry);
    DSSL_SessionInit(env, &two, entry);
    ASSERT_EQ(DSSL_MoveServerToMissingKeyList(env, entry), 1);
    EXPECT_EQ(env->retired_server_count, 1);
    DSSL_SessionDeInit(&one);
    EXPECT_EQ(two.server_info->port, 443) << "still there for the other session (ASan checks)";
    DSSL_SessionDeInit(&two);
    EXPECT_EQ(env->retired_server_count, 0) << "freed with its last session, not kept until the end";

    // Register, fail, withdraw, again and again (as a peer can make a probed
    // key do): nothing piles up.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(DSSL_EnvSetServerInfoWithKey(env, &a, 443, load_key(fixture("server.key"))), 0);
        DSSL_Session s;
        DSSL_SessionInit(env, &s, DSSL_EnvFindServerInfo(env, &a, 443));
        s.flags |= SSF_TEMPORARY_SERVER_INFO;
        std::string junk = "not a record";
        EXPECT_LT(DSSL_SessionProcessData(&s, NM_DIR_SERVER_TO_CLIENT, reinterpret_cast<u_char*>(junk.data()),
                                          static_cast<uint32_t>(junk.size())),
                  0);
        EXPECT_EQ(s.server_info, nullptr);
        EXPECT_EQ(DSSL_EnvFindServerInfo(env, &a, 443), nullptr);
        EXPECT_EQ(env->retired_server_count, 0);
        DSSL_SessionDeInit(&s);
    }
    DSSL_EnvDestroy(env);
}

TEST(SslEnv, ProbesRoundRobin) {
    DSSL_Env* env = DSSL_EnvCreate(0, 0, nullptr, nullptr);
    for (int i = 0; i < 3; ++i) DSSL_AddSSLKey(env, load_key(fixture(i == 1 ? "server.key" : "other.key")));
    env->next_key_index = 2;
    DSSL_Session s;
    DSSL_SessionInit(env, &s, nullptr);
    std::vector<u_char> garbage(256, 0x5A);
    u_char out[512];
    uint32_t out_len = sizeof(out);
    EXPECT_EQ(ssls_try_ssl_keys(&s, garbage.data(), 256, out, &out_len, 48), nullptr);
    EXPECT_EQ(env->next_key_index, 0);
    // A secret for key 1 is found from any start.
    std::vector<u_char> pms(48, 7);
    auto enc = rsa_encrypt(env->keys[1], pms);
    out_len = sizeof(out);
    EXPECT_EQ(ssls_try_ssl_keys(&s, enc.data(), static_cast<uint32_t>(enc.size()), out, &out_len, 48),
              env->keys[1]);
    EXPECT_EQ(out_len, 48u);
    EXPECT_EQ(env->next_key_index, 1);
    // A wrong key fails outright (no implicit rejection).
    EXPECT_LT(dssl_rsa_decrypt(env->keys[0], enc.data(), static_cast<uint32_t>(enc.size()), out, sizeof(out)),
              0);
    DSSL_SessionDeInit(&s);
    DSSL_EnvDestroy(env);
}

TEST(SslEnv, ClientKeyExchangeChecks) {
    EVP_PKEY* rsa = load_key(fixture("server.key"));
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    struct {
        std::vector<u_char> pms;
        EVP_PKEY* session_key;
        int code;
    } cases[] = {
        {std::vector<u_char>{3, 1}, rsa, DSSL_E_SSL_PMS_VERSION_ROLLBACK},  // 0x0301 against a TLS 1.2 hello
        {std::vector<u_char>{3, 3}, nullptr, DSSL_E_SSL_SERVER_KEY_UNKNOWN},
        {std::vector<u_char>{3, 3}, ec, DSSL_E_SSL_CANNOT_DECRYPT_NON_RSA},
        {std::vector<u_char>(47, 3), rsa,
         DSSL_E_SSL_CORRUPTED_PMS},  // 47 bytes decrypt fine but are no secret
    };
    for (auto& c : cases) {
        DSSL_Env* env = DSSL_EnvCreate(0, 0, nullptr, nullptr);
        DSSL_Session s;
        DSSL_SessionInit(env, &s, nullptr);
        ssls_set_session_version(&s, 0x0303);
        s.client_version = 0x0303;
        s.cipher_suite = 0x002F;
        s.session_key = c.session_key;
        std::vector<u_char> pms = c.pms;
        if (pms.size() == 2) pms.resize(48, 0x11);
        auto enc = rsa_encrypt(rsa, pms);
        std::vector<u_char> body{static_cast<u_char>(enc.size() >> 8), static_cast<u_char>(enc.size())};
        body.insert(body.end(), enc.begin(), enc.end());
        EXPECT_EQ(ssl3_decode_client_key_exchange(&s, body.data(), static_cast<uint32_t>(body.size())),
                  c.code);
        DSSL_SessionDeInit(&s);
        DSSL_EnvDestroy(env);
    }
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);
}

TEST(SslEnv, ResumptionLookups) {
    DSSL_Env* env = DSSL_EnvCreate(0, 0, nullptr, nullptr);
    DSSL_CreateSSLSessionCache(env, 0, 3600);
    DSSL_Session full;
    DSSL_SessionInit(env, &full, nullptr);
    full.session_id[0] = 1;
    full.flags |= SSF_EPHEMERAL_KEY_EXCHANGE;  // as stored at a ServerKeyExchange
    ssls_store_session(&full);
    DSSL_Session again;
    DSSL_SessionInit(env, &again, nullptr);
    again.session_id[0] = 1;
    EXPECT_EQ(ssls_lookup_session(&again), DSSL_E_SSL_RENEGOTIATION_NOT_DECRYPTABLE);
    again.session_id[0] = 2;
    EXPECT_EQ(ssls_lookup_session(&again), DSSL_E_SSL_SESSION_NOT_IN_CACHE);
    EXPECT_EQ(ssls_init_from_tls_ticket(&again), DSSL_E_SSL_SESSION_TICKET_NOT_CACHED);

    // A ticket restores version, suite and compression.
    full.version = 0x0301;
    full.cipher_suite = 0x0005;
    full.compression_method = 1;
    full.master_secret[0] = 0x42;
    const u_char ticket[] = {1, 2, 3};
    ASSERT_EQ(ssls_store_new_ticket(&full, ticket, sizeof(ticket)), 0);
    again.client_ticket = static_cast<u_char*>(std::malloc(3));
    std::memcpy(again.client_ticket, ticket, 3);
    again.client_ticket_len = 3;
    ASSERT_EQ(ssls_init_from_tls_ticket(&again), 0);
    EXPECT_EQ(again.version, 0x0301);
    EXPECT_EQ(again.cipher_suite, 0x0005);
    EXPECT_EQ(again.compression_method, 1);
    EXPECT_EQ(again.master_secret[0], 0x42);
    DSSL_SessionDeInit(&full);
    DSSL_SessionDeInit(&again);
    DSSL_EnvDestroy(env);
}

TEST(SslEnv, ServerHelloVersionAndHandshakeTime) {
    DSSL_Session s;
    DSSL_SessionInit(nullptr, &s, nullptr);
    std::vector<u_char> body{3, 1};
    body.resize(2 + 32, 0);
    body.push_back(0);                            // no session id
    body.insert(body.end(), {0x00, 0x2F, 0x00});  // suite, compression
    EXPECT_EQ(ssl3_decode_server_hello(&s, NM_DIR_SERVER_TO_CLIENT, body.data(),
                                       static_cast<uint32_t>(body.size())),
              0);
    EXPECT_EQ(s.version, 0x0301);
    body[1] = 3;
    EXPECT_EQ(ssl3_decode_server_hello(&s, NM_DIR_SERVER_TO_CLIENT, body.data(),
                                       static_cast<uint32_t>(body.size())),
              0);
    EXPECT_EQ(s.version, 0x0301) << "a later, higher version does not raise it";
    body[0] = 2;
    EXPECT_EQ(ssl3_decode_server_hello(&s, NM_DIR_SERVER_TO_CLIENT, body.data(),
                                       static_cast<uint32_t>(body.size())),
              DSSL_E_SSL_UNKNOWN_VERSION);

    DSSL_Pkt pkt{};
    pkt.capture_time = timeval{12, 100000};
    s.current_packet = &pkt;
    s.handshake_start = timeval{10, 900000};
    s.client_stack.state = s.server_stack.state = SS_Established;
    ssls_handshake_done(&s);
    EXPECT_EQ(s.handshake_time, 1200000u);
    DSSL_SessionDeInit(&s);
}

TEST(SslEnv, RepeatedTicketExtensionKeepsTheLastTicketOnly) {
    DSSL_Session s;
    DSSL_SessionInit(nullptr, &s, nullptr);
    std::vector<u_char> body{3, 3};
    body.resize(2 + 32, 0);
    body.push_back(0);                                                        // no session id
    body.insert(body.end(), {0x00, 0x02, 0x00, 0x2F});                        // one suite
    body.insert(body.end(), {0x01, 0x00});                                    // no compression
    const std::vector<u_char> ext{0x00, 0x23, 0x00, 0x02, 0xAA, 0xAA,         // session ticket
                                  0x00, 0x23, 0x00, 0x03, 0xB1, 0xB2, 0xB3};  // and again
    body.push_back(0);
    body.push_back(static_cast<u_char>(ext.size()));
    body.insert(body.end(), ext.begin(), ext.end());
    // Twice: a renegotiating hello replaces the ticket as well. The sanitizer
    // build reports any ticket copy left behind.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ssl3_decode_client_hello(&s, body.data(), static_cast<uint32_t>(body.size())), 0);
        ASSERT_EQ(s.client_ticket_len, 3u);
        EXPECT_EQ(std::memcmp(s.client_ticket, "\xB1\xB2\xB3", 3), 0);
        EXPECT_TRUE(s.flags & SSF_TLS_CLIENT_TICKET);
    }
    DSSL_SessionDeInit(&s);
}
