// SSL/TLS decryption throughput per cipher suite (records of 16 KB built here
// with the cipher library from a fixed master secret) and full RSA handshakes
// per second with 1 and 10 loaded keys (a captured TLS 1.2 handshake replayed
// into fresh sessions; with 10 keys the right one is probed last).
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pcap/pcap.h>

#include <cstring>
#include <string>
#include <vector>

#include "dssl/ssl.h"

namespace {

constexpr size_t kRecordPlain = 16384;
constexpr int kRecords = 64;  // 1 MB of plaintext per pass

struct Keys {
    std::vector<u_char> mac, key, iv;
};

// Client-side write keys of a TLS 1.2 session, as the decoder derives them.
Keys client_keys(uint16_t suite_id, const u_char* master, const u_char* cr, const u_char* sr) {
    const DSSL_CipherSuite* suite = DSSL_GetSSL3CipherSuite(suite_id);
    const EVP_CIPHER* c = dssl_cipher_by_name(suite->cipher_name);
    const EVP_MD* mac = dssl_digest_by_name(suite->mac_digest_name);
    const bool gcm = c && EVP_CIPHER_get_mode(c) == EVP_CIPH_GCM_MODE;
    const size_t m = mac ? EVP_MD_get_size(mac) : 0, k = c ? EVP_CIPHER_get_key_length(c) : 0;
    const size_t v = c ? (gcm ? 4 : EVP_CIPHER_get_iv_length(c)) : 0;
    std::vector<u_char> block(2 * (m + k + v));
    tls1_2_PRF(dssl_digest_by_name(suite->prf_digest_name), master, 48, "key expansion", sr, 32, cr, 32,
               block.data(), static_cast<uint32_t>(block.size()));
    Keys out;
    out.mac.assign(block.begin(), block.begin() + m);
    out.key.assign(block.begin() + 2 * m, block.begin() + 2 * m + k);
    out.iv.assign(block.begin() + 2 * m + 2 * k, block.begin() + 2 * m + 2 * k + v);
    return out;
}

std::vector<u_char> hmac(const EVP_MD* md, const std::vector<u_char>& key, const std::vector<u_char>& data) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(dssl_hmac_algorithm());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, data.data(), data.size());
    std::vector<u_char> out(EVP_MD_get_size(md));
    size_t n = 0;
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    return out;
}

// kRecords application-data records from the client, TLS 1.2, no encrypt-then-MAC.
std::vector<u_char> make_records(uint16_t suite_id, const u_char* master, const u_char* cr,
                                 const u_char* sr) {
    const DSSL_CipherSuite* suite = DSSL_GetSSL3CipherSuite(suite_id);
    const EVP_CIPHER* c = dssl_cipher_by_name(suite->cipher_name);
    const EVP_MD* mac = dssl_digest_by_name(suite->mac_digest_name);
    const bool gcm = c && EVP_CIPHER_get_mode(c) == EVP_CIPH_GCM_MODE;
    Keys keys = client_keys(suite_id, master, cr, sr);
    std::vector<u_char> plain(kRecordPlain, 'p'), out;
    for (uint64_t seq = 0; seq < kRecords; ++seq) {
        u_char hdr[13];
        DSSL_format_sequence(seq, hdr);
        hdr[8] = 23;
        hdr[9] = 3;
        hdr[10] = 3;
        std::vector<u_char> body;
        if (gcm) {
            u_char nonce[12];
            std::memcpy(nonce, keys.iv.data(), 4);
            DSSL_format_sequence(seq, nonce + 4);
            hdr[11] = static_cast<u_char>(kRecordPlain >> 8);
            hdr[12] = static_cast<u_char>(kRecordPlain);
            EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(e, c, nullptr, keys.key.data(), nonce);
            int n = 0;
            EVP_EncryptUpdate(e, nullptr, &n, hdr, 13);
            body.assign(nonce + 4, nonce + 12);
            body.resize(8 + kRecordPlain + 16);
            EVP_EncryptUpdate(e, body.data() + 8, &n, plain.data(), static_cast<int>(plain.size()));
            EVP_EncryptFinal_ex(e, body.data() + 8 + n, &n);
            EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, body.data() + 8 + kRecordPlain);
            EVP_CIPHER_CTX_free(e);
        } else {
            hdr[11] = static_cast<u_char>(kRecordPlain >> 8);
            hdr[12] = static_cast<u_char>(kRecordPlain);
            std::vector<u_char> macced(hdr, hdr + 13);
            macced.insert(macced.end(), plain.begin(), plain.end());
            std::vector<u_char> content(plain);
            auto tag = hmac(mac, keys.mac, macced);
            content.insert(content.end(), tag.begin(), tag.end());
            if (c) {
                const size_t bs = EVP_CIPHER_get_block_size(c);
                const size_t pad = bs - (content.size() + 1) % bs;
                content.insert(content.end(), pad + 1, static_cast<u_char>(pad));
                std::vector<u_char> iv(bs, static_cast<u_char>(seq));
                EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
                EVP_EncryptInit_ex(e, c, nullptr, keys.key.data(), iv.data());
                EVP_CIPHER_CTX_set_padding(e, 0);
                body = iv;
                body.resize(bs + content.size());
                int n = 0;
                EVP_EncryptUpdate(e, body.data() + bs, &n, content.data(), static_cast<int>(content.size()));
                EVP_CIPHER_CTX_free(e);
            } else {
                body = content;
            }
        }
        out.push_back(23);
        out.push_back(3);
        out.push_back(3);
        out.push_back(static_cast<u_char>(body.size() >> 8));
        out.push_back(static_cast<u_char>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

void count_bytes(NM_PacketDir, void* user, u_char*, uint32_t len, DSSL_Pkt*) {
    *static_cast<size_t*>(user) += len;
}

void BM_Decrypt(benchmark::State& state) {
    const uint16_t suite = static_cast<uint16_t>(state.range(0));
    u_char master[48], cr[32], sr[32];
    std::memset(master, 0x11, 48);
    std::memset(cr, 0x22, 32);
    std::memset(sr, 0x33, 32);
    const std::vector<u_char> records = make_records(suite, master, cr, sr);
    DSSL_Env* env = DSSL_EnvCreate(0, 0, nullptr, nullptr);
    size_t delivered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DSSL_Session s;
        DSSL_SessionInit(env, &s, nullptr);
        ssls_set_session_version(&s, 0x0303);
        dssl_decoder_stack_set(&s.client_stack, &s, 0x0303);
        s.client_stack.state = SS_Established;
        s.client_stack.keys_active = 1;
        std::memcpy(s.master_secret, master, 48);
        std::memcpy(s.client_random, cr, 32);
        std::memcpy(s.server_random, sr, 32);
        s.cipher_suite = suite;
        ssls_generate_keys(&s);
        dssl_decoder_stack_flip_cipher(&s.client_stack);
        DSSL_SessionSetCallback(&s, count_bytes, nullptr, &delivered);
        std::vector<u_char> copy(records);
        state.ResumeTiming();
        if (DSSL_SessionProcessData(&s, NM_DIR_CLIENT_TO_SERVER, copy.data(),
                                    static_cast<uint32_t>(copy.size())) != 0)
            state.SkipWithError("decryption failed");
        state.PauseTiming();
        DSSL_SessionDeInit(&s);
        state.ResumeTiming();
    }
    if (delivered != static_cast<size_t>(state.iterations()) * kRecords * kRecordPlain)
        state.SkipWithError("not all data delivered");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * kRecordPlain);
    state.SetLabel(DSSL_GetSSL3CipherSuite(suite)->cipher_name);
    DSSL_EnvDestroy(env);
}
BENCHMARK(BM_Decrypt)
    ->Arg(0x009C)
    ->Arg(0x009D)
    ->Arg(0x002F)
    ->Arg(0x003C)
    ->Arg(0x003D)
    ->Arg(0x0041)
    ->Arg(0x0002)
    ->Unit(benchmark::kMillisecond);

// TCP payload chunks (direction, bytes) of the capture's first connection.
std::vector<std::pair<NM_PacketDir, std::vector<u_char>>> capture_chunks(const std::string& path) {
    std::vector<std::pair<NM_PacketDir, std::vector<u_char>>> out;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* h = pcap_open_offline(path.c_str(), err);
    if (!h) return out;
    struct pcap_pkthdr* hdr;
    const u_char* d;
    uint16_t client = 0;
    while (pcap_next_ex(h, &hdr, &d) == 1) {
        const u_char* ip = d + 14;
        const u_char* tcp = ip + (ip[0] & 0xF) * 4;
        const uint16_t sport = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
        if (!client && (tcp[13] & 0x12) == 0x02) client = sport;
        const u_char* payload = tcp + (tcp[12] >> 4) * 4;
        const size_t n = hdr->caplen - static_cast<size_t>(payload - d);
        if (n)
            out.push_back({sport == client ? NM_DIR_CLIENT_TO_SERVER : NM_DIR_SERVER_TO_CLIENT,
                           {payload, payload + n}});
    }
    pcap_close(h);
    return out;
}

void BM_FullHandshake(benchmark::State& state) {
    const int nkeys = static_cast<int>(state.range(0));
    const std::string dir = std::string(MF_SOURCE_DIR) + "/tests/dssl/ssl-captures/";
    auto chunks = capture_chunks(dir + "tls12-AES128-GCM-SHA256.pcap");
    DSSL_Env* env = DSSL_EnvCreate(0, 0, nullptr, nullptr);
    for (int i = 0; i + 1 < nkeys; ++i) DSSL_AddSSLKey(env, EVP_RSA_gen(2048));
    FILE* f = std::fopen((dir + "server.key").c_str(), "r");
    DSSL_AddSSLKey(env, PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    size_t delivered = 0;
    for (auto _ : state) {
        env->next_key_index = 0;  // the right key is probed last
        DSSL_Session s;
        DSSL_SessionInit(env, &s, nullptr);
        DSSL_SessionSetCallback(&s, count_bytes, nullptr, &delivered);
        for (auto& [d, bytes] : chunks) {
            std::vector<u_char> copy(bytes);
            if (DSSL_SessionProcessData(&s, d, copy.data(), static_cast<uint32_t>(copy.size())) < 0) {
                state.SkipWithError("handshake failed");
                break;
            }
        }
        if (s.client_stack.state != SS_Established && s.client_stack.state != SS_SeenCloseNotify)
            state.SkipWithError("handshake not complete");
        DSSL_SessionDeInit(&s);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("handshakes");
    DSSL_EnvDestroy(env);
}
BENCHMARK(BM_FullHandshake)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace
