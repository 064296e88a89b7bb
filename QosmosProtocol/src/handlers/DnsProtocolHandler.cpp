#include <qosmos/DnsProtocolHandler.hpp>

#include <algorithm>
#include <cstring>

namespace qosmos::handlers {

namespace dns_handler_detail {

struct QueryTypeName {
    std::uint32_t type;
    const char* name;
};

constexpr QueryTypeName kQueryTypes[] = {
    {0, "unknown"}, {1, "A"},      {2, "NS"},      {3, "MD"},          {4, "MF"},       {5, "CNAME"},
    {6, "SOA"},     {7, "MB"},     {8, "MG"},      {9, "MR"},          {10, "NULL"},    {11, "WKS"},
    {12, "PTR"},    {13, "HINFO"}, {14, "MINFO"},  {15, "MX"},         {16, "TXT"},     {17, "RP"},
    {18, "AFSDB"},  {19, "X25"},   {20, "ISDN"},   {21, "RT"},         {22, "NSAP"},    {23, "NSAP-PTR"},
    {24, "SIG"},    {25, "KEY"},   {26, "PX"},     {27, "GPOS"},       {28, "AAAA"},    {29, "LOC"},
    {30, "NXT"},    {31, "EID"},   {32, "NIMLOC"}, {33, "SRV"},        {34, "ATMA"},    {35, "NAPTR"},
    {36, "KX"},     {37, "CERT"},  {38, "A6"},     {39, "DNAME"},      {40, "SINK"},    {41, "OPT"},
    {42, "APL"},    {43, "DS"},    {44, "SSHFP"},  {45, "IPSECKEY"},   {46, "RRSIG"},   {47, "NSEC"},
    {48, "DNSKEY"}, {49, "DHCID"}, {50, "NSEC3"},  {51, "NSEC3PARAM"}, {52, "TLSA"},    {55, "HIP"},
    {56, "NINFO"},  {57, "RKEY"},  {58, "TALINK"}, {59, "CDS"},        {60, "CDNSKEY"}, {61, "OPENPGPKEY"},
    {62, "CSYNC"},  {99, "SPF"},   {100, "UINFO"}, {101, "UID"},       {102, "GID"},    {103, "UNSPEC"},
    {104, "NID"},   {105, "L32"},  {106, "L64"},   {107, "LP"},        {108, "EUI48"},  {109, "EUI64"},
    {249, "TKEY"},  {250, "TSIG"}, {251, "IXFR"},  {252, "AXFR"},      {253, "MAILB"},  {254, "MAILA"},
    {255, "*"},     {256, "URI"},  {257, "CAA"},   {32768, "TA"},      {32769, "DLV"},
};
static_assert(sizeof kQueryTypes / sizeof kQueryTypes[0] == 83);

constexpr const char* kReplyCodes[] = {
    "NoError", "FormErr", "ServFail", "NXDomain",   "NotImp",     "Refused",    "YXDomain",   "YXRRSet",
    "NXRRSet", "NotAuth", "NotZone",  "Unassigned", "Unassigned", "Unassigned", "Unassigned", "Unassigned",
    "BADVERS", "BADKEY",  "BADTIME",  "BADMODE",    "BADNAME",    "BADALG",     "BADTRUNC"};
static_assert(sizeof kReplyCodes / sizeof kReplyCodes[0] == 23);

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, -15, "dns.pktdata"},      {0, 3, "dns.ancount"},
    {0, 5, "dns.arcount"},        {0, 9, "dns.host"},
    {0, 10, "dns.host-addr"},     {0, 11, "dns.host-addr"},
    {0, 14, "dns.host-type"},     {0, 7, "dns.message-type"},
    {0, 8, "dns.name"},           {0, 4, "dns.nscount"},
    {0, 2, "dns.qdcount"},        {0, 18, "dns.event"},
    {0, 581, "dns.query"},        {0, 584, "dns.query-type"},
    {0, 15, "dns.reply-code"},    {0, 16, "dns.response-time"},
    {0, 12, "dns.reverse-addr"},  {0, 13, "dns.reverse-addr"},
    {0, 6, "dns.transaction-id"}, {0, 17, "dns.ttl"},
    {0, 617, "dns.event"},        {0, 0, nullptr},
};

std::uint32_t u32Of(const QosmosAttrInfo* attr) {
    std::uint32_t v = 0;
    if (attr->value && attr->valueLen > 0)
        std::memcpy(&v, attr->value, std::min<std::size_t>(4, static_cast<std::size_t>(attr->valueLen)));
    return v;
}

std::uint16_t be16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) << 8 |
                                      static_cast<unsigned char>(p[1]));
}

}  // namespace dns_handler_detail

const char* DnsTermExtractor::getReplyCodeString(unsigned code) {
    return code < 23 ? dns_handler_detail::kReplyCodes[code] : "unknown";
}

std::string DnsTermExtractor::getQueryTypeString(std::uint32_t type) {
    using dns_handler_detail::kQueryTypes;
    auto it = std::lower_bound(std::begin(kQueryTypes), std::end(kQueryTypes), type,
                               [](const auto& e, std::uint32_t t) { return e.type < t; });
    if (it != std::end(kQueryTypes) && it->type == type) return it->name;
    return std::to_string(type);
}

bool DnsTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    using dns_handler_detail::u32Of;
    switch (attr->attrId) {
        case 7:
            m_message_type = static_cast<std::int32_t>(u32Of(attr));
            break;
        case 2:
        case 581:
            if (m_message_type != 0) return false;
            break;
        case 3:
        case 4:
        case 5:
            if (m_message_type == 0) return false;
            break;
        case 584: {
            if (m_message_type != 0) return false;
            TermRef term = termOf(attr);
            if (!term || !m_event) return false;
            m_event->setString(term, getQueryTypeString(u32Of(attr)));
            ++m_attr_count;
            return true;
        }
        case 15: {
            TermRef term = termOf(attr);
            if (!term || !m_event) return false;
            unsigned code = u32Of(attr);
            m_event->setString(term, getReplyCodeString(code));
            ++m_attr_count;
            m_event->insert(m_reply_code_id_term_ref.load(std::memory_order_relaxed), code);
            ++m_attr_count;
            return true;
        }
        case 16: {
            TermRef term = termOf(attr);
            if (!term || !m_event || !attr->value || attr->valueLen < 12) return false;
            std::int32_t seconds;
            std::uint32_t micros;
            std::memcpy(&seconds, attr->value, 4);
            std::memcpy(&micros, attr->value + 8, 4);
            m_event->insert(term,
                            static_cast<unsigned>(static_cast<std::uint32_t>(seconds) * 1000000u + micros));
            ++m_attr_count;
            return true;
        }
        default:
            break;
    }
    return IndexedTermExtractor::processEvent(attr, ctx);
}

bool DnsTermExtractor::decodeDNSResponseHeader(const char* msg, unsigned len, std::uint16_t& id,
                                               std::uint16_t& questions, std::uint16_t& answers) {
    using dns_handler_detail::be16;
    if (!msg || len < 12 || !(static_cast<unsigned char>(msg[2]) & 0x80)) return false;
    id = be16(msg);
    questions = be16(msg + 4);
    answers = be16(msg + 6);
    return true;
}

bool DnsTermExtractor::skipDNSName(const char* p, unsigned avail, unsigned& length) {
    if (avail < 3) return false;
    long remaining = avail;
    unsigned pos = 0;
    for (;;) {
        if (pos >= avail) return false;
        auto b = static_cast<unsigned char>(p[pos]);
        if (b == 0) {
            length = pos + 1;
            return true;
        }
        if ((b & 0xc0) == 0xc0) {
            remaining -= 1;
            if (remaining <= 2 || pos + 2 > avail) return false;
            length = pos + 2;
            return true;
        }
        if (b & 0xc0) return false;
        remaining -= b;
        if (remaining <= 2 || pos + 1 + b > avail) return false;
        pos += 1 + b;
    }
}

bool DnsTermExtractor::skipQuestionSection(const char* p, unsigned avail, std::uint16_t count,
                                           unsigned& total) {
    if (avail < 2) return false;
    if (count == 0) {
        total = 0;
        return true;
    }
    unsigned pos = 0;
    for (unsigned i = 0; i < count; ++i) {
        unsigned name = 0;
        if (!skipDNSName(p + pos, avail - pos, name)) return false;
        pos += name;
        if (avail - pos <= 4) return false;
        if (dns_handler_detail::be16(p + pos) != 16) return false;
        pos += 4;
    }
    total = pos;
    return true;
}

bool DnsTermExtractor::decodeAnswerSection(const char* p, unsigned avail, std::uint16_t count,
                                           const TermRef& term) {
    if (count == 0) return true;
    long left = avail;
    const char* at = p;
    for (unsigned i = 0; i < count; ++i) {
        unsigned name = 0;
        if (left <= 0 || !skipDNSName(at, static_cast<unsigned>(left), name)) return false;
        at += name;
        left -= name;
        if (left < 12) return false;
        std::uint16_t type = dns_handler_detail::be16(at);
        std::uint16_t rdlen = dns_handler_detail::be16(at + 8);
        if (left - 10 < rdlen) return false;
        if (type == 16) decodeStrings(at + 10, rdlen, term);
        at += 10 + rdlen;
        left -= 10 + rdlen;
        if (left <= 0) return true;
    }
    return true;
}

bool DnsTermExtractor::decodeStrings(const char* p, unsigned len, const TermRef& term) {
    unsigned pos = 0;
    while (pos < len) {
        auto n = static_cast<unsigned char>(p[pos++]);
        if (len - pos < n) return true;
        if (m_event) m_event->setString(term, p + pos, n);
        pos += n;
    }
    return true;
}

bool DnsTermExtractor::decodeDnsTxtValues(const char* msg, unsigned len, const std::uint16_t& questions,
                                          const std::uint16_t& answers, const TermRef& term) {
    unsigned total = 0;
    if (!skipQuestionSection(msg + 12, len - 12, questions, total)) return false;
    if (len == 12 + total) return false;
    return decodeAnswerSection(msg + 12 + total, len - 12 - total, answers, term);
}

const _TERM_ATTR_TUPLE* DnsProtocolHandler::getAttributeMappingTable() { return dns_handler_detail::kTerms; }

void DnsProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(32, getAttributeMappingTable(), vocabulary);
    DnsTermExtractor::m_reply_code_id_term_ref = findTerm(vocabulary, "dns.reply-code-id");
    DnsTermExtractor::m_reply_txt_vals_term_ref = findTerm(vocabulary, "dns.txt-values");
}

std::string DnsProtocolHandler::extractIndex(const QosmosAttrInfo* attr) const {
    std::uint16_t id = 0;
    if (attr->value && attr->valueLen >= 2) std::memcpy(&id, attr->value, 2);
    return id == 0 ? std::string() : getAttrValueAsString(*attr);
}

bool DnsProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                            const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    if (attr->attrId != -15) return Family::processQosmosEvent(events, ctx, flowTerms, attr);
    m_counters.attributes.fetch_add(1, std::memory_order_relaxed);
    std::uint16_t id = 0, questions = 0, answers = 0;
    const auto len = attr->valueLen > 0 ? static_cast<unsigned>(attr->valueLen) : 0u;
    if (!DnsTermExtractor::decodeDNSResponseHeader(attr->value, len, id, questions, answers)) return false;
    const std::string key = std::to_string(id);
    ExtractorPtr target;
    for (auto& e : m_extractors)
        if (e.second->m_index == key) {
            target = e.second;
            break;
        }
    if (!target) {
        auto it = m_finished_extractors.find(key);
        if (it == m_finished_extractors.end()) return false;
        target = it->second;
    }
    TermRef term = DnsTermExtractor::m_reply_txt_vals_term_ref.load(std::memory_order_relaxed);
    return target->decodeDnsTxtValues(attr->value, len, questions, answers, term);
}

}  // namespace qosmos::handlers
