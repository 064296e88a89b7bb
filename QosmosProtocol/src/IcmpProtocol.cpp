#include <qosmos/IcmpProtocol.hpp>

#include <dssl/packet.h>

#include <array>
#include <limits>

using namespace ferrowind;

std::atomic<bool> IcmpProtocol::m_is_enabled{false};

namespace icmp_names {

const char* const type_lookup_tbl[41] = {"Echo Reply",
                                         "Unassigned",
                                         "Unassigned",
                                         "Destination Unreachable",
                                         "Source Quench",
                                         "Redirect",
                                         "Alternate Host Address",
                                         "Unassigned",
                                         "Echo",
                                         "Router Advertisement",
                                         "Router Selection",
                                         "Time Exceeded",
                                         "Parameter Problem",
                                         "Timestamp",
                                         "Timestamp Reply",
                                         "Information Request",
                                         "Information Reply",
                                         "Address Mask Request",
                                         "Address Mask Reply",
                                         "Reserved",
                                         "Reserved",
                                         "Reserved",
                                         "Reserved",
                                         "Reserved",
                                         "Reserved",
                                         "Reserved",
                                         "Reserved",
                                         "Reserved",
                                         "Reserved",
                                         "Reserved",
                                         "TraceRoute",
                                         "Datagram Conversion Error",
                                         "Mobile Host Redirect",
                                         "IPv6 Where-Are-You",
                                         "IPv6 I-Am-Here",
                                         "Mobile Registration Request",
                                         "Mobile Registration Reply",
                                         "Domain Name Request",
                                         "Domain Name Reply",
                                         "SKIP",
                                         "Photuris"};

const char* const destination_unreachable_code_lookup_tbl[16] = {
    "Net unreachable",
    "Host unreachable",
    "Protocol unreachable",
    "Port unreachable",
    "Fragmentation needed and don't fragment was set",
    "Source route failed",
    "Destination network unknown",
    "Destination host unknown",
    "Source host isolated",
    "Communication with destination network is administratively prohibited",
    "Communication with destination host is administratively prohibited",
    "Destination network unreachable for type of service",
    "Destination host unreachable for type of Service",
    "Communication administratively prohibited",
    "Host precendence violation",
    "Precedence cutoff in effect"};
const char* const redirect_code_lookup_tbl[4] = {"Redirect datagram for the network (or subnet)",
                                                 "Redirect datagram for the host",
                                                 "Redirect datagram for the type of service and network",
                                                 "Redirect datagram for the type of service and host"};
const char* const time_exceeded_code_lookup_tbl[2] = {"Time to live exceeded in transit",
                                                      "Fragment reassmbley time exceeded"};
const char* const parameter_problem_code_lookup_tbl[3] = {"Pointer indicates the error",
                                                          "Missing a required option", "Bad length"};
const char* const phot_uris_lookup_tbl[4] = {"Reserved", "Unknown security parameters index",
                                             "Valid security parameters, but authentication failed",
                                             "Valid security parameters, but description failed"};

// ICMPv6 (IANA "ICMPv6 Parameters").
const char* const v6_error_types[5] = {"Reserved", "Destination Unreachable", "Packet Too Big",
                                       "Time Exceeded", "Parameter Problem"};
const char* const v6_info_types[] = {
    "Echo Request",
    "Echo Reply",
    "Multicast Listener Query",
    "Multicast Listener Report",
    "Multicast Listener Done",
    "Router Solicitation",
    "Router Advertisement",
    "Neighbor Solicitation",
    "Neighbor Advertisement",
    "Redirect Message",
    "Router Renumbering",
    "ICMP Node Information Query",
    "ICMP Node Information Response",
    "Inverse Neighbor Discovery Solicitation Message",
    "Inverse Neighbor Discovery Advertisement Message",
    "Version 2 Multicast Listener Report",
    "Home Agent Address Discovery Request Message",
    "Home Agent Address Discovery Reply Message",
    "Mobile Prefix Solicitation",
    "Mobile Prefix Advertisement",
    "Certification Path Solicitation Message",
    "Certification Path Advertisement Message",
    "ICMP messages utilized by experimental mobility protocols such as Seamoby",
    "Multicast Router Advertisement",
    "Multicast Router Solicitation",
    "Multicast Router Termination",
    "FMIPv6 Messages",
    "RPL Control Message",
    "ILNPv6 Locator Update Message",
    "Duplicate Address Request",
    "Duplicate Address Confirmation",
    "MPL Control Message",
    "Extended Echo Request",
    "Extended Echo Reply"};
const char* const v6_unreachable_codes[9] = {"No route to destination",
                                             "Communication with destination administratively prohibited",
                                             "Beyond scope of source address",
                                             "Address unreachable",
                                             "Port unreachable",
                                             "Source address failed ingress/egress policy",
                                             "Reject route to destination",
                                             "Error in Source Routing Header",
                                             "Headers too long"};
const char* const v6_time_exceeded_codes[2] = {"Hop limit exceeded in transit",
                                               "Fragment reassembly time exceeded"};
const char* const v6_parameter_problem_codes[3] = {"Erroneous header field encountered",
                                                   "Unrecognized Next Header type encountered",
                                                   "Unrecognized IPv6 option encountered"};

template <std::size_t N>
std::string entry(const char* const (&table)[N], unsigned index) {
    return index < N ? std::string(table[index]) : std::string();
}

}  // namespace icmp_names

std::string IcmpProtocol::get_type_string(unsigned type) {
    return type <= 40 ? std::string(icmp_names::type_lookup_tbl[type]) : std::string("Reserved");
}

std::string IcmpProtocol::get_type_code_string(unsigned type, unsigned code) {
    using namespace icmp_names;
    switch (type) {
        case 0:
        case 4:
        case 8:
        case 9:
        case 10:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18:
            return "No Code";
        case 6:
            return "Alternate Address for Host";
        case 7:
            return "Unassigned";
        case 3:
            return entry(destination_unreachable_code_lookup_tbl, code);
        case 5:
            return entry(redirect_code_lookup_tbl, code);
        case 11:
            return entry(time_exceeded_code_lookup_tbl, code);
        case 12:
            return entry(parameter_problem_code_lookup_tbl, code);
        case 40:
            return entry(phot_uris_lookup_tbl, code);
        default:
            return std::string();
    }
}

std::string IcmpProtocol::get_v6_type_string(unsigned type) {
    using namespace icmp_names;
    if (type < 5) return v6_error_types[type];
    if (type < 100) return "Unassigned";
    if (type == 100 || type == 101 || type == 200 || type == 201) return "Private experimentation";
    if (type >= 128 && type - 128 < std::size(v6_info_types)) return v6_info_types[type - 128];
    if (type == 127 || type == 255) return "Reserved for expansion of ICMPv6 error messages";
    return "Unassigned";
}

std::string IcmpProtocol::get_v6_type_code_string(unsigned type, unsigned code) {
    using namespace icmp_names;
    switch (type) {
        case 1:
            return entry(v6_unreachable_codes, code);
        case 3:
            return entry(v6_time_exceeded_codes, code);
        case 4:
            return entry(v6_parameter_problem_codes, code);
        case 2:
        case 128:
        case 129:
        case 130:
        case 131:
        case 132:
        case 133:
        case 134:
        case 135:
        case 136:
        case 137:
        case 143:
            return code == 0 ? "No Code" : std::string();
        default:
            return std::string();
    }
}

IcmpProtocol::IcmpProtocol() : l3::MessagePlugin(logger()) {}

const log4cplus::Logger& IcmpProtocol::logger() {
    static const log4cplus::Logger instance = log4cplus::Logger::getInstance("stream.IcmpProtocol");
    return instance;
}

void IcmpProtocol::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    configureBase(vocabulary, config);
    m_icmp_event = findTerm(vocabulary, "icmp.event");
    m_icmp_type = findTerm(vocabulary, "icmp.type");
    m_icmp_type_string = findTerm(vocabulary, "icmp.type-string");
    m_icmp_code = findTerm(vocabulary, "icmp.code");
    m_icmp_code_string = findTerm(vocabulary, "icmp.code-string");
    m_icmp_id = findTerm(vocabulary, "icmp.id");
    m_icmp_checksum = findTerm(vocabulary, "icmp.checksum");
    m_icmp_sequence = findTerm(vocabulary, "icmp.sequence");
    m_icmp_data = findTerm(vocabulary, "icmp.data");
}

void IcmpProtocol::setEventTerms(const Vocabulary& vocabulary, const std::set<TermRef>& terms) {
    m_is_enabled.store(terms.count(findTerm(vocabulary, "icmp.event")) != 0, std::memory_order_relaxed);
}

ProtocolPtr IcmpProtocol::clone() const {
    auto copy = std::make_shared<IcmpProtocol>();
    copy->copyBase(*this);
    copy->m_icmp_event = m_icmp_event;
    copy->m_icmp_type = m_icmp_type;
    copy->m_icmp_type_string = m_icmp_type_string;
    copy->m_icmp_code = m_icmp_code;
    copy->m_icmp_code_string = m_icmp_code_string;
    copy->m_icmp_id = m_icmp_id;
    copy->m_icmp_checksum = m_icmp_checksum;
    copy->m_icmp_sequence = m_icmp_sequence;
    copy->m_icmp_data = m_icmp_data;
    return copy;
}

namespace icmp_names {

// The IP protocol number in the fixed header: 1 means ICMPv4.
unsigned nextProtocol(const void* packet) {
    const auto* pkt = static_cast<const DSSL_Pkt*>(packet);
    if (!pkt || !pkt->ip_hdr) return 58;
    return IS_IPV4(pkt->ip_hdr) ? pkt->ip_hdr[9] : pkt->ip_hdr[6];
}

}  // namespace icmp_names

boost::tribool IcmpProtocol::readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                                      boost::posix_time::ptime flowTime, boost::posix_time::ptime,
                                      EventContainer& events, boost::system::error_code&) {
    m_version = icmp_names::nextProtocol(packet) == 1 ? 4 : 6;
    if (!isEnabled()) return boost::indeterminate;
    startMetrics(flowTime);
    if (fromClient) {
        if (m_request_pending) restartMetrics(flowTime);
        m_request_pending = true;
        m_request_time = flowTime;
    }
    m_metrics.updateStats(fromClient, static_cast<const DSSL_Pkt*>(packet), static_cast<unsigned>(length));
    EventPtr event;
    generateEvent(event, data, length, packet);
    if (!fromClient) {
        restartMetrics(flowTime);
        // Saturates rather than wrapping after 71 minutes.
        std::uint64_t taken = 0;
        if (!m_request_time.is_special() && !flowTime.is_special() && m_request_time < flowTime)
            taken = static_cast<std::uint64_t>((flowTime - m_request_time).total_microseconds());
        const auto value =
            static_cast<unsigned>(std::min<std::uint64_t>(taken, std::numeric_limits<std::uint32_t>::max()));
        event->clear(m_flow_terms->m_flow_time_taken);
        event->insert(m_flow_terms->m_flow_time_taken, value);
        m_request_pending = false;
    }
    events.push_back(event);
    return m_event_produced;
}

bool IcmpProtocol::generateEvent(EventPtr& event, const char* data, std::size_t length, void* packet) {
    m_attribute_count = 0;
    m_event_factory.create(event, m_icmp_event);
    Event& e = *event;
    const auto* m = reinterpret_cast<const unsigned char*>(data);
    if (!m) length = 0;
    try {
        const bool v4 = icmp_names::nextProtocol(packet) == 1;
        m_version = v4 ? 4 : 6;
        // Only the header fields the message holds are reported.
        if (length >= 1) {
            const unsigned type = m[0];
            e.insert(m_icmp_type, type);
            e.setString(m_icmp_type_string, v4 ? get_type_string(type) : get_v6_type_string(type));
            m_attribute_count += 2;
            if (length >= 2) {
                const unsigned code = m[1];
                e.insert(m_icmp_code, code);
                e.setString(m_icmp_code_string,
                            v4 ? get_type_code_string(type, code) : get_v6_type_code_string(type, code));
                m_attribute_count += 2;
            }
        }
        if (length >= 4) {
            e.insert(m_icmp_checksum, static_cast<unsigned>(dssl_get16(m + 2)));
            ++m_attribute_count;
        }
        if (v4 && length >= 6) {
            e.insert(m_icmp_id, static_cast<unsigned>(dssl_get16(m + 4)));
            ++m_attribute_count;
        }
        if (v4 && length >= 8) {
            e.insert(m_icmp_sequence, static_cast<unsigned>(dssl_get16(m + 6)));
            ++m_attribute_count;
        }
        if (length >= 8 && length - 8 < getMaxFieldSize()) {
            e.insert(m_icmp_data, Event::BlobParams(e.getAllocator(), data + 8, length - 8));
            ++m_attribute_count;
        }
        m_metrics.addFlowFields(e, m_flow_terms);
    } catch (const Event::ExceptionWithTermRef& ex) {
        rethrowTermError(ex);
    }
    m_event_produced = true;
    return true;
}
