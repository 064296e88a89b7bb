// MySQL/MariaDB: the server speaks first with its handshake packet (sequence 0, protocol 10, a
// NUL-terminated version text) or an error packet. The client's login (sequence 1) waits for it.
//
// Dissector: packets are a 3-byte length and a sequence byte; a payload of 0xffffff bytes goes
// on in the next packet. Per turn: the login (user, database), then each command (the text of
// COM_QUERY and COM_STMT_PREPARE, the bound values of COM_STMT_EXECUTE) and the server's answer
// (OK: affected rows; ERR: its code; a result set: its columns and rows), closed by the end mark.
#include <dpi/ids/mysql.hpp>
#include <dpi/protocol.hpp>
#include <dpi/stream.hpp>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace dpi::mysql {

namespace {

using namespace ids::mysql;

constexpr uint32_t kMaxGreeting = 1024;

ProbeVerdict server(const Packet& p) {
    Reader r = p.reader();
    int sequence0 = r.peek(3);
    uint32_t length = r.u8() | uint32_t{r.u8()} << 8 | uint32_t{r.u8()} << 16;
    uint8_t sequence = r.u8(), kind = r.u8();
    if (!r.ok()) {
        bool fine =
            (p.size < 3 || (length >= 4 && length <= kMaxGreeting)) && (sequence0 < 0 || sequence0 == 0);
        return fine ? ProbeVerdict::more : ProbeVerdict::no;
    }
    if (length < 4 || length > kMaxGreeting || sequence != 0) return ProbeVerdict::no;
    if (kind == 0xff) {  // refused at once ("Host ... is not allowed to connect"): error code 1xxx
        uint16_t code = static_cast<uint16_t>(r.u8() | r.u8() << 8);
        if (!r.ok()) return ProbeVerdict::more;
        return code >= 1000 && code < 2000 ? ProbeVerdict::yes : ProbeVerdict::no;
    }
    if (kind != 10) return ProbeVerdict::no;
    // Version text: printable, NUL-terminated, within the packet.
    for (uint32_t i = 0; i + 1 < length; ++i) {
        uint8_t c = r.u8();
        if (!r.ok()) return ProbeVerdict::more;
        if (c == 0) return i > 0 ? ProbeVerdict::yes : ProbeVerdict::no;
        if (c < 0x20 || c > 0x7e) return ProbeVerdict::no;
    }
    return ProbeVerdict::no;
}

ProbeVerdict client(const Packet& p) {
    Reader r = p.reader();
    uint32_t length = r.u8();
    length |= uint32_t{r.u8()} << 8;
    length |= uint32_t{r.u8()} << 16;
    uint8_t sequence = r.u8();
    if (!r.ok()) return ProbeVerdict::more;
    return sequence == 1 && length >= 4 && length <= 0x10000 ? ProbeVerdict::more : ProbeVerdict::no;
}

ProbeVerdict probe(const Packet& p) { return p.fromClient ? client(p) : server(p); }

// Capability flags.
constexpr uint32_t kConnectWithDb = 0x8, kProtocol41 = 0x200, kSsl = 0x800, kSecureConnection = 0x8000,
                   kPluginAuthLenencData = 0x200000, kDeprecateEof = 0x1000000, kQueryAttributes = 0x8000000;
constexpr uint16_t kMoreResults = 0x8;

constexpr size_t kHeader = 4;
constexpr uint32_t kMaxPayload = 0xffffff;
constexpr uint32_t kMaxPacket = kHeader + kMaxPayload;  // every packet a 3-byte length can give
constexpr size_t kMaxJoined =
    32u << 20;  // a payload continued over packets, joined (twice the default max_allowed_packet)
constexpr unsigned kMaxStatements = 32;  // prepared statements whose parameters are known
constexpr unsigned kMaxParams = 64;      // parameters read per execution

size_t packetSize(Reader& header) {
    uint32_t length = header.u8() | uint32_t{header.u8()} << 8 | uint32_t{header.u8()} << 16;
    return kHeader + length;
}
constexpr Framing kFraming{kHeader, packetSize};

enum class Phase : uint8_t { greeting, login, auth, command, done };
// What the server's next packets are.
enum class Answer : uint8_t { none, generic, prepare, prepareDefs, columns, columnsEof, rows };

struct Statement {
    uint32_t id = 0;
    uint16_t params = 0;
    bool used = false;
    uint8_t types[kMaxParams * 2] = {};  // the last types bound (type, flags) per parameter
    bool typed = false;
};

struct MysqlState {
    LengthPrefixed stream[2] = {{kFraming, kMaxPacket}, {kFraming, kMaxPacket}};  // client, server
    std::string joined[2];  // payload continued over packets
    bool joining[2] = {false, false};
    bool tooLong[2] = {false, false};
    uint8_t firstSequence[2] = {0, 0};  // of the packet a continued payload began in
    Phase phase = Phase::greeting;
    uint32_t serverCaps = 0, caps = 0;
    Answer answer = Answer::none;
    bool binaryRows = false;
    uint64_t columns = 0;    // column definitions still to come
    uint32_t rows = 0;       // rows of the current result set
    uint32_t defs = 0;       // prepare: parameter and column definitions still to come
    uint32_t preparing = 0;  // index of the statement a prepare answer fills
    Statement statements[kMaxStatements];
    unsigned nextStatement = 0;
};

void init(void* state) { new (state) MysqlState; }
void release(void* state) { static_cast<MysqlState*>(state)->~MysqlState(); }

// Length-encoded integer; false when it is not one (0xfb NULL, 0xff) or the bytes end.
bool lenenc(Reader& r, uint64_t& v) {
    uint8_t b = r.u8();
    if (b < 0xfb) {
        v = b;
    } else if (b == 0xfc) {
        v = r.le16();
    } else if (b == 0xfd) {
        v = r.u8() | uint32_t{r.u8()} << 8 | uint32_t{r.u8()} << 16;
    } else if (b == 0xfe) {
        uint64_t lo = r.le32(), hi = r.le32();
        v = lo | hi << 32;
    } else {
        return false;
    }
    return r.ok();
}

// A NUL-terminated text within the payload, the reader left after its NUL.
bool cstring(Reader& r, const uint8_t*& p, size_t& n) {
    size_t at = r.find(0);
    if (at == Reader::npos) return false;
    p = r.take(at + 1);
    n = at;
    return p != nullptr;
}

void text(AttrSink& sink, int attribute, const uint8_t* p, size_t n) {
    if (sink.wants(attribute)) sink.bytes(attribute, p, n);
}

void number(AttrSink& sink, int attribute, uint64_t v) {
    if (!sink.wants(attribute)) return;
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v));
    sink.bytes(attribute, digits, static_cast<size_t>(n));
}

void finishAnswer(MysqlState& s, AttrSink& sink) {
    s.answer = Answer::none;
    sink.end();
}

void login(MysqlState& s, Reader r, AttrSink& sink) {
    uint32_t caps = r.le16();
    if (caps & kProtocol41) {
        caps |= uint32_t{r.le16()} << 16;
        r.skip(4 + 1 + 23);  // max packet, character set, filler
    } else {
        r.skip(3);
    }
    if (!r.ok()) return sink.malformed();
    s.caps = caps & (s.serverCaps ? s.serverCaps : ~0u);
    if ((caps & kSsl) && !r.remaining()) {  // TLS follows: nothing more to read
        s.phase = Phase::done;
        return;
    }
    const uint8_t* user;
    size_t userLength;
    if (!cstring(r, user, userLength)) return sink.malformed();
    text(sink, kLogin, user, userLength);
    if (caps & kProtocol41) {
        uint64_t authLength = 0;
        if (caps & kPluginAuthLenencData) {
            if (!lenenc(r, authLength)) return;
        } else if (caps & kSecureConnection) {
            authLength = r.u8();
        } else {
            const uint8_t* p;
            size_t n;
            if (!cstring(r, p, n)) return;
        }
        if (!r.skip(authLength)) return;
        const uint8_t* db;
        size_t dbLength;
        if ((caps & kConnectWithDb) && cstring(r, db, dbLength)) text(sink, kDbname, db, dbLength);
    }
    s.phase = Phase::auth;
}

Statement* statement(MysqlState& s, uint32_t id) {
    for (auto& st : s.statements)
        if (st.used && st.id == id) return &st;
    return nullptr;
}

// A bound value of COM_STMT_EXECUTE as text; false when the bytes end.
bool boundValue(Reader& r, uint8_t type, bool isUnsigned, AttrSink& sink) {
    char out[64];
    int n = -1;
    switch (type) {
        case 1: {  // TINY
            uint8_t v = r.u8();
            n = isUnsigned ? std::snprintf(out, sizeof out, "%u", v)
                           : std::snprintf(out, sizeof out, "%d", static_cast<int8_t>(v));
            break;
        }
        case 2:
        case 13: {  // SHORT, YEAR
            uint16_t v = r.le16();
            n = isUnsigned ? std::snprintf(out, sizeof out, "%u", v)
                           : std::snprintf(out, sizeof out, "%d", static_cast<int16_t>(v));
            break;
        }
        case 3:
        case 9: {  // LONG, INT24
            uint32_t v = r.le32();
            n = isUnsigned ? std::snprintf(out, sizeof out, "%u", v)
                           : std::snprintf(out, sizeof out, "%d", static_cast<int32_t>(v));
            break;
        }
        case 8: {  // LONGLONG
            uint64_t lo = r.le32(), hi = r.le32();
            uint64_t v = lo | hi << 32;
            n = isUnsigned ? std::snprintf(out, sizeof out, "%llu", static_cast<unsigned long long>(v))
                           : std::snprintf(out, sizeof out, "%lld", static_cast<long long>(v));
            break;
        }
        case 4: {  // FLOAT
            uint32_t bits = r.le32();
            float f;
            std::memcpy(&f, &bits, 4);
            n = std::snprintf(out, sizeof out, "%.9g", static_cast<double>(f));
            break;
        }
        case 5: {  // DOUBLE
            uint64_t lo = r.le32(), hi = r.le32();
            uint64_t bits = lo | hi << 32;
            double d;
            std::memcpy(&d, &bits, 8);
            n = std::snprintf(out, sizeof out, "%.17g", d);
            break;
        }
        case 6:
            return true;  // NULL
        case 7:
        case 10:
        case 11:
        case 12: {  // TIMESTAMP, DATE, TIME, DATETIME: a length, then the fields
            uint8_t length = r.u8();
            const uint8_t* p = r.take(length);
            if (!p) return false;
            if (type == 11) {
                unsigned days = length >= 8 ? (p[1] | p[2] << 8 | p[3] << 16 | unsigned{p[4]} << 24) : 0;
                unsigned h = length >= 8 ? p[5] + days * 24 : 0, m = length >= 8 ? p[6] : 0,
                         sec = length >= 8 ? p[7] : 0;
                n = std::snprintf(out, sizeof out, "%s%02u:%02u:%02u", length >= 1 && p[0] ? "-" : "", h, m,
                                  sec);
            } else {
                unsigned y = length >= 4 ? (p[0] | p[1] << 8) : 0, mo = length >= 4 ? p[2] : 0,
                         d = length >= 4 ? p[3] : 0;
                n = length >= 7 ? std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u", y, mo, d,
                                                p[4], p[5], p[6])
                                : std::snprintf(out, sizeof out, "%04u-%02u-%02u", y, mo, d);
            }
            break;
        }
        default: {  // strings, decimals, blobs, JSON...: length-encoded bytes
            uint64_t length = 0;
            if (!lenenc(r, length)) return false;
            const uint8_t* p = r.take(static_cast<size_t>(length));
            if (!p) return false;
            text(sink, kBindVariableValue, p, static_cast<size_t>(length));
            return true;
        }
    }
    if (!r.ok()) return false;
    if (n > 0) text(sink, kBindVariableValue, reinterpret_cast<const uint8_t*>(out), static_cast<size_t>(n));
    return true;
}

void execute(MysqlState& s, Reader r, AttrSink& sink) {
    uint32_t id = r.le32();
    r.skip(1 + 4);  // flags, iteration count
    Statement* st = statement(s, id);
    if (!r.ok() || !st || !st->params) return;
    const unsigned params = st->params;
    const uint8_t* nulls = r.take((params + 7) / 8);
    uint8_t bound = r.u8();
    if (!r.ok()) return sink.malformed();
    if (bound) {
        const uint8_t* types = r.take(params * 2u);
        if (!types) return sink.malformed();
        std::memcpy(st->types, types, params * 2u);
        st->typed = true;
    }
    if (!st->typed) return;
    for (unsigned i = 0; i < params; ++i) {
        if (nulls[i / 8] & (1u << (i % 8))) continue;
        if (!boundValue(r, st->types[2 * i], st->types[2 * i + 1] & 0x80, sink)) return sink.malformed();
    }
}

void command(MysqlState& s, Reader r, AttrSink& sink) {
    uint8_t kind = r.u8();
    if (!r.ok()) return;
    s.answer = Answer::generic;
    s.rows = 0;
    switch (kind) {
        case 0x01:
            s.answer = Answer::none;
            s.phase = Phase::done;
            return;   // COM_QUIT
        case 0x03: {  // COM_QUERY
            if (s.caps & kQueryAttributes) {
                uint64_t count = 0, sets = 0;
                if (!lenenc(r, count) || !lenenc(r, sets) || count) return;
            }
            s.binaryRows = false;
            size_t n = r.remaining();
            text(sink, kQuery, r.take(n), n);
            return;
        }
        case 0x16: {  // COM_STMT_PREPARE
            size_t n = r.remaining();
            text(sink, kQuery, r.take(n), n);
            s.answer = Answer::prepare;
            return;
        }
        case 0x17:  // COM_STMT_EXECUTE
            s.binaryRows = true;
            execute(s, r, sink);
            return;
        case 0x19:  // COM_STMT_CLOSE: no answer
        case 0x18:  // COM_STMT_SEND_LONG_DATA
            s.answer = Answer::none;
            return;
        default:
            return;
    }
}

bool isEof(Reader r, size_t size) { return size < 9 && r.peek() == 0xfe; }

void answer(MysqlState& s, Reader r, size_t size, AttrSink& sink) {
    const int first = r.peek();
    switch (s.answer) {
        case Answer::none:
            return;
        case Answer::generic:
            if (first == 0x00 && size >= 7) {
                r.u8();
                uint64_t affected = 0;
                lenenc(r, affected);
                uint64_t lastId = 0;
                lenenc(r, lastId);
                uint16_t status = r.le16();
                if (sink.wants(kResultRowCount)) sink.u32(kResultRowCount, static_cast<uint32_t>(affected));
                if (!(r.ok() && (status & kMoreResults))) finishAnswer(s, sink);
            } else if (first == 0xff) {
                r.u8();
                number(sink, kSqlErrorCode, r.le16());
                finishAnswer(s, sink);
            } else if (first == 0xfb) {  // LOCAL INFILE request: the file follows from the client
                finishAnswer(s, sink);
            } else {
                uint64_t count = 0;
                if (!lenenc(r, count) || count == 0) return sink.malformed();
                if (sink.wants(kResultColumnCount))
                    sink.u32(kResultColumnCount, static_cast<uint32_t>(count));
                s.columns = count;
                s.rows = 0;
                s.answer = Answer::columns;
                // MariaDB's cached metadata: a flag byte after the count; 0 sends no column definitions.
                if (r.remaining() && r.u8() == 0) {
                    s.columns = 0;
                    s.answer = (s.caps & kDeprecateEof) ? Answer::rows : Answer::columnsEof;
                }
            }
            return;
        case Answer::columns:
            if (first == 0xff) {
                r.u8();
                number(sink, kSqlErrorCode, r.le16());
                return finishAnswer(s, sink);
            }
            if (--s.columns == 0) s.answer = (s.caps & kDeprecateEof) ? Answer::rows : Answer::columnsEof;
            return;
        case Answer::columnsEof:
            s.answer = Answer::rows;
            return;
        case Answer::rows:
            if (first == 0xff) {
                r.u8();
                number(sink, kSqlErrorCode, r.le16());
                return finishAnswer(s, sink);
            }
            if (first == 0xfe && size < 0xffffff) {  // EOF, or OK in its place: the set ends
                bool eof = isEof(r, size);
                r.u8();
                uint16_t status = 0;
                if (eof) {
                    r.skip(2);  // warnings
                    status = r.le16();
                } else {
                    uint64_t ignored = 0;
                    lenenc(r, ignored);
                    lenenc(r, ignored);
                    status = r.le16();
                }
                if (sink.wants(kResultRowCount)) sink.u32(kResultRowCount, s.rows);
                s.rows = 0;
                if (r.ok() && (status & kMoreResults)) {
                    s.answer = Answer::generic;
                } else {
                    finishAnswer(s, sink);
                }
                return;
            }
            ++s.rows;
            return;
        case Answer::prepare: {
            if (first == 0xff) {
                r.u8();
                number(sink, kSqlErrorCode, r.le16());
                return finishAnswer(s, sink);
            }
            r.u8();
            uint32_t id = r.le32();
            uint16_t columns = r.le16(), params = r.le16();
            if (!r.ok() || first != 0x00) return sink.malformed();
            if (sink.wants(kResultColumnCount)) sink.u32(kResultColumnCount, columns);
            Statement& st = s.statements[s.nextStatement++ % kMaxStatements];
            st = Statement{};
            st.id = id;
            st.used = true;
            st.params = params > kMaxParams ? 0 : params;  // too many to follow: their values are not read
            const bool eofs = !(s.caps & kDeprecateEof);
            s.defs = params + columns + (eofs && params ? 1 : 0) + (eofs && columns ? 1 : 0);
            if (s.defs) {
                s.answer = Answer::prepareDefs;
            } else {
                finishAnswer(s, sink);
            }
            return;
        }
        case Answer::prepareDefs:
            if (--s.defs == 0) finishAnswer(s, sink);
            return;
    }
}

void serverPacket(MysqlState& s, Reader r, size_t size, AttrSink& sink) {
    const int first = r.peek();
    switch (s.phase) {
        case Phase::greeting:
            if (first == 0xff) {
                r.u8();
                number(sink, kSqlErrorCode, r.le16());
                sink.end();
                s.phase = Phase::done;
                return;
            }
            if (first == 10) {
                r.u8();
                const uint8_t* p;
                size_t n;
                if (!cstring(r, p, n)) return sink.malformed();
                r.skip(4 + 8 + 1);  // thread id, scramble, filler
                uint32_t caps = r.le16();
                r.skip(1 + 2);  // character set, status
                caps |= uint32_t{r.le16()} << 16;
                s.serverCaps = r.ok() ? caps : 0;
            }
            s.phase = Phase::login;
            return;
        case Phase::login:
        case Phase::auth:
            if (first == 0x00) {
                sink.end();
                s.phase = Phase::command;
            } else if (first == 0xff) {
                r.u8();
                number(sink, kSqlErrorCode, r.le16());
                sink.end();
                s.phase = Phase::done;
            }
            return;  // auth switch or more data: the exchange goes on
        case Phase::command:
            return answer(s, r, size, sink);
        case Phase::done:
            return;
    }
}

void clientPacket(MysqlState& s, Reader r, uint8_t sequence, AttrSink& sink) {
    if (s.phase == Phase::login || (s.phase == Phase::greeting && sequence == 1)) {
        login(s, r, sink);
    } else if (s.phase == Phase::command && sequence == 0) {
        command(s, r, sink);
    }
}

// One packet of a direction; continued payloads are joined first.
void onPacket(MysqlState& s, int side, const uint8_t* packet, size_t size, AttrSink& sink) {
    const size_t payload = size - kHeader;
    uint8_t sequence = packet[3];
    const uint8_t* body = packet + kHeader;
    size_t length = payload;
    std::string& joined = s.joined[side];
    const bool continued = s.joining[side] || payload == kMaxPayload;
    if (continued) {
        if (!s.joining[side]) {
            joined.clear();
            s.tooLong[side] = false;
            s.joining[side] = true;
            s.firstSequence[side] = sequence;
        }
        if (!s.tooLong[side]) {
            if (joined.size() + payload > kMaxJoined) {
                s.tooLong[side] = true;
                joined.clear();
                joined.shrink_to_fit();
                sink.malformed();
            } else {
                joined.append(reinterpret_cast<const char*>(body), payload);
            }
        }
        if (payload == kMaxPayload) return;
        s.joining[side] = false;
        if (s.tooLong[side]) return;
        body = reinterpret_cast<const uint8_t*>(joined.data());
        length = joined.size();
        sequence = s.firstSequence[side];
    }
    Reader r(body, length);
    if (side == 0) {
        clientPacket(s, r, sequence, sink);
    } else {
        serverPacket(s, r, length, sink);
    }
    if (continued) {
        joined.clear();
        if (joined.capacity() > 4096) joined.shrink_to_fit();
    }
}

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<MysqlState*>(state);
    const int side = p.fromClient ? 0 : 1;
    FeedStatus fed = s.stream[side].feed(p.data, p.size, sink, [&](const uint8_t* m, size_t n) {
        if (s.phase != Phase::done) onPacket(s, side, m, n, sink);
    });
    if (fed == FeedStatus::bad) return DissectStatus::giveUp;
    return s.phase == Phase::done ? DissectStatus::done : DissectStatus::more;
}

// Packets carry no mark to find the next one by after a hole: that direction is no longer read,
// and the flow is given up once neither is.
DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<MysqlState*>(state);
    const int side = fromClient ? 0 : 1;
    s.stream[side].gap(sink);
    s.joined[side].clear();
    s.joining[side] = false;
    return s.stream[0].lost() || s.stream[1].lost() ? DissectStatus::giveUp : DissectStatus::more;
}

// An answer the flow's end cut short still closes its turn; a packet cut short is counted.
void finish(void* state, AttrSink& sink) {
    auto& s = *static_cast<MysqlState*>(state);
    for (const auto& direction : s.stream)
        if (direction.pending()) sink.malformed();
    if (s.answer != Answer::none && s.phase == Phase::command) finishAnswer(s, sink);
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "mysql",
            .transports = kTcp,
            .ports = {3306},
            .probe = probe,
            .stateSize = sizeof(MysqlState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::mysql
