// The SSL/TLS record layer on a session whose handshake is taken as done:
// the input picks the version, a cipher suite (keys derived from a fixed
// master secret), encrypt-then-MAC and compression, then feeds records in
// chunks of either direction. Layout: version, suite, flags, then
// [direction][length: 2 bytes][bytes] chunks.
#include "ssl_chunks.hpp"

#include <dssl/ssl.h>

#include <cstdint>
#include <cstring>

namespace {

const uint16_t kVersions[] = {2, 0x0300, 0x0301, 0x0302, 0x0303};
const uint16_t kSuites[] = {0,      0x0001, 0x0002, 0x0004, 0x0005, 0x000A,
                            0x002F, 0x0035, 0x003C, 0x009C, 0x009D, 0x0041};

void on_data(NM_PacketDir, void*, u_char* data, uint32_t len, DSSL_Pkt*) {
    u_char sum = 0;
    for (uint32_t i = 0; i < len; ++i) sum = static_cast<u_char>(sum ^ data[i]);
    static volatile u_char sink;
    sink = sum;  // touch every byte handed out
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static DSSL_Env* env = DSSL_EnvCreate(0, 0, nullptr, nullptr);
    const uint16_t version = kVersions[data[0] % (sizeof(kVersions) / sizeof(kVersions[0]))];
    const uint16_t suite = kSuites[data[1] % (sizeof(kSuites) / sizeof(kSuites[0]))];
    const uint8_t flags = data[2];
    data += 3;
    size -= 3;

    DSSL_Session s;
    DSSL_SessionInit(env, &s, nullptr);
    ssls_set_session_version(&s, version);
    dssl_decoder_stack_set(&s.client_stack, &s, version);
    dssl_decoder_stack_set(&s.server_stack, &s, version);
    DSSL_SessionSetCallback(&s, on_data, nullptr, nullptr);
    if (version != 2 && suite != 0) {
        std::memset(s.master_secret, 0x4D, sizeof(s.master_secret));
        s.cipher_suite = suite;
        s.compression_method = flags & 1;
        if (flags & 2) s.flags |= SSF_CLIENT_ENCRYPT_THEN_MAC | SSF_SERVER_ENCRYPT_THEN_MAC;
        if (ssls_generate_keys(&s) == 0) {
            dssl_decoder_stack_flip_cipher(&s.client_stack);
            dssl_decoder_stack_flip_cipher(&s.server_stack);
        }
    }
    s.client_stack.state = s.server_stack.state = (flags & 4) ? SS_SeenServerHello : SS_Established;
    s.client_stack.keys_active = s.server_stack.keys_active = (flags & 4) ? 0 : 1;

    feedSslChunks(s, data, size);
    DSSL_SessionDeInit(&s);
    return 0;
}
