#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/RadiusProtocolHandler.hpp>

#include <dpi/qmdpi.h>
#include <dpi/ids/radius.hpp>

#include <yajl/yajl_gen.h>

#include <cstdio>
#include <cstring>

namespace qosmos::handlers {

namespace radius_handler_detail {

using namespace dpi::ids::radius;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kId, "radius.id"},
    {0, kCode, "radius.code"},
    {0, kStatus, "radius.status"},
    {0, kLogin, "radius.login"},
    {0, kLoginIpv6Host, "radius.login-ipv6-host"},
    {0, kSessionTimeout, "radius.session-timeout"},
    {0, kIdleTimeout, "radius.idle-timeout"},
    {0, kNasId, "radius.nas-id"},
    {0, kNasIp, "radius.nas-ip"},
    {0, kNasIpv6, "radius.nas-ipv6"},
    {0, kNasPort, "radius.nas-port"},
    {0, kNasPortId, "radius.nas-port-id"},
    {0, kNasPortType, "radius.nas-port-type"},
    {0, kStartTime, "radius.start-time"},
    {0, kStopTime, "radius.stop-time"},
    {0, kTerminateCause, "radius.terminate-cause"},
    {0, kFramedIp, "radius.framed-ip"},
    {0, kFramedIpv6Route, "radius.framed-ipv6-route"},
    {0, kFramedIpv6Pool, "radius.framed-ipv6-pool"},
    {0, kCallbackNumber, "radius.callback-number"},
    {0, kCalledStationId, "radius.called-station-id"},
    {0, kCallingStationId, "radius.calling-station-id"},
    {0, kVendorId, "radius.vendor-id"},
    {0, kAccountSessionId, "radius.account-session-id"},
    {0, kSgsnIp, "radius.sgsn-ip"},
    {0, kSgsnMcc, "radius.sgsn-mcc"},
    {0, kAcctInputOctets, "radius.acct-input-octets"},
    {0, kAcctOutputOctets, "radius.acct-output-octets"},
    {0, kEvent15, "radius.event"},
    {0, 617, "radius.event"},
    {0, 0, nullptr},
};

// The attributes that carry AVP data; kAvpType names the AVP the others' values belong to.
constexpr int kAvpAttrIds[] = {kAvpIpv6prefix, kAvpIpv4addr, kAvpIpv6addr,  kAvpIpv4prefix,
                               kAvpText,       kAvpString,   kAvpInteger64, kAvpIfid,
                               kAvpTime,       kAvpInteger,  kAvpEnum,      kAvpType};

struct AvpName {
    bool reportable;
    const char* name;
};

// By RADIUS attribute type; the types with terms of their own are "duplicate".
constexpr AvpName kAvpNames[] = {{false, "unassigned"},
                                 {false, "duplicate"},
                                 {true, "user_password"},
                                 {true, "chap_password"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {true, "service_type"},
                                 {true, "framed_protocol"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {true, "framed_routing"},
                                 {true, "filter_id"},
                                 {true, "framed_mtu"},
                                 {true, "framed_compression"},
                                 {true, "login_ip_host"},
                                 {true, "login_service"},
                                 {true, "login_tcp_port"},
                                 {false, "unassigned"},
                                 {true, "reply_message"},
                                 {false, "duplicate"},
                                 {true, "callback_id"},
                                 {false, "unassigned"},
                                 {true, "framed_route"},
                                 {true, "framed_ipx_network"},
                                 {true, "state"},
                                 {true, "class"},
                                 {true, "vendor_specific"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {true, "proxy_state"},
                                 {true, "login_lat_service"},
                                 {true, "login_lat_node"},
                                 {true, "login_lat_group"},
                                 {true, "framed_appletalk_link"},
                                 {true, "framed_appletalk_network"},
                                 {true, "framed_appletalk_zone"},
                                 {false, "duplicate"},
                                 {true, "acct_delay_time"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {true, "acct_authentic"},
                                 {true, "acct_session_time"},
                                 {true, "acct_input_packets"},
                                 {true, "acct_output_packets"},
                                 {true, "acct_terminate_cause"},
                                 {true, "acct_multi_session_id"},
                                 {true, "acct_link_count"},
                                 {true, "acct_input_gigawords"},
                                 {true, "acct_output_gigawords"},
                                 {false, "unassigned"},
                                 {true, "event_timestamp"},
                                 {true, "egress_vlanid"},
                                 {true, "ingress_filters"},
                                 {true, "egress_vlan_name"},
                                 {true, "user_priority_table"},
                                 {true, "chap_challenge"},
                                 {false, "duplicate"},
                                 {true, "port_limit"},
                                 {true, "login_lat_port"},
                                 {true, "tunnel_type"},
                                 {true, "tunnel_medium_type"},
                                 {true, "tunnel_client_endpoint"},
                                 {true, "tunnel_server_endpoint"},
                                 {true, "acct_tunnel_connection"},
                                 {true, "tunnel_password"},
                                 {true, "arap_password"},
                                 {true, "arap_features"},
                                 {true, "arap_zone_access"},
                                 {true, "arap_security"},
                                 {true, "arap_security_data"},
                                 {true, "password_retry"},
                                 {true, "prompt"},
                                 {true, "connect_info"},
                                 {true, "configuration_token"},
                                 {true, "eap_message"},
                                 {true, "message_authenticator"},
                                 {true, "tunnel_private_group_id"},
                                 {true, "tunnel_assignment_id"},
                                 {true, "tunnel_preference"},
                                 {true, "arap_challenge_response"},
                                 {true, "acct_interim_interval"},
                                 {true, "acct_tunnel_packets_lost"},
                                 {false, "duplicate"},
                                 {true, "framed_pool"},
                                 {true, "cui"},
                                 {true, "tunnel_client_auth_id"},
                                 {true, "tunnel_server_auth_id"},
                                 {true, "nas_filter_rule"},
                                 {false, "unassigned"},
                                 {true, "originating_line_info"},
                                 {false, "duplicate"},
                                 {true, "framed_interface_id"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {false, "duplicate"},
                                 {true, "error_cause attribute"},
                                 {true, "eap_key_name"},
                                 {true, "digest_response"},
                                 {true, "digest_realm"},
                                 {true, "digest_nonce"},
                                 {true, "digest_response_auth"},
                                 {true, "digest_nextnonce"},
                                 {true, "digest_method"},
                                 {true, "digest_uri"},
                                 {true, "digest_qop"},
                                 {true, "digest_algorithm"},
                                 {true, "digest_entity_body_hash"},
                                 {true, "digest_cnonce"},
                                 {true, "digest_nonce_count"},
                                 {true, "digest_username"},
                                 {true, "digest_opaque"},
                                 {true, "digest_auth_param"},
                                 {true, "digest_aka_auts"},
                                 {true, "digest_domain"},
                                 {true, "digest_stale"},
                                 {true, "digest_ha1"},
                                 {true, "sip_aor"},
                                 {true, "delegated_ipv6_prefix"},
                                 {true, "mip6_feature_vector"},
                                 {true, "mip6_home_link_prefix"},
                                 {true, "operator_name"},
                                 {true, "location_information"},
                                 {true, "location_data"},
                                 {true, "basic_location_policy_rules"},
                                 {true, "extended_location_policy_rules"},
                                 {true, "location_capable"},
                                 {true, "requested_location_info"},
                                 {true, "framed_management_protocol"},
                                 {true, "management_transport_protection"},
                                 {true, "management_policy_id"},
                                 {true, "management_privilege_level"},
                                 {true, "pkm_ss_cert"},
                                 {true, "pkm_ca_cert"},
                                 {true, "pkm_config_settings"},
                                 {true, "pkm_cryptosuite_list"},
                                 {true, "pkm_said"},
                                 {true, "pkm_sa_descriptor"},
                                 {true, "pkm_auth_key"},
                                 {true, "ds_lite_tunnel_name"},
                                 {true, "mobile_node_identifier"},
                                 {true, "service_selection"},
                                 {true, "pmip6_home_lma_ipv6_address"},
                                 {true, "pmip6_visited_lma_ipv6_address"},
                                 {true, "pmip6_home_lma_ipv4_address"},
                                 {true, "pmip6_visited_lma_ipv4_address"},
                                 {true, "pmip6_home_hn_prefix"},
                                 {true, "pmip6_visited_hn_prefix"},
                                 {true, "pmip6_home_interface_id"},
                                 {true, "pmip6_visited_interface_id"},
                                 {true, "pmip6_home_ipv4_hoa"},
                                 {true, "pmip6_visited_ipv4_hoa"},
                                 {true, "pmip6_home_dhcp4_server_address"},
                                 {true, "pmip6_visited_dhcp4_server_address"},
                                 {true, "pmip6_home_dhcp6_server_address"},
                                 {true, "pmip6_visited_dhcp6_server_address"},
                                 {true, "pmip6_home_ipv4_gateway"},
                                 {true, "pmip6_visited_ipv4_gateway"},
                                 {true, "eap_lower_layer"},
                                 {true, "gss_acceptor_service_name"},
                                 {true, "gss_acceptor_host_name"},
                                 {true, "gss_acceptor_service_specifics"},
                                 {true, "gss_acceptor_realm_name"},
                                 {true, "framed_ipv6_address"},
                                 {true, "dns_server_ipv6_address"},
                                 {true, "route_ipv6_information"},
                                 {true, "delegated_ipv6_prefix_pool"},
                                 {true, "stateful_ipv6_address_pool"},
                                 {true, "ipv6_6rd_configuration"},
                                 {true, "allowed_called_station_id"},
                                 {true, "eap_peer_id"},
                                 {true, "eap_server_id"},
                                 {true, "mobility_domain_id"},
                                 {true, "preauth_timeout"},
                                 {true, "network_id_name"},
                                 {true, "eapol_announcement"},
                                 {true, "wlan_hessid"},
                                 {true, "wlan_venue_info"},
                                 {true, "wlan_venue_language"},
                                 {true, "wlan_venue_name"},
                                 {true, "wlan_reason_code"},
                                 {true, "wlan_pairwise_cipher"},
                                 {true, "wlan_group_cipher"},
                                 {true, "wlan_akm_suite"},
                                 {true, "wlan_group_mgmt_cipher"},
                                 {true, "wlan_rf_band"}};
static_assert(sizeof kAvpNames / sizeof kAvpNames[0] == 191);

// Passwords (User-, CHAP-, Tunnel-, ARAP-Password) are credentials: never written into the JSON.
bool credential(unsigned type) { return type == 2 || type == 3 || type == 69 || type == 70; }

template <class T>
T read(const QosmosAttrInfo* attr) {
    T v{};
    if (attr->value && attr->valueLen >= static_cast<int>(sizeof v)) std::memcpy(&v, attr->value, sizeof v);
    return v;
}

TermRef termFor(const TermExtractor::AttrTermMap& map, int attribute) {
    auto it = map.find({kProtocol, attribute});
    return it == map.end() ? ferrowind::Vocabulary::UNDEFINED_TERM_REF : it->second;
}

}  // namespace radius_handler_detail

std::pair<bool, std::string> RadiusTermExtractor::get_avp_attribute(unsigned type) {
    using radius_handler_detail::kAvpNames;
    if (type >= 1 && type <= 190) return {kAvpNames[type].reportable, kAvpNames[type].name};
    return {true, "avp_type_" + std::to_string(type)};
}

bool RadiusTermExtractor::is_duplicate_attribute(const std::string& name, const std::string& value) {
    std::string key = name;
    key.push_back('\0');
    key += value;
    return !m_avp_seen.insert(std::move(key)).second;
}

bool RadiusTermExtractor::is_avp_attr_id(int attribute) {
    if (attribute == dpi::ids::radius::kVendorId) return true;
    for (int a : radius_handler_detail::kAvpAttrIds)
        if (a == attribute) return true;
    return false;
}

bool RadiusTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    using namespace radius_handler_detail;
    if (attr->protoId != kProtocol) return false;
    const int id = attr->attrId;
    if (id == kLogin || id == kVendorId || id == kNasIpv6) {
        TermRef term = termOf(attr);
        if (m_event && term != ferrowind::Vocabulary::UNDEFINED_TERM_REF) m_event->clear(term);
        if (id != kVendorId) return IndexedTermExtractor::processEvent(attr, ctx);
    }
    if (id == kAvpType) {
        auto [reportable, name] = get_avp_attribute(read<std::uint8_t>(attr));
        m_avp_reportable = reportable && !credential(read<std::uint8_t>(attr));
        m_avp_name = std::move(name);
        if (!m_avp_map_open) {
            m_avp_json.mapOpen();
            m_avp_map_open = true;
        }
        return true;
    }
    if (!is_avp_attr_id(id)) return IndexedTermExtractor::processEvent(attr, ctx);
    // The vendor id sets its term as well as the JSON entry.
    bool result = id == kVendorId && IndexedTermExtractor::processEvent(attr, ctx);
    if (!m_avp_reportable || !m_avp_map_open) return result || IndexedTermExtractor::processEvent(attr, ctx);
    const unsigned limit = QosmosProtocol::m_max_field_size.load(std::memory_order_relaxed);
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(m_avp_json.get(), &buf, &len);
    if (limit != 0 && len > limit) return true;

    std::string text;
    enum class Json { integer, text } form = Json::integer;
    long long number = 0;
    switch (attr->dataType) {
        case QMDPI_DT_UINT8:
            number = read<std::uint8_t>(attr);
            text.assign(1, static_cast<char>(number));
            break;
        case QMDPI_DT_UINT16:
            number = read<std::uint16_t>(attr);
            text = std::to_string(number);
            break;
        case QMDPI_DT_UINT32:
            number = read<std::uint32_t>(attr);
            text = std::to_string(number);
            break;
        case QMDPI_DT_UINT64:
            number = static_cast<long long>(read<std::uint64_t>(attr));
            text = std::to_string(read<std::uint64_t>(attr));
            break;
        case QMDPI_DT_INT32:
            number = read<std::int32_t>(attr);
            text = std::to_string(number);
            break;
        case QMDPI_DT_TIMEVAL:
            form = Json::text;
            text = attr->value && attr->valueLen >= 16
                       ? ferrowind::YajlGen::formatTime(attrTimeToPtime(attr->value))
                       : std::string();
            break;
        default:
            form = Json::text;
            text = getAttrValueAsString(*attr);
            break;
    }
    if (is_duplicate_attribute(m_avp_name, text)) return true;
    if (form == Json::integer)
        m_avp_json.jsonEmit(m_avp_name, number);
    else
        m_avp_json.jsonEmit(m_avp_name, text);
    ++m_attr_count;
    return true;
}

void RadiusTermExtractor::finishEvent(const ferrowind::FlowTerms& flowTerms) {
    if (m_avp_map_open) {
        m_avp_map_open = false;
        m_avp_json.mapClose();
        const unsigned char* buf = nullptr;
        std::size_t len = 0;
        yajl_gen_get_buf(m_avp_json.get(), &buf, &len);
        std::string text(reinterpret_cast<const char*>(buf), len);
        if (text != "{}" && m_event) {
            m_event->setString(m_avp_term_ref.load(std::memory_order_relaxed), text);
            ++m_attr_count;
        }
        m_avp_json.reset();
    }
    IndexedTermExtractor::finishEvent(flowTerms);
    m_avp_seen.clear();
}

void RadiusTermExtractor::merge(TermExtractor& peer) {
    using namespace radius_handler_detail;
    if (m_event && peer.m_event) {
        for (int attribute : {kLogin, kVendorId, kNasIpv6}) {
            TermRef term = termFor(m_attr_terms, attribute);
            if (term == ferrowind::Vocabulary::UNDEFINED_TERM_REF) continue;
            if (m_event->isDefined(term) && peer.m_event->isDefined(term)) peer.m_event->clear(term);
        }
        // The reply's code survives: a request code (Access- or Accounting-Request) gives way.
        TermRef code = termFor(m_attr_terms, kCode);
        unsigned ours = 0, theirs = 0;
        if (code != ferrowind::Vocabulary::UNDEFINED_TERM_REF && m_event->getUInt(code, ours) &&
            peer.m_event->getUInt(code, theirs)) {
            if (ours == 1 || ours == 4)
                m_event->clear(code);
            else if (theirs == 1 || theirs == 4)
                peer.m_event->clear(code);
        }
    }
    IndexedTermExtractor::merge(peer);
}

bool RadiusProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                               const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    if (attr->protoId != 158 || !RadiusTermExtractor::is_avp_attr_id(attr->attrId))
        return Family::processQosmosEvent(events, ctx, flowTerms, attr);
    auto it = m_finished_extractors.find(m_current_index);
    if (it != m_finished_extractors.end()) it->second->processEvent(attr, ctx);
    return false;
}

bool RadiusProtocolHandler::finishExtractor(ExtractorPtr& extractor, const FlowTerms& flowTerms,
                                            EventContainer& events, bool remove) {
    bool result = false;
    if (--extractor->m_ref_count == 0) {
        ExtractorPtr keep = extractor;
        if (!m_current_index.empty() && m_current_index == keep->m_index) {
            // The message's attributes follow its end mark: they find the exchange in the store.
            if (remove) this->removeEntry(keep);
            return storeFinishedExtractor(keep, events, flowTerms);
        }
        if (keep->m_pair_count <= 1 && !keep->m_index.empty()) {
            if (remove) this->removeEntry(keep);
            return storeFinishedExtractor(keep, events, flowTerms);
        }
        if (!keep->empty()) {
            keep->finishEvent(flowTerms);
            emit(events, keep->m_event);
            result = true;
        }
    }
    if (remove) this->removeEntry(extractor);
    return result;
}

const _TERM_ATTR_TUPLE* RadiusProtocolHandler::getAttributeMappingTable() {
    return radius_handler_detail::kTerms;
}

void RadiusProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(158, getAttributeMappingTable(), vocabulary);
    RadiusTermExtractor::m_avp_term_ref = findTerm(vocabulary, "radius.avp");
}

}  // namespace qosmos::handlers
