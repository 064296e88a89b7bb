#include <qosmos/DHCPProtocolHandler.hpp>

#include <dpi/ids/dhcp.hpp>

#include <cstdio>
#include <string>

namespace qosmos::handlers {

namespace dhcp_handler_detail {

namespace ids = dpi::ids::dhcp;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, ids::kTransactionId, "dhcp.transaction-id"},
    {0, ids::kMessageType, "dhcp.message-type"},
    {0, ids::kFilename, "dhcp.filename"},
    {0, ids::kClientMac, "dhcp.client-mac"},
    {0, ids::kCurrentClientIp, "dhcp.current-client-ip"},
    {0, ids::kDnsIp, "dhcp.dns-ip"},
    {0, ids::kRelayIp, "dhcp.relay-ip"},
    {0, ids::kLeaseTime, "dhcp.lease-time"},
    {0, ids::kServerIp, "dhcp.server-ip"},
    {0, ids::kServerName, "dhcp.server-name"},
    {0, ids::kNewClientSubnet, "dhcp.new-client-subnet"},
    {0, ids::kNewClientIp, "dhcp.new-client-ip"},
    {0, ids::kGatewayIp, "dhcp.gateway-ip"},
    {0, ids::kOptionType, "dhcp.option-type"},
    {0, ids::kOptionValue, "dhcp.option-value"},
    {0, ids::kHostName, "dhcp.host-name"},
    {0, ids::kDomainName, "dhcp.domain-name"},
    {0, ids::kClientFqdn, "dhcp.client-fqdn"},
    {0, ids::kRemoteIdType, "dhcp.remote-id-type"},
    {0, ids::kRemoteIdSubtype, "dhcp.remote-id-subtype"},
    {0, ids::kRemoteId, "dhcp.remote-id"},
    {0, ids::kCircuitId, "dhcp.circuit-id"},
    {0, 617, "dhcp.event"},
    {0, ids::kEvent23, "dhcp.event"},
    {0, 0, nullptr},
};

enum class Decoding { addresses, string, staticRoutes, clientId, sipServers, none };

struct Option {
    std::uint8_t code;
    const char* term;
    Decoding decoding;
};

constexpr Option kOptions[] = {
    {3, "dhcp.gateway-ip", Decoding::addresses},        {4, "dhcp.time-server", Decoding::addresses},
    {5, "dhcp.name-server", Decoding::addresses},       {6, "dhcp.dns-ip", Decoding::addresses},
    {7, "dhcp.log-server", Decoding::addresses},        {8, "dhcp.quotes-server", Decoding::addresses},
    {9, "dhcp.printer-server", Decoding::addresses},    {10, "dhcp.impress-server", Decoding::addresses},
    {11, "dhcp.rlp-server", Decoding::addresses},       {12, "dhcp.host-name", Decoding::none},
    {15, "dhcp.domain-name", Decoding::string},         {16, "dhcp.swap-server", Decoding::addresses},
    {33, "dhcp.static-route", Decoding::staticRoutes},  {41, "dhcp.nis-server", Decoding::addresses},
    {42, "dhcp.ntp-server", Decoding::addresses},       {44, "dhcp.netbios-server", Decoding::addresses},
    {48, "dhcp.xwin-font-server", Decoding::addresses}, {50, "dhcp.requested-ip", Decoding::addresses},
    {56, "dhcp.error-msg", Decoding::string},           {61, "dhcp.client-id", Decoding::clientId},
    {65, "dhcp.nisv3-server", Decoding::addresses},     {66, "dhcp.tftp-server", Decoding::string},
    {69, "dhcp.smtp-server", Decoding::addresses},      {70, "dhcp.pop3-server", Decoding::addresses},
    {71, "dhcp.nntp-server", Decoding::addresses},      {72, "dhcp.www-server", Decoding::addresses},
    {73, "dhcp.finger-server", Decoding::addresses},    {74, "dhcp.irc-server", Decoding::addresses},
    {120, "dhcp.sip-server", Decoding::sipServers},
};

Decoding decodingOf(std::uint8_t code) {
    for (const auto& o : kOptions)
        if (o.code == code) return o.decoding;
    return Decoding::none;
}

std::string dottedQuad(const char* p) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned char>(p[0]),
                  static_cast<unsigned char>(p[1]), static_cast<unsigned char>(p[2]),
                  static_cast<unsigned char>(p[3]));
    return text;
}

}  // namespace dhcp_handler_detail

bool DHCPTermExtractor::decodeServer(std::uint8_t code, const char* data, unsigned len) {
    auto it = m_dhcp_option_names.find(code);
    if (len % 4 != 0 || !m_event || it == m_dhcp_option_names.end()) return false;
    const TermRef term = it->second;
    for (unsigned i = 0; i < len; i += 4) m_event->setString(term, dhcp_handler_detail::dottedQuad(data + i));
    return true;
}

bool DHCPTermExtractor::decodeStaticRouteOption(std::uint8_t code, const char* data, unsigned len) {
    auto it = m_dhcp_option_names.find(code);
    if (len % 8 != 0 || !m_event || it == m_dhcp_option_names.end()) return false;
    const TermRef term = it->second;
    for (unsigned i = 0; i < len; i += 8)
        m_event->setString(term, dhcp_handler_detail::dottedQuad(data + i) + ":" +
                                     dhcp_handler_detail::dottedQuad(data + i + 4));
    return true;
}

bool DHCPTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    using dhcp_handler_detail::Decoding;
    namespace ids = dpi::ids::dhcp;
    if (attr->attrId == ids::kOptionType) {
        // A code without its byte leaves no option open: its data would be read by the wrong code.
        m_current_option = attr->value && attr->valueLen > 0 ? static_cast<std::uint8_t>(attr->value[0]) : 0;
        return true;
    }
    if (attr->attrId != ids::kOptionValue) {
        m_current_option = 0;
        return TermExtractor::processEvent(attr, ctx);
    }
    if (!attr->value || attr->valueLen <= 0 || !m_event) return false;
    auto it = m_dhcp_option_names.find(m_current_option);
    if (it == m_dhcp_option_names.end()) return false;
    const char* data = attr->value;
    const auto len = static_cast<unsigned>(attr->valueLen);
    const std::uint8_t code = m_current_option;
    switch (dhcp_handler_detail::decodingOf(code)) {
        case Decoding::addresses:
            return decodeServer(code, data, len);
        case Decoding::string:
            m_event->setString(it->second, data, len);
            return true;
        case Decoding::staticRoutes:
            return decodeStaticRouteOption(code, data, len);
        case Decoding::clientId: {
            const auto type = static_cast<unsigned char>(data[0]);
            if (type == 1 && len - 1 > 5) {
                char mac[18];
                std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x",
                              static_cast<unsigned char>(data[1]), static_cast<unsigned char>(data[2]),
                              static_cast<unsigned char>(data[3]), static_cast<unsigned char>(data[4]),
                              static_cast<unsigned char>(data[5]), static_cast<unsigned char>(data[6]));
                m_event->setString(it->second, mac);
            } else {
                m_event->setString(it->second, data + 1, len - 1);
            }
            return true;
        }
        case Decoding::sipServers:
            if (len > 1 && data[0] == 1) return decodeServer(code, data + 1, len - 1);
            return false;
        case Decoding::none:
            return false;
    }
    return false;
}

bool DHCPProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                             const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    // One direction for every attribute: the client's and the server's messages of a transaction
    // share the one open extractor.
    attr->direction = 1;
    ctx.dpiDirection = 1;
    return HierarchicalProtocolHandler::processQosmosEvent(events, ctx, flowTerms, attr);
}

const _TERM_ATTR_TUPLE* DHCPProtocolHandler::getAttributeMappingTable() {
    return dhcp_handler_detail::kTerms;
}

void DHCPProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(29, getAttributeMappingTable(), vocabulary);
    // The first vocabulary that knows a code's term fixes it; codes without a term are skipped.
    for (const auto& o : dhcp_handler_detail::kOptions) {
        const TermRef ref = vocabulary.findTerm(o.term);
        if (ref != ferrowind::Vocabulary::UNDEFINED_TERM_REF)
            DHCPTermExtractor::m_dhcp_option_names.emplace(o.code, ref);
    }
}

}  // namespace qosmos::handlers
