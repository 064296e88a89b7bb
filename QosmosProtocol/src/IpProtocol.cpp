#include <qosmos/IpProtocol.hpp>
#include <qosmos/L3Plugin.hpp>

#include <ferrowind/ConfigManager.hpp>

#include <dozi/plugin.hpp>

#include <dssl/packet.h>
#include <dssl/session.h>

#include <log4cplus/loggingmacros.h>

#include <boost/date_time/posix_time/conversion.hpp>

using namespace ferrowind;

std::atomic<unsigned> IpProtocol::m_max_field_size{IpProtocol::DEFAULT_MAX_FIELD_SIZE};
std::atomic<bool> IpProtocol::m_extract_request{false};
std::atomic<bool> IpProtocol::m_extract_response{false};

// IANA keywords of the assigned internet protocol numbers.
const char* const IpProtocol::proto_lookup_tbl[256] = {
    "HOPOPT",           // 0
    "ICMP",             // 1
    "IGMP",             // 2
    "GGP",              // 3
    "IPv4",             // 4
    "ST",               // 5
    "TCP",              // 6
    "CBT",              // 7
    "EGP",              // 8
    "IGP",              // 9
    "BBN-RCC-MON",      // 10
    "NVP-II",           // 11
    "PUP",              // 12
    "ARGUS",            // 13
    "EMCON",            // 14
    "XNET",             // 15
    "CHAOS",            // 16
    "UDP",              // 17
    "MUX",              // 18
    "DCN-MEAS",         // 19
    "HMP",              // 20
    "PRM",              // 21
    "XNS-IDP",          // 22
    "TRUNK-1",          // 23
    "TRUNK-2",          // 24
    "LEAF-1",           // 25
    "LEAF-2",           // 26
    "RDP",              // 27
    "IRTP",             // 28
    "ISO-TP4",          // 29
    "NETBLT",           // 30
    "MFE-NSP",          // 31
    "MERIT-INP",        // 32
    "DCCP",             // 33
    "3PC",              // 34
    "IDPR",             // 35
    "XTP",              // 36
    "DDP",              // 37
    "IDPR-CMTP",        // 38
    "TP++",             // 39
    "IL",               // 40
    "IPv6",             // 41
    "SDRP",             // 42
    "IPv6-ROUTE",       // 43
    "IPv6-FRAG",        // 44
    "IDRP",             // 45
    "RSVP",             // 46
    "GRE",              // 47
    "DSR",              // 48
    "BNA",              // 49
    "ESP",              // 50
    "AH",               // 51
    "I-NLSP",           // 52
    "SWIPE",            // 53
    "NARP",             // 54
    "MOBILE",           // 55
    "TLSP",             // 56
    "SKIP",             // 57
    "IPv6-ICMP",        // 58
    "IPv6-NoNxt",       // 59
    "IPv6-Opts",        // 60
    " ",                // 61
    "CFTP",             // 62
    " ",                // 63
    "SAT-EXPAK",        // 64
    "KRYPTOLAN",        // 65
    "RVD",              // 66
    "IPPC",             // 67
    " ",                // 68
    "SAT-MON",          // 69
    "VISA",             // 70
    "IPCV",             // 71
    "CPNX",             // 72
    "CPHB",             // 73
    "WSN",              // 74
    "PVP",              // 75
    "BR-SAT-MON",       // 76
    "SUN-ND",           // 77
    "WB-MON",           // 78
    "WB-EXPAK",         // 79
    "ISO-IP",           // 80
    "VMTP",             // 81
    "SECURE-VMTP",      // 82
    "VINES",            // 83
    "TTP/IPTM",         // 84
    "NSFNET-IGP",       // 85
    "DGP",              // 86
    "TCF",              // 87
    "EIGRP",            // 88
    "OSPFIGP",          // 89
    "Sprite-RPC",       // 90
    "LARP",             // 91
    "MTP",              // 92
    "AX.25",            // 93
    "IPIP",             // 94
    "MICP",             // 95
    "SCC-SP",           // 96
    "ETHERIP",          // 97
    "ENCAP",            // 98
    " ",                // 99
    "GMTP",             // 100
    "IFMP",             // 101
    "PNNI",             // 102
    "PIM",              // 103
    "ARIS",             // 104
    "SCPS",             // 105
    "QNX",              // 106
    "A/N",              // 107
    "IPComp",           // 108
    "SNP",              // 109
    "Compaq-Peer",      // 110
    "IPX-in-IP",        // 111
    "VRRP",             // 112
    "PGM",              // 113
    " ",                // 114
    "L2TP",             // 115
    "DDX",              // 116
    "IATP",             // 117
    "STP",              // 118
    "SRP",              // 119
    "UTI",              // 120
    "SMP",              // 121
    "SM",               // 122
    "PTP",              // 123
    "ISIS over IPv4",   // 124
    "FIRE",             // 125
    "CRTP",             // 126
    "CRUDP",            // 127
    "SSCOPMCE",         // 128
    "IPLT",             // 129
    "SPS",              // 130
    "PIPE",             // 131
    "SCTP",             // 132
    "FC",               // 133
    "RSVP-E2E-IGNORE",  // 134
    "Mobility Header",  // 135
    "UDPLite",          // 136
    "MPLS-in-IP",       // 137
    "manet",            // 138
    "HIP",              // 139
    "Shim6",            // 140
    "WESP",             // 141
    "ROHC",             // 142
    "",                 // 143
    "",                 // 144
    "",                 // 145
    "",                 // 146
    "",                 // 147
    "",                 // 148
    "",                 // 149
    "",                 // 150
    "",                 // 151
    "",                 // 152
    "",                 // 153
    "",                 // 154
    "",                 // 155
    "",                 // 156
    "",                 // 157
    "",                 // 158
    "",                 // 159
    "",                 // 160
    "",                 // 161
    "",                 // 162
    "",                 // 163
    "",                 // 164
    "",                 // 165
    "",                 // 166
    "",                 // 167
    "",                 // 168
    "",                 // 169
    "",                 // 170
    "",                 // 171
    "",                 // 172
    "",                 // 173
    "",                 // 174
    "",                 // 175
    "",                 // 176
    "",                 // 177
    "",                 // 178
    "",                 // 179
    "",                 // 180
    "",                 // 181
    "",                 // 182
    "",                 // 183
    "",                 // 184
    "",                 // 185
    "",                 // 186
    "",                 // 187
    "",                 // 188
    "",                 // 189
    "",                 // 190
    "",                 // 191
    "",                 // 192
    "",                 // 193
    "",                 // 194
    "",                 // 195
    "",                 // 196
    "",                 // 197
    "",                 // 198
    "",                 // 199
    "",                 // 200
    "",                 // 201
    "",                 // 202
    "",                 // 203
    "",                 // 204
    "",                 // 205
    "",                 // 206
    "",                 // 207
    "",                 // 208
    "",                 // 209
    "",                 // 210
    "",                 // 211
    "",                 // 212
    "",                 // 213
    "",                 // 214
    "",                 // 215
    "",                 // 216
    "",                 // 217
    "",                 // 218
    "",                 // 219
    "",                 // 220
    "",                 // 221
    "",                 // 222
    "",                 // 223
    "",                 // 224
    "",                 // 225
    "",                 // 226
    "",                 // 227
    "",                 // 228
    "",                 // 229
    "",                 // 230
    "",                 // 231
    "",                 // 232
    "",                 // 233
    "",                 // 234
    "",                 // 235
    "",                 // 236
    "",                 // 237
    "",                 // 238
    "",                 // 239
    "",                 // 240
    "",                 // 241
    "",                 // 242
    "",                 // 243
    "",                 // 244
    "",                 // 245
    "",                 // 246
    "",                 // 247
    "",                 // 248
    "",                 // 249
    "",                 // 250
    "",                 // 251
    "",                 // 252
    "",                 // 253
    "",                 // 254
    "Reserved",         // 255
};

namespace ip_protocol_detail {

// A new instance of the DPI plugin, or none when the program has not
// registered it.
ProtocolPtr createDpiPlugin() {
    try {
        dozi::plugin_ptr<Protocol> type(IpProtocol::DPI_PLUGIN_NAME);
        Protocol* instance = type.create();
        return ProtocolPtr(instance, [type](Protocol* p) { type.destroy(p); });
    } catch (const std::exception&) {
        return ProtocolPtr();
    }
}

constexpr std::size_t kNotAMessage = static_cast<std::size_t>(-1);

struct Ipv6Walk {
    std::size_t start = 0;  // where the upper-layer message begins
    std::uint8_t next = 0;  // its protocol number
    unsigned fragments = 0;
    bool later_fragment = false;  // a fragment header with a non-zero offset
};

// The extension headers (hop-by-hop, routing, fragment, destination options)
// lie in the payload: walked inside p[0, length) to the upper layer.
Ipv6Walk walkIpv6Extensions(std::uint8_t next, const std::uint8_t* p, std::size_t length) {
    Ipv6Walk walk;
    walk.next = next;
    while (walk.next == 0 || walk.next == 43 || walk.next == 44 || walk.next == 60) {
        if (walk.start + 8 > length) break;
        const std::uint8_t following = p[walk.start];
        std::size_t size;
        if (walk.next == 44) {
            ++walk.fragments;
            walk.later_fragment = walk.later_fragment || (dssl_get16(p + walk.start + 2) & 0xFFF8) != 0;
            size = 8;
        } else {
            size = (static_cast<std::size_t>(p[walk.start + 1]) + 1) * 8;
        }
        if (walk.start + size > length) break;
        walk.start += size;
        walk.next = following;
    }
    return walk;
}

// One for all flows: flows clone the protocol, and copying a logger costs
// locked counts on a line all processing threads share.
const log4cplus::Logger& logger() {
    static const log4cplus::Logger instance = log4cplus::Logger::getInstance("stream.IpProtocol");
    return instance;
}

}  // namespace ip_protocol_detail

std::string IpProtocol::protocolNumberName(unsigned number) {
    return number < 256 ? std::string(proto_lookup_tbl[number]) : std::string();
}

IpProtocol::IpProtocol()
    : m_dpi(ip_protocol_detail::createDpiPlugin()),
      m_icmp(std::make_shared<IcmpProtocol>()),
      m_igmp(std::make_shared<IgmpProtocol>()) {
    m_prototypes = std::make_shared<const Prototypes>(Prototypes{m_dpi, m_icmp, m_igmp});
    m_prototype_leases = std::make_unique<ThreadLeases<Prototypes>>(m_prototypes);
}

IpProtocol::IpProtocol(CloneTag, const IpProtocol& from)
    : m_prototypes(takeLease(from.m_prototype_leases, from.m_prototypes)),
      m_lazy(true),
      m_vocabulary(takeLease(from.m_vocabulary_leases, from.m_vocabulary)),
      m_generation_mode(from.m_generation_mode),
      m_flow_ip_event(from.m_flow_ip_event),
      m_ip_version(from.m_ip_version),
      m_ip_tos(from.m_ip_tos),
      m_ip_protoid(from.m_ip_protoid),
      m_ip_fragment_count(from.m_ip_fragment_count),
      m_flow_cs_bytes(from.m_flow_cs_bytes),
      m_flow_sc_bytes(from.m_flow_sc_bytes),
      m_flow_bytes(from.m_flow_bytes),
      m_flow_cs_content(from.m_flow_cs_content),
      m_flow_sc_content(from.m_flow_sc_content),
      m_flow_protocol(from.m_flow_protocol) {
    m_flow_terms.copyTerms(from.m_flow_terms);
    copyPluginMembers(from);
}

void IpProtocol::materialize() {
    if (!m_lazy) return;
    dpi();
    icmp();
    igmp();
    m_prototypes = std::make_shared<const Prototypes>(Prototypes{m_dpi, m_icmp, m_igmp});
    m_prototype_leases = std::make_unique<ThreadLeases<Prototypes>>(m_prototypes);
    m_lazy = false;
}

const ProtocolPtr& IpProtocol::dpi() {
    if (!m_dpi && m_prototypes && m_prototypes->dpi) {
        m_dpi = m_prototypes->dpi->clone();
        if (const unsigned number = m_processor_num.load(std::memory_order_relaxed);
            m_dpi && number != kNoProcessor)
            m_dpi->setProcessorNum(number);
    }
    return m_dpi;
}

const std::shared_ptr<IcmpProtocol>& IpProtocol::icmp() {
    if (!m_icmp && m_prototypes && m_prototypes->icmp)
        m_icmp = std::static_pointer_cast<IcmpProtocol>(m_prototypes->icmp->clone());
    return m_icmp;
}

const std::shared_ptr<IgmpProtocol>& IpProtocol::igmp() {
    if (!m_igmp && m_prototypes && m_prototypes->igmp)
        m_igmp = std::static_pointer_cast<IgmpProtocol>(m_prototypes->igmp->clone());
    return m_igmp;
}

void IpProtocol::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    materialize();
    const SharedVocabulary shared(vocabulary);  // with the ICMP and IGMP plugins
    Protocol::setConfig(vocabulary, config);
    unsigned size = DEFAULT_MAX_FIELD_SIZE;
    ConfigManager::getConfigOption("MaxFieldSize", size, config);
    m_max_field_size = size;
    m_generation_mode = 0;
    std::string mode;
    if (ConfigManager::getConfigOption("GenerateFlowEvents", mode, config)) {
        if (mode == "true" || mode == "2")
            m_generation_mode = 2;
        else if (mode == "errors" || mode == "1")
            m_generation_mode = 1;
    }
    m_flow_terms.loadTerms(vocabulary);
    m_vocabulary = shareVocabulary(vocabulary);
    m_vocabulary_leases = std::make_unique<ThreadLeases<Vocabulary>>(m_vocabulary);
    m_flow_ip_event = findTerm(vocabulary, "flow.ip-event");
    m_ip_version = findTerm(vocabulary, "ip.version");
    m_ip_tos = findTerm(vocabulary, "ip.tos");
    m_ip_protoid = findTerm(vocabulary, "ip.protoid");
    m_ip_fragment_count = findTerm(vocabulary, "ip.fragment-count");
    m_flow_cs_bytes = findTerm(vocabulary, "flow.cs-bytes");
    m_flow_sc_bytes = findTerm(vocabulary, "flow.sc-bytes");
    m_flow_bytes = findTerm(vocabulary, "flow.bytes");
    m_flow_cs_content = findTerm(vocabulary, "flow.cs-content");
    m_flow_sc_content = findTerm(vocabulary, "flow.sc-content");
    m_flow_protocol = findTerm(vocabulary, "flow.protocol");
    unsigned inner = m_max_field_size;
    for (Protocol* p :
         {m_dpi.get(), static_cast<Protocol*>(m_icmp.get()), static_cast<Protocol*>(m_igmp.get())}) {
        if (!p) continue;
        p->setConfig(vocabulary, config);
        p->setMaxFieldSize(inner);
    }
}

void IpProtocol::setEventTerms(const Vocabulary& vocabulary, const std::set<TermRef>& terms) {
    materialize();
    const auto wanted = [&](const char* id) { return terms.count(findTerm(vocabulary, id)) != 0; };
    m_extract_request = wanted("flow.cs-content");
    m_extract_response = wanted("flow.sc-content");
    const bool tcp = wanted("flow.tcp-event"), udp = wanted("flow.udp-event"), ip = wanted("flow.ip-event");
    m_generation_mode = (tcp || udp || ip) ? 2 : 0;
    for (Protocol* p :
         {m_dpi.get(), static_cast<Protocol*>(m_icmp.get()), static_cast<Protocol*>(m_igmp.get())})
        if (p) p->setEventTerms(vocabulary, terms);
}

ProtocolPtr IpProtocol::clone() const { return std::make_shared<IpProtocol>(CloneTag{}, *this); }

void IpProtocol::reset() {
    if (m_current) m_current->reset();
}

const char* IpProtocol::protocolName() const { return m_current ? m_current->protocolName() : ""; }

bool IpProtocol::setProcessorNum(unsigned number) {
    m_processor_num.store(number, std::memory_order_relaxed);
    return m_dpi ? m_dpi->setProcessorNum(number) : true;
}

void IpProtocol::setProcessorCount(unsigned count) {
    materialize();
    if (m_dpi) m_dpi->setProcessorCount(count);
}

unsigned IpProtocol::getEventAttributeCount() const {
    return m_current ? m_current->getEventAttributeCount() : 0;
}

std::size_t IpProtocol::countHeader(bool fromClient, const DSSL_Pkt* packet, const std::uint8_t* payload,
                                    std::size_t length) {
    const std::uint8_t* ip = packet->ip_hdr;
    std::size_t start = 0;
    std::uint64_t bytes;
    m_version = ip[0] >> 4;
    if (m_version == 4) {
        m_protocol = ip[9];
        m_header_length = (ip[0] & 0x0F) * 4;
        m_tos = ip[1];
        m_fragment_count += packet->fragment_count;
        const unsigned total = dssl_get16(ip + 2);
        bytes = total > static_cast<unsigned>(m_header_length) ? total - m_header_length : 0;
    } else {
        m_header_length = 40;
        m_tos = static_cast<std::uint8_t>(((ip[0] & 0x0F) << 4) | (ip[1] >> 4));
        bytes = dssl_get16(ip + 4);
        const auto walk = ip_protocol_detail::walkIpv6Extensions(ip[6], payload, length);
        m_fragment_count += walk.fragments;
        m_protocol = walk.next;
        start = walk.later_fragment ? ip_protocol_detail::kNotAMessage : walk.start;
    }
    (fromClient ? m_client_bytes : m_server_bytes) += bytes;
    return start;
}

void IpProtocol::countPacket(bool fromClient, const void* packet) {
    m_counted_per_packet = true;
    const auto* pkt = static_cast<const DSSL_Pkt*>(packet);
    if (!pkt || !pkt->ip_hdr) return;
    // Packets and times cover the packets whose bytes are counted here: every
    // packet of the flow, handshake, acknowledgements and retransmissions too.
    if (!m_metrics.m_valid)
        m_metrics.reset(boost::posix_time::from_time_t(pkt->capture_time.tv_sec) +
                        boost::posix_time::microseconds(pkt->capture_time.tv_usec));
    m_metrics.updateStats(fromClient, pkt, 0);
    // The extension headers are walked only inside the captured bytes.
    const std::uint8_t* payload = pkt->ip_hdr + 40;
    const std::uint8_t* end = pkt->frame ? pkt->frame + pkt->captured_length : payload;
    countHeader(fromClient, pkt, payload, end > payload ? static_cast<std::size_t>(end - payload) : 0);
}

std::size_t IpProtocol::account(bool fromClient, const char* data, std::size_t length,
                                const DSSL_Pkt* packet) {
    m_metrics.updateStats(fromClient, packet, static_cast<unsigned>(length));
    if (!packet || !data || !packet->ip_hdr) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    std::size_t start = 0;
    if (!m_counted_per_packet) {
        start = countHeader(fromClient, packet, p, length);
    } else if ((packet->ip_hdr[0] >> 4) != 4) {
        // Counted already; only where the message starts is wanted.
        const auto walk = ip_protocol_detail::walkIpv6Extensions(packet->ip_hdr[6], p, length);
        start = walk.later_fragment ? ip_protocol_detail::kNotAMessage : walk.start;
    }

    std::string& content = fromClient ? m_request_content : m_response_content;
    if ((fromClient ? m_extract_request : m_extract_response) && content.size() <= getMaxFieldSize()) {
        const int type = packet->owner_session ? packet->owner_session->type : 0;
        if (type == SESSION_TYPE_UDP && packet->udp_hdr)
            content.append(reinterpret_cast<const char*>(packet->udp_hdr), 8);
        else if (type != SESSION_TYPE_IP && type != SESSION_TYPE_UDP && packet->tcp_hdr)
            content.append(reinterpret_cast<const char*>(packet->tcp_hdr), 20);
        content.append(data, length);
    }
    return start;
}

boost::tribool IpProtocol::readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                                    boost::posix_time::ptime flowTime, boost::posix_time::ptime packetTime,
                                    EventContainer& events, boost::system::error_code& error) {
    if (!m_metrics.m_valid) m_metrics.reset(flowTime);
    const auto* pkt = static_cast<const DSSL_Pkt*>(packet);
    const std::size_t start = account(fromClient, data, length, pkt);

    Protocol* target = nullptr;
    bool message = false;
    if (pkt && data) {
        m_session_type = pkt->owner_session ? pkt->owner_session->type : 0;
        if (m_session_type == SESSION_TYPE_IP) {
            message = true;
            if (m_protocol == 1 || m_protocol == 58)
                target = icmp().get();
            else if (m_protocol == 2)
                target = igmp().get();
            else
                return boost::indeterminate;
            // A later IPv6 fragment carries no message header to decode.
            if (start == ip_protocol_detail::kNotAMessage) return boost::indeterminate;
            data += start;
            length -= start;
        }
    }
    if (!message) target = dpi().get();
    m_current = target;
    if (!target) return boost::indeterminate;
    return target->readNext(fromClient, data, length, packet, flowTime, packetTime, events, error);
}

void IpProtocol::close(EventContainer& events, bool clientReset, bool serverReset) {
    // A second close emits nothing more.
    if (m_generation_mode != 0 && m_metrics.m_valid && !m_flow_event_done) {
        emitFlowEvent(events);
        m_flow_event_done = true;
    }
    if (m_current) m_current->close(events, clientReset, serverReset);
}

void IpProtocol::emitFlowEvent(EventContainer& events) {
    EventPtr event;
    m_event_factory.create(event, m_flow_ip_event);
    Event& e = *event;
    try {
        // A new event: its values are listed and linked once at the end.
        const Event::AppendRun run(e);
        e.insert(m_ip_protoid, static_cast<unsigned>(m_protocol));
        e.insert(m_ip_version, static_cast<unsigned>(m_version));
        e.insert(m_ip_tos, static_cast<unsigned>(m_tos));
        e.insert(m_ip_fragment_count, static_cast<unsigned long>(m_fragment_count));
        // The byte counts are the IP payload's, not the session's.
        m_metrics.addFlowFields(e, m_flow_terms, false);
        e.insert(m_flow_cs_bytes, static_cast<unsigned long>(m_client_bytes));
        e.insert(m_flow_sc_bytes, static_cast<unsigned long>(m_server_bytes));
        e.setString(m_flow_protocol, proto_lookup_tbl[m_protocol]);
        e.insert(m_flow_bytes, static_cast<unsigned long>(m_client_bytes + m_server_bytes));
        e.insert(m_flow_cs_content,
                 Event::BlobParams(e.getAllocator(), m_request_content.data(), m_request_content.size()));
        e.insert(m_flow_sc_content,
                 Event::BlobParams(e.getAllocator(), m_response_content.data(), m_response_content.size()));
    } catch (const Event::ExceptionWithTermRef& ex) {
        LOG4CPLUS_ERROR(ip_protocol_detail::logger(),
                        "term_id: " << l3::termName(m_vocabulary, ex.getTermRef()) << " - " << ex.what()
                                    << " - rethrowing");
        throw;
    }
    events.push_back(std::move(event));
    m_fragment_count = 0;
}

std::string IpProtocol::getProtocolStack() const {
    const std::string name = protocolNumberName(m_protocol);
    if (!m_current) return "ip:" + name;
    std::string inner = m_current->getProtocolStack();
    if (inner.empty()) {
        switch (m_session_type) {
            case SESSION_TYPE_TCP:
                return "ip:tcp";
            case SESSION_TYPE_UDP:
                return "ip:udp";
            case SESSION_TYPE_SSL:
                return "ip:tcp:ssl";
            default:
                return "ip:" + name;
        }
    }
    if (m_session_type != SESSION_TYPE_SSL) return inner;
    struct Insertion {
        const char* marker;
        const char* already;
        std::size_t at;
    };
    for (const Insertion& i :
         {Insertion{"ip:tcp:", "ip:tcp:ssl", 7}, Insertion{"ip:udp:", "ip:udp:ssl", 7},
          Insertion{"ip:sctp:", "ip:sctp:ssl", 8}, Insertion{"ip:dccp:", "ip:dccp:ssl", 8}}) {
        if (inner.find(i.marker) != std::string::npos && inner.find(i.already) == std::string::npos) {
            if (inner.size() >= i.at) inner.insert(i.at, "ssl:");
            return inner;
        }
    }
    return inner;
}
