// SMB over NetBIOS session service (or the same framing on port 445): session messages (0x81
// request, 0x82 positive answer, 0x85 keep-alive) are stepped over, then a session message (0)
// must carry "\xffSMB", "\xfeSMB" (SMB2/3) or "\xfdSMB" (SMB3 transform).
//
// The dissector reads SMB2/3 messages, each of a compound on its own, and an SMB1 negotiate (the
// fields and their order are in <dpi/ids/smb.hpp>); encrypted messages are stepped over. Only the
// start of a large message is kept (its headers and names); the rest, a read's or write's data,
// is stepped over without being held.
#include <dpi/ids/smb.hpp>
#include <dpi/protocol.hpp>
#include <dpi/reader.hpp>
#include <dpi/stream.hpp>

#include "utf16.hpp"

#include <new>
#include <string>

namespace dpi::smb {

using namespace ids::smb;

namespace {

constexpr size_t kNetbios = 4;
constexpr uint32_t kKeep = 16384;      // bytes of a message held for its headers and names
constexpr unsigned kMaxCompound = 32;  // messages read per compound
constexpr size_t kSmb2Header = 64;
constexpr size_t kMaxText = 1024;  // UTF-16 names and paths, in bytes of UTF-8
constexpr unsigned kMaxDialects = 32;

// One direction: the NetBIOS header, then the held start of the message and the rest to skip.
struct Direction {
    StreamBuffer held{kKeep};
    uint8_t header[kNetbios] = {};
    size_t headerHave = 0;
    size_t messageLeft = 0;  // bytes of the current message still to come
    size_t messageSize = 0;
    bool inMessage = false;
    bool lost = false;
};

struct SmbState {
    Direction dir[2];  // client, server
};

void init(void* state) { new (state) SmbState; }

void release(void* state) { static_cast<SmbState*>(state)->~SmbState(); }

// A UTF-16 text at an offset from the message header, as the attribute; nothing when it is
// empty or not inside the message.
void text16(AttrSink& sink, int attribute, const Reader& message, size_t offset, size_t length) {
    if (!length) return;
    Reader r(message.data(), message.size());
    if (!r.seek(offset)) return;
    const uint8_t* p = r.take(length);
    if (!p) return;
    char out[kMaxText];
    size_t n = utf16(p, length, out, sizeof out);
    if (n) sink.bytes(attribute, out, n);
}

const char* commandName(uint16_t command) {
    static const char* const kNames[] = {
        "NEGOTIATE",     "SESSION_SETUP", "LOGOFF",   "TREE_CONNECT", "TREE_DISCONNECT",
        "CREATE",        "CLOSE",         "FLUSH",    "READ",         "WRITE",
        "LOCK",          "IOCTL",         "CANCEL",   "ECHO",         "QUERY_DIRECTORY",
        "CHANGE_NOTIFY", "QUERY_INFO",    "SET_INFO", "OPLOCK_BREAK",
    };
    return command < sizeof kNames / sizeof kNames[0] ? kNames[command] : nullptr;
}

const char* dialectName(uint16_t dialect) {
    switch (dialect) {
        case 0x0202:
            return "2.0.2";
        case 0x0210:
            return "2.1";
        case 0x02ff:
            return "2.???";
        case 0x0300:
            return "3.0";
        case 0x0302:
            return "3.0.2";
        case 0x0311:
            return "3.1.1";
        default:
            return nullptr;
    }
}

// The NTLMSSP AUTHENTICATE message inside a session setup's security blob: user and domain.
void ntlmssp(AttrSink& sink, const uint8_t* blob, size_t size) {
    static const char kSignature[] = "NTLMSSP";
    for (size_t at = 0; at + 8 <= size; ++at) {
        bool match = true;
        for (size_t k = 0; k < 8 && match; ++k) match = blob[at + k] == static_cast<uint8_t>(kSignature[k]);
        if (!match) continue;
        Reader r(blob + at, size - at);
        r.skip(8);
        if (r.le32() != 3) return;  // only AUTHENTICATE names the user
        auto field = [&r](uint16_t& length, uint32_t& offset) {
            length = r.le16();
            r.le16();
            offset = r.le32();
        };
        uint16_t lmLen, ntLen, domainLen, userLen, hostLen, keyLen;
        uint32_t lmOff, ntOff, domainOff, userOff, hostOff, keyOff;
        field(lmLen, lmOff), field(ntLen, ntOff), field(domainLen, domainOff), field(userLen, userOff);
        field(hostLen, hostOff), field(keyLen, keyOff);
        uint32_t flags = r.le32();
        if (!r.ok()) return;
        Reader whole(blob + at, size - at);
        auto put = [&](int attribute, uint32_t offset, uint16_t length) {
            if (flags & 1) return text16(sink, attribute, whole, offset, length);
            Reader t = whole;
            if (length && t.seek(offset) && t.has(length)) sink.bytes(attribute, t.take(length), length);
        };
        put(kLogin, userOff, userLen);
        put(kDomain, domainOff, domainLen);
        return;
    }
}

// One SMB2 message (`r` from its header to the end of what is held, a compound's later ones
// included). Fields that are not there are left out.
void smb2(AttrSink& sink, Reader message, bool& ok) {
    Reader h = message;
    h.skip(4);
    uint16_t headerSize = h.le16();
    h.skip(2);
    uint32_t status = h.le32();
    uint16_t command = h.le16();
    h.skip(2);
    uint32_t flags = h.le32();
    h.skip(4);  // next command
    uint64_t messageId = h.le32();
    messageId |= uint64_t{h.le32()} << 32;
    h.skip(8);
    uint64_t sessionId = h.le32();
    sessionId |= uint64_t{h.le32()} << 32;
    h.skip(16);
    if (!h.ok() || headerSize != kSmb2Header) {
        ok = false;
        return;
    }
    bool response = flags & 1;
    sink.add(kMessageId, &messageId, sizeof messageId);
    if (const char* name = commandName(command))
        sink.bytes(kCommand, name, std::char_traits<char>::length(name));
    if (response) sink.u32(kNtStatus, status);
    Reader b = h;                                                  // the body
    b.skip(2);                                                     // its structure size
    bool error = response && status != 0 && status != 0x80000005;  // STATUS_BUFFER_OVERFLOW has a body
    if (error) return;
    switch (command) {
        case 0:
            if (response) {
                b.skip(2);
                if (const char* d = dialectName(b.le16()); d && b.ok())
                    sink.bytes(kDialect, d, std::char_traits<char>::length(d));
            }
            break;
        case 1:
            if (response) {
                if (sessionId) sink.u32(kUserId, static_cast<uint32_t>(sessionId));
            } else {
                b.skip(10);
                uint16_t offset = b.le16(), length = b.le16();
                Reader blob(message.data(), message.size());
                if (b.ok() && blob.seek(offset) && blob.has(length)) ntlmssp(sink, blob.take(length), length);
            }
            break;
        case 3:
            if (response) {
                uint8_t type = b.u8();
                const char* service = type == 1 ? "A:" : type == 2 ? "IPC" : type == 3 ? "LPT1:" : nullptr;
                if (b.ok() && service) sink.bytes(kService, service, std::char_traits<char>::length(service));
            } else {
                b.skip(2);
                uint16_t offset = b.le16(), length = b.le16();
                if (b.ok()) text16(sink, kPath, message, offset, length);
            }
            break;
        case 5:
            if (response) {
                b.skip(2 + 4 + 32 + 8);
                uint64_t size = b.le32();
                size |= uint64_t{b.le32()} << 32;
                if (b.ok()) sink.add(kFilesize, &size, sizeof size);
            } else {
                b.skip(1 + 1 + 4 + 8 + 8 + 4 + 4 + 4 + 4 + 4);
                uint16_t offset = b.le16(), length = b.le16();
                if (b.ok()) text16(sink, kFilename, message, offset, length);
            }
            break;
        case 14:
            if (!response) {
                b.skip(1 + 1 + 4 + 16);
                uint16_t offset = b.le16(), length = b.le16();
                if (b.ok()) text16(sink, kSearchPattern, message, offset, length);
            }
            break;
        default:
            break;
    }
}

// An SMB1 negotiate request: its dialect strings (buffer format 2, NUL-terminated).
void smb1(AttrSink& sink, Reader r, bool& ok) {
    r.skip(4);
    uint8_t command = r.u8();
    r.skip(4 + 1 + 2 + 2 + 8 + 2 + 2 + 2 + 2);
    uint64_t mid = r.le16();
    uint8_t words = r.u8();
    r.skip(size_t{words} * 2);
    uint16_t bytes = r.le16();
    if (!r.ok()) {
        ok = false;
        return;
    }
    if (command != 0x72) return;  // only the negotiate is read
    sink.add(kMessageId, &mid, sizeof mid);
    static const char kName[] = "SMB_COM_NEGOTIATE";
    sink.bytes(kCommand, kName, sizeof kName - 1);
    Reader d = r.window(bytes);
    for (unsigned i = 0; d.remaining() && i < kMaxDialects && words == 0; ++i) {
        if (d.u8() != 2) break;
        size_t end = d.find(0);
        if (end == Reader::npos) break;
        const uint8_t* name = d.take(end);
        d.skip(1);
        if (end) sink.bytes(kDialect, name, end);
    }
    sink.end();
}

// The held start of one session message; `whole` says whether all of it is there.
void dissectMessage(const uint8_t* data, size_t size, AttrSink& sink) {
    Reader r(data, size);
    int magic = r.peek(0);
    if (size < 4 || r.peek(1) != 'S' || r.peek(2) != 'M' || r.peek(3) != 'B') {
        sink.malformed();
        return;
    }
    bool ok = true;
    if (magic == 0xff) {
        smb1(sink, r, ok);
    } else if (magic == 0xfe) {
        size_t at = 0;
        for (unsigned i = 0; i < kMaxCompound; ++i) {
            Reader m(data + at, size - at);
            Reader next = m;
            next.skip(20);
            uint32_t nextCommand = next.le32();
            // A compound's message ends where the next begins.
            Reader one = nextCommand && nextCommand <= m.size() ? m.window(nextCommand) : m;
            smb2(sink, one, ok);
            if (!ok) break;
            sink.end();
            if (!nextCommand || nextCommand % 8 || nextCommand < kSmb2Header || nextCommand >= m.size())
                break;
            at += nextCommand;
        }
    }  // 0xfd: encrypted, nothing to read
    if (!ok) sink.malformed();
}

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    for (int messages = 0; messages < 4; ++messages) {
        uint8_t type = r.u8(), flags = r.u8();
        uint32_t length = r.be16() | uint32_t{flags & 1u} << 16;
        if (!r.ok()) return r.needed() ? ProbeVerdict::more : ProbeVerdict::no;
        if (flags & 0xfe) return ProbeVerdict::no;
        if (type == 0x81 || type == 0x82 || type == 0x85) {
            if (type == 0x81 && length != 68) return ProbeVerdict::no;  // two encoded NetBIOS names
            if (type != 0x81 && length != 0) return ProbeVerdict::no;
            if (!r.skip(length)) return ProbeVerdict::more;
            if (!r.remaining()) return ProbeVerdict::more;
            continue;
        }
        if (type != 0 || length < 4) return ProbeVerdict::no;
        static constexpr uint8_t kMagic[4] = {0, 'S', 'M', 'B'};
        for (uint8_t want : kMagic) {
            uint8_t c = r.u8();
            if (!r.ok()) return ProbeVerdict::more;
            bool ok = want ? c == want : c == 0xff || c == 0xfe || c == 0xfd;
            if (!ok) return ProbeVerdict::no;
        }
        return ProbeVerdict::yes;
    }
    return ProbeVerdict::no;
}

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    Direction& d = static_cast<SmbState*>(state)->dir[p.fromClient ? 0 : 1];
    if (d.lost) return DissectStatus::more;
    Reader piece = p.reader();
    while (piece.remaining()) {
        if (!d.inMessage) {
            while (d.headerHave < kNetbios && piece.remaining()) d.header[d.headerHave++] = piece.u8();
            if (d.headerHave < kNetbios) break;
            d.headerHave = 0;
            if (d.header[1] & 0xfe) return DissectStatus::giveUp;
            d.messageSize = (size_t{d.header[1] & 1u} << 16) | size_t{d.header[2]} << 8 | d.header[3];
            d.messageLeft = d.messageSize;
            d.inMessage = d.messageSize != 0;
            if (d.header[0] != 0 && d.header[0] != 0x81 && d.header[0] != 0x82 && d.header[0] != 0x85)
                return DissectStatus::giveUp;
            if (d.header[0] != 0) d.messageSize = 0;  // session service messages are stepped over
            continue;
        }
        size_t n = d.messageLeft < piece.remaining() ? d.messageLeft : piece.remaining();
        const uint8_t* bytes = piece.take(n);
        size_t keep = d.held.held() < kKeep && d.messageSize ? kKeep - d.held.held() : 0;
        if (keep > n) keep = n;
        if (keep && d.messageSize) d.held.hold(bytes, keep);
        d.messageLeft -= n;
        if (d.messageLeft) continue;
        if (d.messageSize) dissectMessage(d.held.heldBytes(), d.held.held(), sink);
        d.held.drop();
        d.inMessage = false;
    }
    return DissectStatus::more;
}

// No mark tells where the next message starts after a hole: that direction is no longer read,
// and the flow is given up once neither is.
DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<SmbState*>(state);
    Direction& d = s.dir[fromClient ? 0 : 1];
    if (d.inMessage || d.headerHave) sink.malformed();
    d.held.drop();
    d.inMessage = false;
    d.headerHave = 0;
    d.lost = true;
    return s.dir[0].lost && s.dir[1].lost ? DissectStatus::giveUp : DissectStatus::more;
}

// A message the flow's end cut short is counted.
void finish(void* state, AttrSink& sink) {
    for (const Direction& d : static_cast<SmbState*>(state)->dir)
        if (d.inMessage || d.headerHave) sink.malformed();
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "smb",
            .transports = kTcp,
            .ports = {445, 139},
            .probe = probe,
            .stateSize = sizeof(SmbState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::smb
