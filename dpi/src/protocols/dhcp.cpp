// DHCP over UDP, one BOOTP message per datagram: the fixed header, the magic cookie and the
// options (with option 52's overload into the file and sname fields). The messages of one
// transaction id within the flow form one transaction, closed by the end mark (see
// <dpi/ids/dhcp.hpp> for the order of the attributes).
#include <dpi/ids/dhcp.hpp>
#include <dpi/protocol.hpp>
#include <dpi/reader.hpp>

#include <cstdio>
#include <new>

namespace dpi::dhcp {

using namespace ids::dhcp;

namespace {

constexpr size_t kFixed = 236;  // op .. file
constexpr size_t kSnameAt = 44, kSnameSize = 64, kFileAt = 108, kFileSize = 128;
constexpr uint32_t kCookie = 0x63825363;
constexpr unsigned kMaxOptions = 255;  // options read per area
constexpr size_t kMaxName = 255;       // a client FQDN in presentation form

struct DhcpState {
    uint32_t xid = 0;
    bool open = false;  // a transaction has been reported and not yet closed
};

void init(void* state) { new (state) DhcpState; }

void release(void* state) { static_cast<DhcpState*>(state)->~DhcpState(); }

void u8(AttrSink& sink, int attribute, uint8_t v) { sink.add(attribute, &v, 1); }

bool zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// A text field of the header, up to its first NUL; nothing when it is empty.
void textField(AttrSink& sink, int attribute, const uint8_t* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len]) ++len;
    if (len) sink.bytes(attribute, p, len);
}

// The hardware address as colon-separated lower-case hex.
void clientMac(AttrSink& sink, const uint8_t* chaddr, uint8_t hlen) {
    char text[16 * 3];
    size_t n = 0;
    for (uint8_t i = 0; i < hlen && i < 16; ++i)
        n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, i ? ":%02x" : "%02x", chaddr[i]));
    if (n) sink.bytes(kClientMac, text, n);
}

// Option 81 (RFC 4702): flags, two obsolete codes, then the name, in DNS wire form when the E
// flag is set, otherwise as ASCII.
void clientFqdn(AttrSink& sink, Reader r) {
    uint8_t flags = r.u8();
    r.skip(2);
    if (!r.ok()) return;
    if (!(flags & 0x04)) {
        size_t n = r.remaining();
        if (n) sink.bytes(kClientFqdn, r.take(n), n);
        return;
    }
    char name[kMaxName + 1];
    size_t len = 0;
    while (r.remaining()) {
        uint8_t label = r.u8();
        if (label == 0) break;
        const uint8_t* p = r.take(label);
        if (!p || label > 63 || len + label + 1 > kMaxName) return;
        if (len) name[len++] = '.';
        for (uint8_t i = 0; i < label; ++i) name[len++] = static_cast<char>(p[i]);
    }
    if (len) sink.bytes(kClientFqdn, name, len);
}

// Option 82 (RFC 3046): sub-options of a code and a length; 1 is the circuit id, 2 the remote id.
void relayAgent(AttrSink& sink, Reader r) {
    for (unsigned i = 0; r.remaining() && i < kMaxOptions; ++i) {
        uint8_t code = r.u8(), len = r.u8();
        const uint8_t* p = r.take(len);
        if (!p) {
            sink.malformed();
            return;
        }
        if (code == 1) sink.bytes(kCircuitId, p, len);
        if (code == 2) sink.bytes(kRemoteId, p, len);
    }
}

// Each address of an option that lists them.
void addresses(AttrSink& sink, int attribute, const uint8_t* p, size_t len) {
    if (len % 4) return;
    for (size_t i = 0; i < len; i += 4) sink.bytes(attribute, p + i, 4);
}

// The options of one area; false when one runs past its end.
bool options(AttrSink& sink, Reader r) {
    for (unsigned i = 0; r.remaining() && i < kMaxOptions; ++i) {
        uint8_t code = r.u8();
        if (code == 0) continue;
        if (code == 255) return true;
        uint8_t len = r.u8();
        const uint8_t* p = r.take(len);
        if (!p) return false;
        u8(sink, kOptionType, code);
        sink.bytes(kOptionValue, p, len);
        switch (code) {
            case 1:
                if (len == 4) sink.bytes(kNewClientSubnet, p, 4);
                break;
            case 3:
                addresses(sink, kGatewayIp, p, len);
                break;
            case 6:
                addresses(sink, kDnsIp, p, len);
                break;
            case 12:
                if (len) sink.bytes(kHostName, p, len);
                break;
            case 15:
                if (len) sink.bytes(kDomainName, p, len);
                break;
            case 51:
                if (len == 4) sink.u32(kLeaseTime, Reader(p, 4).be32());
                break;
            case 81:
                clientFqdn(sink, Reader(p, len));
                break;
            case 82:
                relayAgent(sink, Reader(p, len));
                break;
            default:
                break;
        }
    }
    return true;
}

// The message type (option 53), the server identifier (54) and the overload (52), looked up
// before the attributes are reported so that they come in the handler's order.
void findHeaderOptions(Reader r, int& type, const uint8_t*& server, uint8_t& overload) {
    for (unsigned i = 0; r.remaining() && i < kMaxOptions; ++i) {
        uint8_t code = r.u8();
        if (code == 0) continue;
        if (code == 255) return;
        uint8_t len = r.u8();
        const uint8_t* p = r.take(len);
        if (!p) return;
        if (code == 53 && len == 1) type = p[0];
        if (code == 54 && len == 4) server = p;
        if (code == 52 && len == 1) overload = p[0];
    }
}

DissectStatus dissect(void* state, const Packet& pkt, AttrSink& sink) {
    auto& s = *static_cast<DhcpState*>(state);
    Reader r = pkt.reader();
    const uint8_t* fixed = r.take(kFixed);
    uint32_t cookie = r.be32();
    if (!fixed || !r.ok() || cookie != kCookie) {
        sink.malformed();
        return DissectStatus::more;
    }
    Reader opts = r.window(r.remaining());
    Reader header(fixed, kFixed);
    header.skip(2);
    uint8_t hlen = header.u8();
    header.skip(1);
    uint32_t xid = header.be32();
    header.skip(4);
    const uint8_t* ciaddr = header.take(4);
    const uint8_t* yiaddr = header.take(4);
    const uint8_t* siaddr = header.take(4);
    const uint8_t* giaddr = header.take(4);
    const uint8_t* chaddr = header.take(16);

    // Another transaction id starts another transaction.
    if (s.open && xid != s.xid) sink.end();
    s.open = true;
    s.xid = xid;

    int type = -1;
    const uint8_t* server = nullptr;
    uint8_t overload = 0;
    findHeaderOptions(opts, type, server, overload);
    sink.u32(kTransactionId, xid);
    if (type >= 0) u8(sink, kMessageType, static_cast<uint8_t>(type));
    clientMac(sink, chaddr, hlen);
    if (!zero(ciaddr, 4)) sink.bytes(kCurrentClientIp, ciaddr, 4);
    if (!zero(yiaddr, 4)) sink.bytes(kNewClientIp, yiaddr, 4);
    if (server)
        sink.bytes(kServerIp, server, 4);
    else if (!zero(siaddr, 4))
        sink.bytes(kServerIp, siaddr, 4);
    if (!zero(giaddr, 4)) sink.bytes(kRelayIp, giaddr, 4);

    if (!(overload & 2)) textField(sink, kServerName, fixed + kSnameAt, kSnameSize);
    if (!(overload & 1)) textField(sink, kFilename, fixed + kFileAt, kFileSize);

    // Overloaded fields hold options, read after the options field: file, then sname (RFC 2131).
    bool ok = options(sink, opts);
    if (ok && (overload & 1)) ok = options(sink, Reader(fixed + kFileAt, kFileSize));
    if (ok && (overload & 2)) ok = options(sink, Reader(fixed + kSnameAt, kSnameSize));
    if (!ok) sink.malformed();

    // The last message of an exchange: ACK, NAK, DECLINE, RELEASE.
    if (type == 4 || type == 5 || type == 6 || type == 7) {
        sink.end();
        s.open = false;
    }
    return DissectStatus::more;
}

// A transaction still open when the flow ends (a DISCOVER that got no answer) is closed.
void finish(void* state, AttrSink& sink) {
    auto& s = *static_cast<DhcpState*>(state);
    if (s.open) sink.end();
    s.open = false;
}

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    uint8_t op = r.u8();
    r.u8();
    uint8_t hlen = r.u8();
    r.skip(kFixed - 3);
    uint32_t cookie = r.be32();
    if (!r.ok() || (op != 1 && op != 2) || hlen > 16) return ProbeVerdict::no;
    return cookie == kCookie ? ProbeVerdict::yes : ProbeVerdict::no;
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "dhcp",
            .transports = kUdp,
            .ports = {67, 68},
            .probe = probe,
            .stateSize = sizeof(DhcpState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .finish = finish};
}

}  // namespace dpi::dhcp
