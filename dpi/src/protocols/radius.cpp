// RADIUS: code, identifier, length and a 16-byte authenticator, then attributes (type, length)
// that fill the announced length exactly. The bytes after it are padding. One message per
// datagram.
//
// Attribute order per message, which the RADIUS handler relies on: the code, then the identifier
// (it pairs a request with its reply, whose code is then at hand for the merge), then the fields
// that have terms of their own, then the end-of-message mark, then every RADIUS attribute as its
// type and one value by the type's data type. The handler routes that tail to the exchange of the
// identifier, which is why it follows the end mark.
#include <dpi/ids/radius.hpp>
#include <dpi/protocol.hpp>
#include <dpi/reader.hpp>

namespace dpi::radius {

using namespace ids::radius;

namespace {

constexpr size_t kHeader = 20;
constexpr uint32_t kVendor3gpp = 10415;

bool knownCode(uint8_t code) {
    return (code >= 1 && code <= 5) || (code >= 11 && code <= 13) || (code >= 40 && code <= 45);
}

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    uint8_t code = r.u8();
    r.u8();
    uint16_t length = r.be16();
    if (!r.ok() || !knownCode(code) || length < kHeader || length > 4096 || length > p.size)
        return ProbeVerdict::no;
    r.skip(16);
    Reader attrs = r.window(length - kHeader);
    while (attrs.remaining()) {
        if (attrs.remaining() < 2) return ProbeVerdict::no;
        uint8_t type = attrs.u8(), size = attrs.u8();
        if (type == 0 || size < 2 || size - 2u > attrs.remaining()) return ProbeVerdict::no;
        attrs.skip(size - 2u);
    }
    return ProbeVerdict::yes;
}

// The value attribute of a RADIUS attribute type, by its data type (RFC 2865, 2866, 2869, 3162,
// 6911 and the registry); octets for the rest.
int valueAttribute(uint8_t type) {
    switch (type) {
        case 5:
        case 12:
        case 16:
        case 27:
        case 28:
        case 37:
        case 38:
        case 41:
        case 42:
        case 43:
        case 46:
        case 47:
        case 48:
        case 51:
        case 52:
        case 53:
        case 62:
        case 75:
        case 83:
        case 85:
        case 86:
            return kAvpInteger;
        case 6:
        case 7:
        case 10:
        case 13:
        case 15:
        case 40:
        case 45:
        case 49:
        case 61:
        case 64:
        case 65:
        case 72:
        case 101:
            return kAvpEnum;
        case 55:
            return kAvpTime;
        case 1:
        case 11:
        case 18:
        case 19:
        case 20:
        case 22:
        case 30:
        case 31:
        case 32:
        case 34:
        case 35:
        case 36:
        case 39:
        case 44:
        case 50:
        case 63:
        case 66:
        case 67:
        case 76:
        case 77:
        case 81:
        case 82:
        case 87:
        case 88:
        case 90:
        case 91:
        case 99:
        case 100:
        case 126:
            return kAvpText;
        case 4:
        case 8:
        case 9:
        case 14:
            return kAvpIpv4addr;
        case 95:
        case 98:
        case 168:
            return kAvpIpv6addr;
        case 97:
        case 123:
            return kAvpIpv6prefix;
        case 96:
            return kAvpIfid;
        default:
            return kAvpString;
    }
}

// The fields that have terms of their own, by RADIUS attribute type.
int fieldAttribute(uint8_t type) {
    switch (type) {
        case 1:
            return kLogin;
        case 4:
            return kNasIp;
        case 5:
            return kNasPort;
        case 8:
            return kFramedIp;
        case 19:
            return kCallbackNumber;
        case 27:
            return kSessionTimeout;
        case 28:
            return kIdleTimeout;
        case 30:
            return kCalledStationId;
        case 31:
            return kCallingStationId;
        case 32:
            return kNasId;
        case 40:
            return kStatus;
        case 42:
            return kAcctInputOctets;
        case 43:
            return kAcctOutputOctets;
        case 44:
            return kAccountSessionId;
        case 49:
            return kTerminateCause;
        case 61:
            return kNasPortType;
        case 87:
            return kNasPortId;
        case 95:
            return kNasIpv6;
        case 98:
            return kLoginIpv6Host;
        case 99:
            return kFramedIpv6Route;
        case 100:
            return kFramedIpv6Pool;
        default:
            return 0;
    }
}

// Numbers travel in network order; the sink takes them in host order. False when the size does
// not fit the form (the value is then left out).
bool reportValue(int attribute, const uint8_t* data, size_t size, AttrSink& sink) {
    Reader v(data, size);
    switch (attribute) {
        case kAvpInteger:
        case kAvpEnum:
        case kNasPort:
        case kSessionTimeout:
        case kIdleTimeout:
        case kStatus:
        case kAcctInputOctets:
        case kAcctOutputOctets:
        case kTerminateCause:
        case kNasPortType:
            if (size != 4) return false;
            sink.u32(attribute, v.be32());
            return true;
        case kAvpTime: {
            if (size != 4) return false;
            int64_t tv[2] = {static_cast<int64_t>(v.be32()), 0};
            sink.add(attribute, tv, sizeof tv);
            return true;
        }
        case kAvpIpv4addr:
        case kNasIp:
        case kFramedIp:
        case kSgsnIp:
            if (size != 4) return false;
            break;
        case kAvpIpv6addr:
        case kNasIpv6:
        case kLoginIpv6Host:
            if (size != 16) return false;
            break;
        default:
            break;
    }
    sink.bytes(attribute, data, size);
    return true;
}

// The 3GPP vendor attributes that have terms: SGSN address (6) and SGSN MCC-MNC (18).
void vendorFields(Reader vsa, AttrSink& sink) {
    if (vsa.be32() != kVendor3gpp) return;
    for (unsigned guard = 0; vsa.remaining() >= 2 && guard < 64; ++guard) {
        uint8_t type = vsa.u8(), size = vsa.u8();
        if (size < 2 || size - 2u > vsa.remaining()) return;
        const uint8_t* data = vsa.take(size - 2u);
        if (type == 6) reportValue(kSgsnIp, data, size - 2u, sink);
        if (type == 18) sink.bytes(kSgsnMcc, data, size - 2u);
    }
}

// Datagrams carry whole messages: nothing is held between them.
void init(void*) {}

DissectStatus dissect(void*, const Packet& p, AttrSink& sink) {
    Reader r = p.reader();
    uint8_t code = r.u8(), id = r.u8();
    uint16_t length = r.be16();
    r.skip(16);
    if (!r.ok() || length < kHeader || length > p.size) {
        sink.malformed();
        return DissectStatus::more;
    }
    sink.add(kCode, &code, 1);
    sink.add(kId, &id, 1);
    const Reader attrs = r.window(length - kHeader);
    // Checked once: a list that does not fill the length is read up to its fault only.
    bool whole = true;
    for (Reader a = attrs; a.remaining();) {
        uint8_t type = a.u8(), size = a.u8();
        if (!a.ok() || size < 2 || !a.skip(size - 2u)) {
            whole = false;
            break;
        }
        const uint8_t* data = attrs.data() + (a.pos() - (size - 2u));
        if (int field = fieldAttribute(type)) reportValue(field, data, size - 2u, sink);
        if (type == 26) vendorFields(Reader(data, size - 2u), sink);
    }
    sink.end();
    for (Reader a = attrs; a.remaining();) {
        uint8_t type = a.u8(), size = a.u8();
        if (!a.ok() || size < 2) break;
        const uint8_t* data = a.take(size - 2u);
        if (!data) break;
        sink.add(kAvpType, &type, 1);
        if (type == 26) {
            Reader vendor(data, size - 2u);
            uint32_t id32 = vendor.be32();
            if (vendor.ok()) sink.u32(kVendorId, id32);
        } else {
            reportValue(valueAttribute(type), data, size - 2u, sink);
        }
    }
    if (!whole) sink.malformed();
    return DissectStatus::more;
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "radius",
            .transports = kUdp,
            .ports = {1812, 1813, 1645, 1646},
            .probe = probe,
            .init = init,
            .dissect = dissect};
}

}  // namespace dpi::radius
