// Record layer, decoder buffering, alerts and the SSL 2.0 record format, on
// sessions whose handshake is taken as done and whose records are in the clear.
#include <gtest/gtest.h>

#include <string>

#include "dssl/ssl.h"

namespace {

struct PlainSession {
    DSSL_Env* env;
    DSSL_Session s;
    std::string data[3];
    int callbacks = 0;

    explicit PlainSession(uint16_t version) {
        env = DSSL_EnvCreate(0, 0, nullptr, nullptr);
        DSSL_SessionInit(env, &s, nullptr);
        ssls_set_session_version(&s, version);
        dssl_decoder_stack_set(&s.client_stack, &s, version);
        dssl_decoder_stack_set(&s.server_stack, &s, version);
        s.client_stack.state = s.server_stack.state = SS_Established;
        s.client_stack.keys_active = s.server_stack.keys_active = 1;
        DSSL_SessionSetCallback(&s, on_data, nullptr, this);
    }
    ~PlainSession() {
        DSSL_SessionDeInit(&s);
        DSSL_EnvDestroy(env);
    }
    static void on_data(NM_PacketDir dir, void* user, u_char* d, uint32_t len, DSSL_Pkt*) {
        auto* self = static_cast<PlainSession*>(user);
        ++self->callbacks;
        self->data[dir].append(reinterpret_cast<char*>(d), len);
    }
    int feed(NM_PacketDir dir, const std::string& bytes) {
        std::string copy = bytes;
        return DSSL_SessionProcessData(&s, dir, reinterpret_cast<u_char*>(copy.data()),
                                       static_cast<uint32_t>(copy.size()));
    }
};

std::string record(u_char type, const std::string& body, u_char minor = 3) {
    std::string r;
    r += static_cast<char>(type);
    r += '\x03';
    r += static_cast<char>(minor);
    r += static_cast<char>(body.size() >> 8);
    r += static_cast<char>(body.size() & 0xFF);
    return r + body;
}

const NM_PacketDir C = NM_DIR_CLIENT_TO_SERVER;
const NM_PacketDir S = NM_DIR_SERVER_TO_CLIENT;

}  // namespace

TEST(SslRecord, RecordsSplitOrJoinedAcrossSegments) {
    PlainSession p(0x0303);
    const std::string two = record(23, "hello ") + record(23, "world");
    // Split inside the header, inside the body, and at the record boundary.
    for (size_t cut : {size_t{2}, size_t{7}, size_t{11}}) {
        p.data[C].clear();
        EXPECT_EQ(p.feed(C, two.substr(0, cut)), 0);
        EXPECT_EQ(p.feed(C, two.substr(cut)), 0);
        EXPECT_EQ(p.data[C], "hello world") << cut;
    }
    EXPECT_EQ(p.s.client_stack.record_decoder.buffered, 0u);
}

TEST(SslRecord, EmptyRecordReachesNoCallback) {
    PlainSession p(0x0303);
    EXPECT_EQ(p.feed(S, record(23, "")), 0);
    EXPECT_EQ(p.callbacks, 0);
}

TEST(SslRecord, MalformedRecords) {
    struct {
        std::string bytes;
        int code;
    } cases[] = {
        {record(24, "x"), DSSL_E_SSL_PROTOCOL_ERROR},                           // unknown content type
        {record(23, "x", 3).replace(1, 1, "\x02"), DSSL_E_SSL_PROTOCOL_ERROR},  // record version byte not 3
        {record(21, "\x01"), DSSL_E_SSL_INVALID_RECORD_LENGTH},                 // alert of one byte
        {record(20, "\x02"), DSSL_E_SSL_PROTOCOL_ERROR},  // change cipher spec value not 1
        {record(23, std::string(17409, 'a')), DSSL_E_SSL_INVALID_RECORD_LENGTH},
    };
    for (const auto& c : cases) {
        PlainSession p(0x0301);
        EXPECT_EQ(p.feed(S, c.bytes), c.code);
    }
    PlainSession p(0x0301);
    p.s.server_stack.state = SS_SeenClientHello;  // no server hello yet
    EXPECT_EQ(p.feed(C, record(20, "\x01")), DSSL_E_SSL_UNEXPECTED_CLIENT_HANDSHAKE);
}

TEST(SslRecord, AlertsEndTheirDirection) {
    PlainSession p(0x0303);
    EXPECT_EQ(p.feed(C, record(21, std::string("\x02\x00", 2))), 0);  // fatal close_notify
    EXPECT_EQ(p.s.client_stack.state, unsigned{SS_SeenCloseNotify});
    EXPECT_TRUE(p.s.flags & SSF_CLOSE_NOTIFY_RECEIVED);
    EXPECT_EQ(p.feed(C, record(23, "late")), DSSL_E_SSL_UNEXPECTED_TRANSMISSION);
    EXPECT_EQ(p.feed(S, record(23, "still open")), 0);
    EXPECT_EQ(p.feed(S, record(21, "\x01\x64")), 0);  // warning: no_renegotiation changes nothing
    EXPECT_EQ(p.s.server_stack.state, unsigned{SS_Established});
    EXPECT_EQ(p.feed(S, record(21, "\x02\x28")), 0);  // fatal handshake_failure
    EXPECT_EQ(p.s.server_stack.state, unsigned{SS_FatalAlert});
    EXPECT_TRUE(p.s.flags & SSF_FATAL_ALERT_RECEIVED);
}

TEST(SslRecord, HandshakeMessageAcrossRecordsIsBuffered) {
    PlainSession p(0x0303);
    p.s.server_stack.state = SS_SeenClientHello;
    // A HelloRequest-like message of type 13 (certificate request, not decoded)
    // with a 6-byte body, split over two records.
    const std::string msg = std::string("\x0d\x00\x00\x06", 4) + "abcdef";
    EXPECT_EQ(p.feed(S, record(22, msg.substr(0, 5)) + record(22, msg.substr(5))), 0);
    EXPECT_EQ(p.s.server_stack.handshake_decoder.buffered, 0u);
    EXPECT_EQ(p.feed(S, record(22, std::string("\x63\x00\x00\x00", 4))),
              DSSL_E_SSL_PROTOCOL_ERROR);  // unknown type

    // A message declared longer than any real one is refused at its header
    // instead of being buffered record after record.
    PlainSession q(0x0303);
    q.s.server_stack.state = SS_SeenClientHello;
    EXPECT_EQ(q.feed(S, record(22, std::string("\x0b\xff\xff\xff", 4) + "abcd")),
              DSSL_E_SSL_INVALID_RECORD_LENGTH);
    EXPECT_EQ(q.s.server_stack.handshake_decoder.buffered, 0u);
}

TEST(SslRecord, Ssl2RecordsWithPaddingAndFirstData) {
    PlainSession p(2);
    // 3-byte header: 14-bit length, then the padding length (7).
    const std::string body = "payload" + std::string(7, '\0');
    std::string rec;
    rec += static_cast<char>(body.size() >> 8);
    rec += static_cast<char>(body.size() & 0xFF);
    rec += '\x07';
    EXPECT_EQ(p.feed(C, rec + body), 0);
    EXPECT_EQ(p.data[C], "payload");
    // Padding not shorter than the data.
    std::string bad = std::string("\x00\x03\x03", 3) + "abc";
    EXPECT_EQ(p.feed(C, bad), DSSL_E_SSL_INVALID_RECORD_LENGTH);
}

TEST(SslRecord, FirstDataOfEachDirection) {
    DSSL_Env* env = DSSL_EnvCreate(0, 0, nullptr, nullptr);
    DSSL_Session s;
    DSSL_SessionInit(env, &s, nullptr);
    std::string junk = "GET / HTTP/1.1\r\n\r\n";
    u_char* d = reinterpret_cast<u_char*>(junk.data());
    EXPECT_EQ(DSSL_SessionProcessData(&s, NM_DIR_UNKNOWN, d, 4), DSSL_E_INVALID_PARAMETER);
    EXPECT_EQ(DSSL_SessionProcessData(&s, C, d, static_cast<uint32_t>(junk.size())),
              DSSL_E_SSL_NON_SSL_TRAFFIC);
    EXPECT_EQ(DSSL_SessionProcessData(&s, S, d, static_cast<uint32_t>(junk.size())),
              DSSL_E_SSL_UNKNOWN_VERSION);
    // A ServerHello whose own version differs from its record's.
    std::string sh = record(22, std::string("\x02\x00\x00\x26\x03\x01", 6) + std::string(36, '\0'));
    DSSL_Session s2;
    DSSL_SessionInit(env, &s2, nullptr);
    EXPECT_EQ(DSSL_SessionProcessData(&s2, S, reinterpret_cast<u_char*>(sh.data()),
                                      static_cast<uint32_t>(sh.size())),
              DSSL_E_SSL_PROTOCOL_ERROR);
    DSSL_SessionDeInit(&s);
    DSSL_SessionDeInit(&s2);
    DSSL_EnvDestroy(env);
}

TEST(SslRecord, DecompressionBoundsItsOutput) {
    void* state = nullptr;
    EXPECT_EQ(dssl_compr_init(2, &state), DSSL_E_UNSUPPORTED_COMPRESSION);
    ASSERT_EQ(dssl_compr_init(1, &state), 0);
    u_char garbage[] = {0xFF, 0xFF, 0xFF, 0xFF};
    u_char out[64];
    uint32_t out_len = sizeof(out);
    EXPECT_EQ(dssl_decompress(1, state, garbage, sizeof(garbage), out, &out_len), DSSL_E_DECOMPRESSION_ERROR);
    dssl_compr_deinit(1, state);
}
