// SNMP over UDP, one message per datagram: a SEQUENCE of the version (INTEGER 0, 1 or 3), then
// the community (OCTET STRING) and a PDU (context tags 0 to 8) for v1 and v2c, or for v3 the
// header SEQUENCE, the security parameters and the scoped PDU (read only when not encrypted).
// Everything is read through the shared BER reader.
//
// Attribute order per message, which the SNMP handler relies on: the version, the community, the
// method (the handler holds what comes before it, to learn whether the message is a trap), the
// request id (the index), then per variable binding its name, type, value and boundary, then the
// end-of-message mark.
#include "ber.hpp"

#include <dpi/ids/snmp.hpp>
#include <dpi/protocol.hpp>

#include <cstring>

namespace dpi::snmp {

using namespace ids::snmp;

namespace {

constexpr unsigned kMaxBindings = 256;
constexpr size_t kMaxOidText = 512;

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    uint8_t tag = 0;
    uint32_t length = 0;
    if (!ber::header(r, tag, length) || tag != 0x30 || length > r.remaining()) return ProbeVerdict::no;
    if (!ber::header(r, tag, length) || tag != 0x02 || length != 1) return ProbeVerdict::no;
    uint8_t version = r.u8();
    if (!ber::header(r, tag, length) || length > r.remaining()) return ProbeVerdict::no;
    if (version == 3) return tag == 0x30 ? ProbeVerdict::yes : ProbeVerdict::no;
    if (version > 1 || tag != 0x04 || !r.skip(length)) return ProbeVerdict::no;
    uint8_t pdu = r.u8();
    return r.ok() && pdu >= 0xa0 && pdu <= 0xa8 ? ProbeVerdict::yes : ProbeVerdict::no;
}

const char* methodName(uint8_t tag) {
    static const char* const names[] = {"GetRequest",    "GetNextRequest", "GetResponse",
                                        "SetRequest",    "Trap",           "GetBulkRequest",
                                        "InformRequest", "SNMPv2-Trap",    "Report"};
    return tag >= 0xa0 && tag <= 0xa8 ? names[tag - 0xa0] : nullptr;
}

const char* typeName(uint8_t tag) {
    switch (tag) {
        case 0x02:
            return "Integer32";
        case 0x04:
            return "OctetString";
        case 0x05:
            return "Null";
        case 0x06:
            return "OID";
        case 0x40:
            return "IPAddress";
        case 0x41:
            return "Counter32";
        case 0x42:
            return "Gauge32";
        case 0x43:
            return "Timeticks";
        case 0x44:
            return "Opaque";
        case 0x45:
            return "NsapAddress";
        case 0x46:
            return "Counter64";
        case 0x47:
            return "UInteger32";
        case 0x80:
            return "noSuchObject";
        case 0x81:
            return "noSuchInstance";
        case 0x82:
            return "endOfMibView";
        default:
            return "deprecated";
    }
}

void text(AttrSink& sink, int attribute, const char* s) { sink.bytes(attribute, s, std::strlen(s)); }

// The variable bindings: SEQUENCE OF SEQUENCE { name OID, value }. False when one does not fit.
bool bindings(Reader list, AttrSink& sink) {
    for (unsigned n = 0; list.remaining(); ++n) {
        ber::Element binding, name, value;
        if (n == kMaxBindings) return true;
        if (!ber::element(list, binding) || binding.tag != 0x30) return false;
        Reader b = binding.content;
        if (!ber::element(b, name, 1) || name.tag != 0x06 || !ber::element(b, value, 1)) return false;
        char oid[kMaxOidText];
        size_t len = 0;
        if (!ber::oidText(name.content, oid, sizeof oid, len)) len = 0;  // an empty name: reported empty
        sink.bytes(kOid, oid, len);
        text(sink, kValueType, typeName(value.tag));
        sink.bytes(kValueRaw, value.content.data(), value.content.remaining());
        sink.add(kVarbindEnd, nullptr, 0);
    }
    return true;
}

// A PDU: the method, then for all but the v1 trap the request id, two INTEGERs and the bindings.
bool pdu(Reader& r, AttrSink& sink) {
    ber::Element p;
    if (!ber::element(r, p)) return false;
    const char* method = methodName(p.tag);
    if (!method) return false;
    text(sink, kMethod, method);
    Reader c = p.content;
    ber::Element e;
    if (p.tag == 0xa4) {
        // enterprise, agent address, generic and specific trap, time stamp
        for (int i = 0; i < 5; ++i)
            if (!ber::element(c, e, 1)) return false;
    } else {
        int64_t id = 0;
        if (!ber::element(c, e, 1) || e.tag != 0x02 || !ber::integer(e.content, id)) return false;
        sink.u32(kRequestId, static_cast<uint32_t>(id));
        for (int i = 0; i < 2; ++i)
            if (!ber::element(c, e, 1) || e.tag != 0x02) return false;
    }
    ber::Element list;
    if (!ber::element(c, list, 1) || list.tag != 0x30) return false;
    return bindings(list.content, sink);
}

DissectStatus dissect(void*, const Packet& packet, AttrSink& sink) {
    Reader r = packet.reader();
    ber::Element message, e;
    int64_t version = -1;
    bool ok = ber::element(r, message) && message.tag == 0x30;
    Reader m = message.content;
    ok = ok && ber::element(m, e, 1) && e.tag == 0x02 && ber::integer(e.content, version);
    if (!ok) {
        sink.malformed();
        return DissectStatus::more;
    }
    sink.u32(kVersion, static_cast<uint32_t>(version));
    if (version == 3) {
        // header data, security parameters, then a scoped PDU (SEQUENCE) or its encryption
        ber::Element header, security, scoped;
        ok = ber::element(m, header, 1) && ber::element(m, security, 1) && ber::element(m, scoped, 1);
        if (ok && scoped.tag == 0x30) {
            Reader s = scoped.content;
            ok = ber::element(s, e, 2) && ber::element(s, e, 2) && pdu(s, sink);
        }
    } else {
        ok = ber::element(m, e, 1) && e.tag == 0x04;
        if (ok) {
            if (sink.wants(kCommunity)) sink.bytes(kCommunity, e.content.data(), e.content.remaining());
            ok = pdu(m, sink);
        }
    }
    if (!ok) sink.malformed();
    sink.end();
    return DissectStatus::more;
}

void init(void*) {}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "snmp",
            .transports = kUdp,
            .ports = {161, 162},
            .probe = probe,
            .init = init,
            .dissect = dissect};
}

}  // namespace dpi::snmp
