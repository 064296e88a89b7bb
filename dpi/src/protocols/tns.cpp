// Oracle TNS: an 8-byte header (length, packet checksum, type, flags, header checksum); the
// client opens with CONNECT (1), whose body starts with its version and the oldest version it
// accepts, the server answers ACCEPT (2), REFUSE (4) or REDIRECT (5).
//
// The protocol is not publicly specified in full; what is read here follows its public
// descriptions and is kept to fields whose place is known:
// - CONNECT: the connect descriptor (at the offset its header gives): SERVICE_NAME or SID, the
//   CID's PROGRAM and HOST, the ADDRESS's HOST. ACCEPT: the session data unit agreed on.
// - DATA (6): a 2-byte flag word, then the TTI messages of the call layer. Read: the protocol
//   negotiation (1; the client's platform after its version list, the server's banner after its
//   version), function calls (3) naming the first authentication call (0x76: the user name), the
//   version call (0x3b) whose answer (8) holds the banner and a 4-byte version number, and the
//   execute call (0x5e: after its options and cursor, a text pointer and the text's length; the
//   text itself follows the call's other fields, found as the first length-prefixed run of that
//   length); the return status (4): end-of-call status, sequence, current row number and error
//   number, each a compressed number.
// - The version-dependent layouts past those first fields (bind definitions and values,
//   column descriptions, rows, the session keys and the encrypted password) are not read, nor
//   are answers whose first message is not a return status (a SELECT's describe and row
//   messages come first, so its row count is not reported). An execute call whose text goes on
//   in the next DATA packets is held (bounded) until its text is there. Packets with a 4-byte length (large
//   session data units) are framed: their 2-byte length field is then below 8.
// Each server answer to client data ends the turn that reported something (the end mark).
#include <dpi/ids/tns.hpp>
#include <dpi/protocol.hpp>
#include <dpi/stream.hpp>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace dpi::tns {

namespace {

using namespace ids::tns;

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    uint16_t length = r.be16();
    r.be16();
    uint8_t type = r.u8(), flags = r.u8();
    uint16_t headerSum = r.be16();
    uint16_t version = r.be16(), oldest = r.be16();
    if (p.size >= 2 && length < 8) return ProbeVerdict::no;
    if (p.size >= 5 && !(p.fromClient ? type == 1 : type == 2 || type == 4 || type == 5))
        return ProbeVerdict::no;
    if (!r.ok()) return ProbeVerdict::more;
    if (flags != 0 && flags != 4) return ProbeVerdict::no;
    if (headerSum != 0) return ProbeVerdict::no;
    if (type == 4 || type == 5) return ProbeVerdict::more;  // the client's CONNECT tells
    if (type == 2) return version >= 300 && version <= 400 ? ProbeVerdict::yes : ProbeVerdict::no;
    return version >= 300 && version <= 400 && oldest >= 200 && oldest <= version && length >= 34
               ? ProbeVerdict::yes
               : ProbeVerdict::no;
}

constexpr uint32_t kMaxPacket = 1u << 20;  // larger packets are stepped over, counted
constexpr size_t kMaxCall = 256 * 1024;    // a call held over several DATA packets
constexpr size_t kHeader = 8;
constexpr uint8_t kConnect = 1, kAccept = 2, kRefuse = 4, kData = 6, kAbort = 9;

size_t packetSize(Reader& header) {
    uint16_t length = header.be16();
    if (length >= kHeader) return length;
    header.seek(0);
    return header.be32();  // a large session data unit: the first 4 bytes hold the length
}
constexpr Framing kFraming{kHeader, packetSize};

struct TnsState {
    LengthPrefixed client{kFraming, kMaxPacket};
    LengthPrefixed server{kFraming, kMaxPacket};
    std::string call;      // the start of an execute call whose text goes on in the next packets
    uint8_t lastCall = 0;  // function code of the client's last call
    bool loginSeen = false;
    bool answered = true;  // the server spoke after the client's last packet
    bool open = false;     // attributes reported since the last end mark
    bool done = false;
};

void init(void* state) { new (state) TnsState; }
void release(void* state) { static_cast<TnsState*>(state)->~TnsState(); }

void put(TnsState& s, AttrSink& sink, int attribute, const uint8_t* p, size_t n) {
    s.open = true;
    if (sink.wants(attribute)) sink.bytes(attribute, p, n);
}
void putU32(TnsState& s, AttrSink& sink, int attribute, uint32_t v) {
    s.open = true;
    if (sink.wants(attribute)) sink.u32(attribute, v);
}
void end(TnsState& s, AttrSink& sink) {
    s.open = false;
    sink.end();
}

// A compressed number: its byte count (0 to 4 here), then its bytes, big-endian.
bool number(Reader& r, uint32_t& v) {
    uint8_t n = r.u8();
    if (!r.ok() || n > 4) return false;
    v = 0;
    for (uint8_t i = 0; i < n; ++i) v = v << 8 | r.u8();
    return r.ok();
}

bool isText(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 0x20 && p[i] != '\t' && p[i] != '\n' && p[i] != '\r') return false;
    return n > 0;
}

// The first length-prefixed run of `length` text bytes from the reader's position: one length
// byte, or 0xfe and chunks (each a compressed length and its bytes) ending with a zero length.
// Chunks are joined into `out` (at most `length` bytes); false when none is found.
bool textOfLength(Reader r, uint32_t length, const uint8_t*& p, std::string& joined) {
    if (!length) return false;
    while (r.remaining()) {
        size_t at = r.pos();
        uint8_t first = static_cast<uint8_t>(r.peek());
        if (length <= 252 && first == length) {
            Reader t = r;
            t.skip(1);
            const uint8_t* bytes = t.take(length);
            if (bytes && isText(bytes, length)) {
                p = bytes;
                return true;
            }
        } else if (length > 252 && first == 0xfe) {
            Reader t = r;
            t.skip(1);
            joined.clear();
            uint32_t chunk = 0;
            while (number(t, chunk) && chunk && joined.size() + chunk <= length) {
                const uint8_t* bytes = t.take(chunk);
                if (!bytes || !isText(bytes, chunk)) break;
                joined.append(reinterpret_cast<const char*>(bytes), chunk);
            }
            if (t.ok() && chunk == 0 && joined.size() == length) {
                p = reinterpret_cast<const uint8_t*>(joined.data());
                return true;
            }
        }
        r.seek(at + 1);
    }
    return false;
}

// The value of KEY=value inside the descriptor (the first one), up to its closing parenthesis.
bool descriptorValue(const uint8_t* d, size_t n, const char* key, size_t from, const uint8_t*& p,
                     size_t& length) {
    const size_t k = std::strlen(key);
    for (size_t i = from; i + k + 2 <= n; ++i) {
        if (d[i] != '(') continue;
        size_t j = i + 1;
        while (j < n && d[j] == ' ') ++j;
        bool match = j + k <= n;
        for (size_t c = 0; match && c < k; ++c) {
            uint8_t b = d[j + c];
            if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
            match = b == static_cast<uint8_t>(key[c]);
        }
        if (!match) continue;
        j += k;
        while (j < n && d[j] == ' ') ++j;
        if (j >= n || d[j] != '=') continue;
        ++j;
        while (j < n && d[j] == ' ') ++j;
        size_t e = j;
        while (e < n && d[e] != ')' && d[e] != '(') ++e;
        size_t t = e;
        while (t > j && d[t - 1] == ' ') --t;
        if (t == j) continue;
        p = d + j;
        length = t - j;
        return true;
    }
    return false;
}

// The bytes of the parenthesised part that opens with "(" + key, up to its closing parenthesis.
bool section(const uint8_t* d, size_t n, const char* key, size_t& from, size_t& to) {
    const size_t k = std::strlen(key);
    for (size_t i = 0; i + 1 + k <= n; ++i) {
        if (d[i] != '(' || std::memcmp(d + i + 1, key, k) != 0) continue;
        int depth = 0;
        size_t j = i;
        for (; j < n; ++j) {
            depth += d[j] == '(' ? 1 : d[j] == ')' ? -1 : 0;
            if (depth == 0) break;
        }
        from = i + 1;
        to = j;
        return true;
    }
    return false;
}

void descriptor(TnsState& s, const uint8_t* d, size_t n, AttrSink& sink) {
    const uint8_t* v;
    size_t len, from, to;
    if (descriptorValue(d, n, "SERVICE_NAME", 0, v, len) || descriptorValue(d, n, "SID", 0, v, len))
        put(s, sink, kDbname, v, len);
    if (descriptorValue(d, n, "PROGRAM", 0, v, len)) {
        put(s, sink, kClientProgramPath, v, len);
        size_t base = len;
        while (base > 0 && v[base - 1] != '/' && v[base - 1] != '\\') --base;
        if (base < len) put(s, sink, kClientProgramName, v + base, len - base);
    }
    // CID's HOST is the client's, the ADDRESS's HOST the server's.
    if (section(d, n, "CID", from, to) && descriptorValue(d, to, "HOST", from, v, len))
        put(s, sink, kClientHostname, v, len);
    if (section(d, n, "ADDRESS", from, to) && descriptorValue(d, to, "HOST", from, v, len))
        put(s, sink, kServerHostname, v, len);
}

void connectPacket(TnsState& s, const uint8_t* m, size_t size, AttrSink& sink) {
    Reader r(m, size);
    r.skip(kHeader + 16);
    uint16_t length = r.be16(), offset = r.be16();
    if (!r.ok()) return sink.malformed();
    if (!length) return;
    if (offset < kHeader + 20 || size_t{offset} + length > size) return sink.malformed();
    descriptor(s, m + offset, length, sink);
}

// The text that follows the byte at `at` (a NUL-terminated string); false when there is no NUL.
bool stringAt(Reader r, const uint8_t*& p, size_t& n) {
    size_t nul = r.find(0);
    if (nul == Reader::npos || nul == 0) return false;
    p = r.take(nul);
    n = nul;
    return p != nullptr;
}

// True when the call's text may go on in the client's next DATA packet.
bool clientCall(TnsState& s, Reader r, AttrSink& sink) {
    uint8_t function = r.u8();
    r.u8();  // sequence
    if (!r.ok()) {
        sink.malformed();
        return false;
    }
    s.lastCall = function;
    if (function == 0x76 && !s.loginSeen) {
        // Pointer to the user name, its length, the mode, pointers, pair count, pointers, name.
        uint32_t userLength = 0;
        r.u8();
        if (!number(r, userLength) || userLength == 0 || userLength > 252) return false;
        const uint8_t* user = nullptr;
        std::string joined;
        if (textOfLength(r, userLength, user, joined)) {
            s.loginSeen = true;
            put(s, sink, kLogin, user, userLength);
        }
        return false;
    }
    if (function == 0x5e) {
        uint32_t options = 0, cursor = 0, length = 0;
        uint8_t pointer = 0;
        if (number(r, options) && number(r, cursor) && ((pointer = r.u8()), number(r, length))) {
            if (!pointer || !length) return false;  // a call that runs an open cursor again
            const uint8_t* text = nullptr;
            std::string joined;
            if (length <= kMaxCall && textOfLength(r, length, text, joined)) {
                put(s, sink, kQuery, text, length);
                return false;
            }
            // Not all there yet: the text and its length marks need more than what is left.
            return length <= kMaxCall && r.remaining() < length + length / 8 + 64;
        }
        if (!s.call.empty()) return true;  // the call's fields themselves are cut
        sink.malformed();
    }
    return false;
}

bool clientData(TnsState& s, Reader r, AttrSink& sink) {
    switch (r.u8()) {
        case 0x01: {  // protocol negotiation: accepted versions up to a 0, then the platform
            size_t zero = r.find(0, 16);
            if (zero == Reader::npos) {
                sink.malformed();
                break;
            }
            r.skip(zero + 1);
            const uint8_t* p;
            size_t n;
            if (stringAt(r, p, n)) put(s, sink, kClientOs, p, n);
            break;
        }
        case 0x03:
            return clientCall(s, r, sink);
        default:
            break;
    }
    return false;
}

void serverData(TnsState& s, Reader r, AttrSink& sink) {
    switch (r.u8()) {
        case 0x01: {  // protocol negotiation: the version chosen, a 0, the banner
            r.u8();
            if (r.peek() == 0) r.u8();
            const uint8_t* p;
            size_t n;
            if (stringAt(r, p, n)) put(s, sink, kServerOs, p, n);
            break;
        }
        case 0x08:
            if (s.lastCall == 0x3b) {  // the version call's answer: the banner, the number
                uint8_t n = r.u8();
                r.skip(n);
                uint32_t version = r.be32();
                if (r.ok()) putU32(s, sink, kVersion, version);
            }
            break;
        case 0x04: {
            uint32_t callStatus = 0, sequence = 0, row = 0, error = 0;
            if (!number(r, callStatus) || !number(r, sequence) || !number(r, row) || !number(r, error))
                return sink.malformed();
            if (s.lastCall == 0x5e) putU32(s, sink, kResultRowCount, row);
            if (error) {
                char code[16];
                int n = std::snprintf(code, sizeof code, "ORA-%05u", error);
                put(s, sink, kSqlErrorCode, reinterpret_cast<const uint8_t*>(code), static_cast<size_t>(n));
            }
            break;
        }
        default:
            break;
    }
}

void clientPacket(TnsState& s, const uint8_t* m, size_t size, AttrSink& sink) {
    s.answered = false;
    const uint8_t type = m[4];
    if (type == kConnect) return connectPacket(s, m, size, sink);
    if (type == kAbort) s.done = true;
    if (type != kData) return;
    Reader r(m + kHeader, size - kHeader);
    uint16_t flags = r.be16();
    if (!r.ok()) return sink.malformed();
    if (flags & 0x40) s.done = true;  // end of file
    const size_t n = r.remaining();
    const uint8_t* payload = r.take(n);
    if (!n) return;
    if (!s.call.empty()) {  // the held call goes on here
        if (s.call.size() + n > kMaxCall) {
            s.call.clear();
            return sink.malformed();
        }
        s.call.append(reinterpret_cast<const char*>(payload), n);
        const auto* whole = reinterpret_cast<const uint8_t*>(s.call.data());
        if (!clientData(s, Reader(whole, s.call.size()), sink)) s.call.clear();
        return;
    }
    if (clientData(s, Reader(payload, n), sink)) s.call.assign(reinterpret_cast<const char*>(payload), n);
}

void serverPacket(TnsState& s, const uint8_t* m, size_t size, AttrSink& sink) {
    const uint8_t type = m[4];
    s.call.clear();  // the server answers: the call was all there
    if (type == kAccept) {
        Reader r(m + kHeader + 4, size - kHeader - 4);
        uint16_t sdu = r.be16();
        if (r.ok()) putU32(s, sink, kMtu, sdu);
    } else if (type == kRefuse || type == kAbort) {
        s.done = true;
    } else if (type == kData) {
        Reader r(m + kHeader, size - kHeader);
        r.be16();
        if (r.remaining()) serverData(s, r, sink);
    }
    if (!s.answered) {
        s.answered = true;
        if (s.open) end(s, sink);
    }
}

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<TnsState*>(state);
    FeedStatus fed = p.fromClient
                         ? s.client.feed(p.data, p.size, sink,
                                         [&](const uint8_t* m, size_t n) { clientPacket(s, m, n, sink); })
                         : s.server.feed(p.data, p.size, sink,
                                         [&](const uint8_t* m, size_t n) { serverPacket(s, m, n, sink); });
    if (fed == FeedStatus::bad) return DissectStatus::giveUp;
    return s.done && !s.open ? DissectStatus::done : DissectStatus::more;
}

// No mark tells where the next packet starts after a hole: the flow is given up.
DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<TnsState*>(state);
    (fromClient ? s.client : s.server).gap(sink);
    if (s.open) end(s, sink);
    return DissectStatus::giveUp;
}

// A turn the flow's end cut short still ends; a packet cut short is counted.
void finish(void* state, AttrSink& sink) {
    auto& s = *static_cast<TnsState*>(state);
    if (s.client.pending() || s.server.pending()) sink.malformed();
    if (s.open) end(s, sink);
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "tns",
            .transports = kTcp,
            .ports = {1521, 1526},
            .probe = probe,
            .stateSize = sizeof(TnsState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::tns
