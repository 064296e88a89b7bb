// The SSL/TLS handshake decoders from the first byte of a connection: a fresh
// session of an environment that holds the test server's RSA key (so that
// key exchanges from the seed captures decrypt and the keyed paths run),
// fed with [direction][length: 2 bytes][bytes] chunks.
#include "ssl_chunks.hpp"

#include <dssl/ssl.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void on_data(NM_PacketDir, void*, u_char* data, uint32_t len, DSSL_Pkt*) {
    u_char sum = 0;
    for (uint32_t i = 0; i < len; ++i) sum = static_cast<u_char>(sum ^ data[i]);
    static volatile u_char sink;
    sink = sum;
}

DSSL_Env* make_env() {
    DSSL_Env* env = DSSL_EnvCreate(0, 0, nullptr, nullptr);
    const std::string path = std::string(MF_SOURCE_DIR) + "/tests/dssl/ssl-captures/server.key";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)) DSSL_AddSSLKey(env, key);
        std::fclose(f);
    }
    return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DSSL_Env* env = make_env();
    // A packet gives the key registration an address to use.
    static std::vector<u_char> frame = [] {
        std::vector<u_char> f(40, 0);
        f[0] = 0x45;
        f[12] = f[16] = 127;
        f[15] = f[19] = 1;
        f[22] = 0x01;
        f[23] = 0xBB;
        return f;
    }();
    DSSL_Pkt pkt{};
    pkt.ip_hdr = frame.data();
    pkt.tcp_hdr = frame.data() + 20;
    pkt.capture_time = timeval{1700000000, 0};

    DSSL_Session s;
    DSSL_SessionInit(env, &s, nullptr);
    DSSL_SessionSetCallback(&s, on_data, nullptr, nullptr);
    s.current_packet = &pkt;
    feedSslChunks(s, data, size);
    DSSL_SessionDeInit(&s);
    // Keep the environment's server list from growing across runs.
    while (env->server_count > 0) DSSL_MoveServerToMissingKeyList(env, env->servers[0]);
    return 0;
}
