#include <qosmos/DnsProtocolHandler.hpp>

#include <dpi/ids/dns.hpp>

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
    {0, -16, "dns.txt-values"},   {0, 3, "dns.ancount"},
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
            if (kept(term)) m_event->setString(term, getQueryTypeString(u32Of(attr)));
            ++m_attr_count;
            return true;
        }
        case 15: {
            TermRef term = termOf(attr);
            if (!term || !m_event) return false;
            unsigned code = u32Of(attr);
            if (kept(term)) m_event->setString(term, getReplyCodeString(code));
            ++m_attr_count;
            const TermRef id = m_reply_code_id_term_ref.load(std::memory_order_relaxed);
            if (kept(id)) m_event->insert(id, code);
            ++m_attr_count;
            return true;
        }
        case 16:
            return insertSpanMicros(attr);
        default:
            break;
    }
    return IndexedTermExtractor::processEvent(attr, ctx);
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
    if (id == 0) return std::string();
    // The engine's text of a 16-bit id is its decimal digits: made here, without the engine's
    // catalogue look-up and buffer for every message.
    if (attr->protoId == dpi::ids::dns::kProtocol && attr->attrId == dpi::ids::dns::kTransactionId &&
        attr->dataType == QMDPI_DT_UINT16)
        return std::to_string(id);
    return getAttrValueAsString(*attr);
}

bool DnsProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                            const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    return Family::processQosmosEvent(events, ctx, flowTerms, attr);
}

}  // namespace qosmos::handlers
