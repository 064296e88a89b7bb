// LDAP: an LDAPMessage is a SEQUENCE of the message id (INTEGER), an operation, which is an
// APPLICATION tag of 0 to 25 (constructed, but for unbind, delete and abandon), and optional
// controls. Over TCP the messages are cut by the shared length-prefixed framer (the outer
// SEQUENCE always has a definite length), several per segment or split over segments; over UDP
// (connectionless LDAP) a datagram is one message. Everything inside is read through the shared
// BER reader, definite and indefinite forms alike, to its nesting bound.
//
// Attribute order per message (see <dpi/ids/ldap.hpp>): the message id and type, then the
// operation's elements in wire order with the few message fields the handler's term table names
// beside them, then the end-of-message mark. Elements are named after the protocol's own ASN.1
// components; the items of a list are named by their position ("0", "1", ...), the attributes of
// an entry by their type. A simple bind's password is reported only as its own attribute, which
// is registered only while a stream asks for it; SASL credentials are never reported.
#include "ber.hpp"

#include <dpi/ids/ldap.hpp>
#include <dpi/protocol.hpp>
#include <dpi/stream.hpp>

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

namespace dpi::ldap {

using namespace ids::ldap;

namespace {

constexpr uint32_t kMaxMessage = 256 * 1024;  // larger messages are skipped, counted
constexpr unsigned kMaxElements = 2048;       // elements reported per message
constexpr size_t kMaxHexValue = 256;          // bytes of a binary value reported (as hex)
constexpr char kStartTls[] = "1.3.6.1.4.1.1466.20037";

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    uint8_t tag = 0;
    uint32_t length = 0;
    if (r.peek() >= 0 && r.peek() != 0x30) return ProbeVerdict::no;
    if (!ber::header(r, tag, length)) return r.needed() ? ProbeVerdict::more : ProbeVerdict::no;
    if (length < 5 || (!p.tcp && length > r.remaining())) return ProbeVerdict::no;
    uint32_t idLength = 0;
    if (!ber::header(r, tag, idLength)) return r.needed() ? ProbeVerdict::more : ProbeVerdict::no;
    if (tag != 0x02 || idLength == 0 || idLength > 4 || !r.skip(idLength))
        return r.needed() ? ProbeVerdict::more : ProbeVerdict::no;
    uint8_t op = r.u8();
    if (!r.ok()) return ProbeVerdict::more;
    unsigned number = op & 0x1f;
    bool primitive = number == 2 || number == 10 || number == 16;
    if ((op & 0xc0) != 0x40 || number > 25) return ProbeVerdict::no;
    return ((op & 0x20) != 0) != primitive ? ProbeVerdict::yes : ProbeVerdict::no;
}

size_t messageSize(Reader& header) {
    if (header.peek() != 0x30) return 0;
    return ber::definiteSize(header);
}

// The smallest message (an unbind) has 7 bytes; the longest header 6.
constexpr Framing kFraming{6, messageSize};

struct LdapState {
    LengthPrefixed stream[2] = {{kFraming, kMaxMessage}, {kFraming, kMaxMessage}};  // client, server
    int64_t startTlsId = -1;  // message id of a StartTLS request waiting for its answer
    bool tls = false;         // StartTLS succeeded: what follows is TLS
};

void init(void* state) { new (state) LdapState; }
void release(void* state) { static_cast<LdapState*>(state)->~LdapState(); }

bool validUtf8(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
        uint8_t b = p[i];
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (!len || i + len > n || (len == 2 && b < 0xc2)) return false;
        uint32_t c = len == 1 ? b : b & (0x7f >> len);
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            c = c << 6 | (p[i + k] & 0x3f);
        }
        if ((len == 3 && (c < 0x800 || (c >= 0xd800 && c <= 0xdfff))) ||
            (len == 4 && (c < 0x10000 || c > 0x10ffff)))
            return false;
        i += len;
    }
    return true;
}

enum class Kind : uint8_t {
    text,        // a string, or hex when it is not UTF-8
    number,      // INTEGER, ENUMERATED, BOOLEAN
    result,      // LDAPResult's components (and those of the responses that extend it)
    bind,        // BindRequest
    sasl,        // SaslCredentials
    password,    // a simple bind's password
    secret,      // SASL credentials: never reported
    search,      // SearchRequest
    filter,      // a Filter CHOICE, inside an element of its own
    filters,     // SET OF Filter (and, or)
    ava,         // AttributeValueAssertion
    substrings,  // SubstringFilter
    pieces,      // its SEQUENCE OF CHOICE { initial, any, final }, named by position
    matching,    // MatchingRuleAssertion
    entry,       // SearchResultEntry
    attributes,  // (Partial)AttributeList: items named by their type
    attribute,   // one PartialAttribute named by its type
    values,      // SET OF value, named by position
    strings,     // SEQUENCE OF string, named by position (attribute selection, referrals)
    modify,      // ModifyRequest
    changes,     // SEQUENCE OF change, named by position
    change,      // operation and modification
    add,         // AddRequest
    moddn,       // ModifyDNRequest
    compare,     // CompareRequest
    extended,    // ExtendedRequest
    intermediate,
    controls,  // SEQUENCE OF Control, named by position
    control,
    any,  // not known: walked as it is
};

struct Field {
    uint8_t tag;  // 0: any tag
    const char* name;
    Kind kind;
};

constexpr Field kResult[] = {{0x0a, "resultCode", Kind::number},      {0x04, "matchedDN", Kind::text},
                             {0x04, "diagnosticMessage", Kind::text}, {0xa3, "referral", Kind::strings},
                             {0x87, "serverSaslCreds", Kind::text},   {0x8a, "responseName", Kind::text},
                             {0x8b, "responseValue", Kind::text}};
constexpr Field kBind[] = {{0x02, "version", Kind::number},
                           {0x04, "name", Kind::text},
                           {0x80, "simple", Kind::password},
                           {0xa3, "sasl", Kind::sasl}};
constexpr Field kSasl[] = {{0x04, "mechanism", Kind::text}, {0x04, "credentials", Kind::secret}};
constexpr Field kSearch[] = {{0x04, "baseObject", Kind::text},     {0x0a, "scope", Kind::number},
                             {0x0a, "derefAliases", Kind::number}, {0x02, "sizeLimit", Kind::number},
                             {0x02, "timeLimit", Kind::number},    {0x01, "typesOnly", Kind::number},
                             {0, "filter", Kind::filter},          {0x30, "attributes", Kind::strings}};
constexpr Field kAva[] = {{0x04, "attributeDesc", Kind::text}, {0x04, "assertionValue", Kind::text}};
constexpr Field kSubstrings[] = {{0x04, "type", Kind::text}, {0x30, "substrings", Kind::pieces}};
constexpr Field kMatching[] = {{0x81, "matchingRule", Kind::text},
                               {0x82, "type", Kind::text},
                               {0x83, "matchValue", Kind::text},
                               {0x84, "dnAttributes", Kind::number}};
constexpr Field kEntry[] = {{0x04, "objectName", Kind::text}, {0x30, "attributes", Kind::attributes}};
constexpr Field kModify[] = {{0x04, "object", Kind::text}, {0x30, "changes", Kind::changes}};
constexpr Field kChange[] = {{0x0a, "operation", Kind::number}, {0x30, "modification", Kind::attribute}};
constexpr Field kAdd[] = {{0x04, "entry", Kind::text}, {0x30, "attributes", Kind::attributes}};
constexpr Field kModDn[] = {{0x04, "entry", Kind::text},
                            {0x04, "newrdn", Kind::text},
                            {0x01, "deleteoldrdn", Kind::number},
                            {0x80, "newSuperior", Kind::text}};
constexpr Field kCompare[] = {{0x04, "entry", Kind::text}, {0x30, "ava", Kind::ava}};
constexpr Field kExtended[] = {{0x80, "requestName", Kind::text}, {0x81, "requestValue", Kind::text}};
constexpr Field kIntermediate[] = {{0x80, "responseName", Kind::text}, {0x81, "responseValue", Kind::text}};
constexpr Field kControl[] = {{0x04, "controlType", Kind::text},
                              {0x01, "criticality", Kind::number},
                              {0x04, "controlValue", Kind::text}};

struct Op {
    const char* name;
    Kind kind;
};

// By APPLICATION tag number.
constexpr Op kOps[26] = {
    {"bindRequest", Kind::bind},
    {"bindResponse", Kind::result},
    {"unbindRequest", Kind::text},
    {"searchRequest", Kind::search},
    {"searchResEntry", Kind::entry},
    {"searchResDone", Kind::result},
    {"modifyRequest", Kind::modify},
    {"modifyResponse", Kind::result},
    {"addRequest", Kind::add},
    {"addResponse", Kind::result},
    {"delRequest", Kind::text},
    {"delResponse", Kind::result},
    {"modDNRequest", Kind::moddn},
    {"modDNResponse", Kind::result},
    {"compareRequest", Kind::compare},
    {"compareResponse", Kind::result},
    {"abandonRequest", Kind::number},
    {nullptr, Kind::any},
    {nullptr, Kind::any},
    {"searchResRef", Kind::strings},
    {nullptr, Kind::any},
    {nullptr, Kind::any},
    {nullptr, Kind::any},
    {"extendedReq", Kind::extended},
    {"extendedResp", Kind::result},
    {"intermediateResponse", Kind::intermediate},
};

const char* filterName(uint8_t tag) {
    static const char* const names[] = {
        "and",         "or",      "not",         "equalityMatch",  "substrings", "greaterOrEqual",
        "lessOrEqual", "present", "approxMatch", "extensibleMatch"};
    unsigned n = tag & 0x1f;
    return (tag & 0xc0) == 0x80 && n < 10 ? names[n] : nullptr;
}

const char* universalType(uint8_t tag) {
    switch (tag) {
        case 0x01:
            return "BOOLEAN";
        case 0x02:
            return "INTEGER";
        case 0x04:
            return "OCTET STRING";
        case 0x05:
            return "NULL";
        case 0x0a:
            return "ENUMERATED";
        default:
            return nullptr;
    }
}

// One message's walk: elements out through the sink, within the element budget and the depth
// bound; the message fields the term table names are picked up on the way.
class Walk {
public:
    explicit Walk(AttrSink& sink) : m_sink(sink), m_elements(sink.wants(kElementName)) {}

    bool cut() const { return m_cut; }
    std::string_view requestName() const { return m_requestName; }
    int64_t resultCode() const { return m_resultCode; }

    bool op(unsigned number, const ber::Element& e) {
        const Op& o = kOps[number];
        return value(o.name ? std::string_view(o.name) : std::string_view("unknown"), o.kind, e, 1);
    }

    bool controls(const ber::Element& e) { return value("controls", Kind::controls, e, 1); }

private:
    // One element named `name` at `level`, read as `kind`.
    bool value(std::string_view name, Kind kind, const ber::Element& e, unsigned level) {
        if (level > static_cast<unsigned>(ber::kMaxDepth)) return false;
        switch (kind) {
            case Kind::text:
                text(name, e.content, e.tag, level);
                return true;
            case Kind::number:
                number(name, e.content, e.tag, level);
                return true;
            case Kind::password:
                if (m_sink.wants(kPassword)) m_sink.bytes(kPassword, e.content.data(), e.content.remaining());
                leaf(name, level, "OCTET STRING", nullptr, 0, false);
                return true;
            case Kind::secret:
                leaf(name, level, "OCTET STRING", nullptr, 0, false);
                return true;
            case Kind::any:
                if (!e.constructed) {
                    text(name, e.content, e.tag, level);
                    return true;
                }
                return list(name, kind, e, level);
            case Kind::filter:
                // The CHOICE inside an element of its own, keyed by the alternative's name.
                wrapper(name, level);
                return filter(e, level + 1);
            case Kind::filters:
            case Kind::values:
            case Kind::strings:
            case Kind::changes:
            case Kind::controls:
            case Kind::attributes:
            case Kind::pieces:
                return list(name, kind, e, level);
            case Kind::attribute:
                // A lone PartialAttribute: one element, named by its type, holding the values.
                if (!open(name, e, level)) return true;
                return attribute(e, level + 1);
            default:
                break;
        }
        const Field* fields = nullptr;
        size_t count = 0;
        switch (kind) {
#define MF_LDAP_FIELDS(k, table)  \
    case Kind::k:                 \
        fields = table;           \
        count = std::size(table); \
        break;
            MF_LDAP_FIELDS(result, kResult)
            MF_LDAP_FIELDS(bind, kBind)
            MF_LDAP_FIELDS(sasl, kSasl)
            MF_LDAP_FIELDS(search, kSearch)
            MF_LDAP_FIELDS(ava, kAva)
            MF_LDAP_FIELDS(substrings, kSubstrings)
            MF_LDAP_FIELDS(matching, kMatching)
            MF_LDAP_FIELDS(entry, kEntry)
            MF_LDAP_FIELDS(modify, kModify)
            MF_LDAP_FIELDS(change, kChange)
            MF_LDAP_FIELDS(add, kAdd)
            MF_LDAP_FIELDS(moddn, kModDn)
            MF_LDAP_FIELDS(compare, kCompare)
            MF_LDAP_FIELDS(extended, kExtended)
            MF_LDAP_FIELDS(intermediate, kIntermediate)
            MF_LDAP_FIELDS(control, kControl)
#undef MF_LDAP_FIELDS
            default:
                break;
        }
        if (!e.constructed) {
            text(name, e.content, e.tag, level);
            return true;
        }
        if (!open(name, e, level)) return true;
        return sequence(e.content, fields, count, kind, level + 1);
    }

    // The components of a SEQUENCE, matched to the fields in order (optional ones may be absent).
    bool sequence(Reader c, const Field* fields, size_t count, Kind kind, unsigned level) {
        size_t next = 0;
        while (c.remaining()) {
            ber::Element e;
            if (!ber::element(c, e, static_cast<int>(level))) return false;
            const Field* f = nullptr;
            for (size_t i = next; i < count && !f; ++i)
                if (fields[i].tag == 0 || fields[i].tag == e.tag) {
                    f = &fields[i];
                    next = i + 1;
                }
            if (!f) {
                if (!unknown(e, level)) return false;
                continue;
            }
            note(kind, *f, e);
            if (!value(f->name, f->kind, e, level)) return false;
        }
        return true;
    }

    // SEQUENCE OF / SET OF: items named by position, or entry attributes by their type.
    bool list(std::string_view name, Kind kind, const ber::Element& e, unsigned level) {
        if (!open(name, e, level)) return true;
        Reader c = e.content;
        for (unsigned i = 0; c.remaining(); ++i) {
            ber::Element item;
            if (!ber::element(c, item, static_cast<int>(level + 1))) return false;
            char index[12];
            std::snprintf(index, sizeof index, "%u", i);
            bool ok = true;
            switch (kind) {
                case Kind::filters:
                    wrapper(index, level + 1);
                    ok = filter(item, level + 2);
                    break;
                case Kind::attributes:
                    ok = attribute(item, level + 1);
                    break;
                case Kind::changes:
                    ok = value(index, Kind::change, item, level + 1);
                    break;
                case Kind::controls:
                    ok = value(index, Kind::control, item, level + 1);
                    break;
                case Kind::any:
                    ok = value(index, Kind::any, item, level + 1);
                    break;
                case Kind::pieces: {
                    // "any" may come many times: each piece in an element of its own.
                    static const char* const names[] = {"initial", "any", "final"};
                    wrapper(index, level + 1);
                    if (item.tag >= 0x80 && item.tag <= 0x82)
                        text(names[item.tag - 0x80], item.content, 0x04, level + 2);
                    else
                        ok = unknown(item, level + 2);
                    break;
                }
                default:  // values, strings
                    text(index, item.content, item.tag, level + 1);
                    break;
            }
            if (!ok) return false;
        }
        return true;
    }

    // A Filter CHOICE: one element named by its alternative.
    bool filter(const ber::Element& e, unsigned level) {
        if (level > static_cast<unsigned>(ber::kMaxDepth)) return false;
        const char* name = filterName(e.tag);
        if (!name) return unknown(e, level);
        switch (e.tag & 0x1f) {
            case 0:
            case 1:
                return value(name, Kind::filters, e, level);
            case 2: {
                if (!open(name, e, level)) return true;
                Reader c = e.content;
                ber::Element inner;
                if (!ber::element(c, inner, static_cast<int>(level + 1))) return false;
                return filter(inner, level + 1);
            }
            case 3:
                if (!m_assertion && e.constructed) equality(e.content);
                return value(name, Kind::ava, e, level);
            case 4:
                return value(name, Kind::substrings, e, level);
            case 7:
                text(name, e.content, 0x04, level);
                return true;
            case 9:
                return value(name, Kind::matching, e, level);
            default:
                return value(name, Kind::ava, e, level);
        }
    }

    // A search filter's first equality match gives the assertion terms.
    void equality(Reader c) {
        ber::Element desc, assertion;
        if (ber::element(c, desc, 1) && ber::element(c, assertion, 1)) reportAssertion(desc, assertion);
    }

    void reportAssertion(const ber::Element& desc, const ber::Element& assertion) {
        m_assertion = true;
        m_sink.bytes(kAttributeDescription, desc.content.data(), desc.content.remaining());
        m_sink.bytes(kAssertionValue, assertion.content.data(), assertion.content.remaining());
    }

    // A PartialAttribute { type, vals SET OF value }: an element named by the type, its values inside.
    bool attribute(const ber::Element& item, unsigned level) {
        if (item.tag != 0x30) return unknown(item, level);
        Reader c = item.content;
        ber::Element type, vals;
        if (!ber::element(c, type, static_cast<int>(level)) || type.tag != 0x04) return false;
        std::string_view name(reinterpret_cast<const char*>(type.content.data()), type.content.remaining());
        if (!c.remaining()) {
            leaf(name, level, nullptr, "", 0, true);
            return true;
        }
        if (!ber::element(c, vals, static_cast<int>(level)) || !vals.constructed) return false;
        if (m_entry && !m_hostname && name.size() == 11 && strncasecmp(name.data(), "dnsHostName", 11) == 0) {
            Reader v = vals.content;
            ber::Element first;
            if (ber::element(v, first, static_cast<int>(level + 1))) {
                m_hostname = true;
                m_sink.bytes(kHostname, first.content.data(), first.content.remaining());
            }
        }
        return list(name, Kind::values, vals, level);
    }

    // Whatever the fields do not name: "tag" and its number, walked as it is.
    bool unknown(const ber::Element& e, unsigned level) {
        char name[12];
        std::snprintf(name, sizeof name, "tag%u", e.tag);
        return value(name, Kind::any, e, level);
    }

    // Side effects of a field: the bind's kind, a compare's assertion, the StartTLS name, the
    // result code, whether this is a search entry.
    void note(Kind kind, const Field& f, const ber::Element& e) {
        if (kind == Kind::bind && f.kind == Kind::sasl) m_sink.add(kContainsSasl, &kYes, 1);
        if (kind == Kind::bind && f.kind == Kind::password) m_sink.add(kContainsSasl, &kNo, 1);
        if (kind == Kind::compare && f.kind == Kind::ava && !m_assertion && e.constructed) {
            Reader c = e.content;
            ber::Element desc, assertion;
            if (ber::element(c, desc, 2) && ber::element(c, assertion, 2)) reportAssertion(desc, assertion);
        }
        if (kind == Kind::extended && f.tag == 0x80)
            m_requestName =
                std::string_view(reinterpret_cast<const char*>(e.content.data()), e.content.remaining());
        if (kind == Kind::result && f.kind == Kind::number) {
            int64_t v = 0;
            if (ber::integer(e.content, v)) m_resultCode = v;
        }
        if (kind == Kind::entry) m_entry = true;
    }

    // Opens a constructed element: true when its children are to be walked. An empty one is
    // reported with the empty value, so that nothing stays open for it.
    bool open(std::string_view name, const ber::Element& e, unsigned level) {
        if (!e.constructed || !e.content.remaining()) {
            leaf(name, level, nullptr, "", 0, true);
            return false;
        }
        wrapper(name, level);
        return true;
    }

    void wrapper(std::string_view name, unsigned level) { leaf(name, level, "SEQUENCE", nullptr, 0, false); }

    void text(std::string_view name, Reader content, uint8_t tag, unsigned level) {
        const uint8_t* p = content.data();
        size_t n = content.remaining();
        const char* type = universalType(tag);
        if (!type) type = "OCTET STRING";
        if (validUtf8(p, n)) {
            leaf(name, level, type, p, n, true);
            return;
        }
        char hex[2 * kMaxHexValue];
        size_t shown = n < kMaxHexValue ? n : kMaxHexValue;
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < shown; ++i) {
            hex[2 * i] = digits[p[i] >> 4];
            hex[2 * i + 1] = digits[p[i] & 15];
        }
        leaf(name, level, type, hex, 2 * shown, true);
    }

    void number(std::string_view name, Reader content, uint8_t tag, unsigned level) {
        const char* type = universalType(tag);
        if (!type) type = "INTEGER";
        int64_t v = 0;
        if (tag == 0x01 && content.remaining() == 1) v = content.peek() ? 1 : 0;
        bool ok = tag == 0x01 ? content.remaining() == 1 : ber::integer(content, v);
        if (ok && v >= INT32_MIN && v <= INT32_MAX) {
            leaf(name, level, type, nullptr, 0, false, static_cast<int32_t>(v), true);
            return;
        }
        if (ok) {
            char digits[24];
            int len = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(v));
            leaf(name, level, type, digits, static_cast<size_t>(len), true);
            return;
        }
        text(name, content, 0x04, level);
    }

    // One element's attributes: name, value or number, type, level, end.
    void leaf(std::string_view name, unsigned level, const char* type, const void* value, size_t size,
              bool hasValue, int32_t number = 0, bool hasNumber = false) {
        if (!m_elements) return;
        if (m_budget == 0) {
            m_cut = true;
            return;
        }
        --m_budget;
        m_sink.bytes(kElementName, name.data(), name.size());
        if (hasValue) m_sink.bytes(kElementValue, value ? value : "", size);
        if (type) m_sink.bytes(kElementType, type, std::strlen(type));
        m_sink.u32(kElementLevel, level);
        if (hasNumber) m_sink.u32(kElementNumber, static_cast<uint32_t>(number));
        m_sink.add(kElementEnd, nullptr, 0);
    }

    static constexpr uint8_t kYes = 1, kNo = 0;

    AttrSink& m_sink;
    bool m_elements;
    unsigned m_budget = kMaxElements;
    bool m_cut = false;
    bool m_assertion = false;
    bool m_hostname = false;
    bool m_entry = false;
    std::string_view m_requestName;
    int64_t m_resultCode = -1;
};

// One LDAPMessage; false when it does not follow the protocol (reported as far as it was read,
// counted, and closed all the same).
void dissectMessage(const uint8_t* msg, size_t size, LdapState& s, bool fromClient, AttrSink& sink) {
    Reader r(msg, size);
    ber::Element message, id, op;
    int64_t messageId = -1;
    bool ok = ber::element(r, message) && message.tag == 0x30;
    Reader m = message.content;
    ok = ok && ber::element(m, id, 1) && id.tag == 0x02 && ber::integer(id.content, messageId) &&
         messageId >= 0 && messageId <= INT32_MAX;
    ok = ok && ber::element(m, op, 1) && (op.tag & 0xc0) == 0x40 && (op.tag & 0x1f) <= 25;
    if (ok) {
        sink.u32(kMessageId, static_cast<uint32_t>(messageId));
        unsigned number = op.tag & 0x1f;
        sink.u32(kMessageType, number);
        Walk walk(sink);
        ok = walk.op(number, op);
        ber::Element controls;
        while (ok && m.remaining()) {
            ok = ber::element(m, controls, 1);
            if (ok && controls.tag == 0xa0) ok = walk.controls(controls);
        }
        if (walk.cut()) sink.malformed();
        if (number == 23 && fromClient && walk.requestName() == kStartTls) s.startTlsId = messageId;
        if (number == 24 && !fromClient && messageId == s.startTlsId) {
            s.tls = walk.resultCode() == 0;
            s.startTlsId = -1;
        }
    }
    if (!ok) sink.malformed();
    sink.end();
}

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<LdapState*>(state);
    if (s.tls) return DissectStatus::done;
    if (!p.tcp) {
        // A datagram holds whole messages (a search's entries and its result travel together).
        for (size_t at = 0; at < p.size;) {
            Reader r(p.data + at, p.size - at);
            size_t total = messageSize(r);
            if (!total || total > p.size - at) {
                sink.malformed();
                break;
            }
            dissectMessage(p.data + at, total, s, p.fromClient, sink);
            at += total;
        }
        return DissectStatus::more;
    }
    FeedStatus fed =
        s.stream[p.fromClient ? 0 : 1].feed(p.data, p.size, sink, [&](const uint8_t* m, size_t n) {
            if (!s.tls) dissectMessage(m, n, s, p.fromClient, sink);
        });
    if (fed == FeedStatus::bad) {
        sink.malformed();
        return DissectStatus::giveUp;
    }
    return s.tls ? DissectStatus::done : DissectStatus::more;
}

// The framing has no mark to find the next message by after a hole: that direction is no longer
// read, and the flow is given up once neither is.
DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<LdapState*>(state);
    s.stream[fromClient ? 0 : 1].gap(sink);
    return s.stream[0].lost() && s.stream[1].lost() ? DissectStatus::giveUp : DissectStatus::more;
}

// A message the flow's end cut short is counted.
void finish(void* state, AttrSink& sink) {
    for (const auto& direction : static_cast<LdapState*>(state)->stream)
        if (direction.pending()) sink.malformed();
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "ldap",
            .transports = kTcp | kUdp,
            .ports = {389, 3268},
            .probe = probe,
            .stateSize = sizeof(LdapState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::ldap
