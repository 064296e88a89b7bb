// How NetFlow and IPFIX elements become term values.
#include "FlowWire.hpp"

#include <netflow/NetflowDecoder.hpp>

#include <ferrowind/ConfigManager.hpp>

#include <log4cplus/loggingmacros.h>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cstring>
#include <new>

using ferrowind::ConfigManager;
using ferrowind::Event;
using ferrowind::Vocabulary;
using TermRef = Vocabulary::TermRef;

namespace netflow_mapping_detail {

const char* const kAddressTermNames[] = {
    "flow.c-ip",
    "flow.s-ip",
    "netflow.nexthop-address",
    "netflow.bgp-nexthop-address",
    "netflow.sourceIPPrefix",
    "netflow.destinationIPPrefix",
    "netflow.exporterIPAddress",
    "netflow.mplsTopLabelIPAddress",
    "netflow.postNATSourceIPAddress",
    "netflow.postNATDestinationIPAddress",
    "netflow.staIPAddress",
    "netflow.originalExporterIPAddress",
    "netflow.pseudoWireDestinationIPv4Address",
    "netflow.router-sc",
};
const char* const kMacTermNames[] = {
    "flow.s-mac",
    "flow.c-mac",
    "netflow.post-dest-mac",
    "netflow.post-src-mac",
    "netflow.staMacAddress",
    "netflow.wtpMacAddress",
    "netflow.dot1qCustomerSourceMacAddress",
    "netflow.dot1qCustomerDestinationMacAddress",
};
const char* const kScopeTermNames[6] = {"Reserved",
                                        "netflow.scope-system",
                                        "netflow.scope-interface",
                                        "netflow.scope-linecard",
                                        "netflow.scope-cache",
                                        "netflow.scope-template"};

struct AppHostRow {
    std::uint32_t engine, selector, subField;
    const char* term;
};
const AppHostRow kAppHostRows[] = {
    {13, 453, 13313, "netflow.nbar-ssl-common-name"}, {3, 80, 13313, "netflow.nbar-http-url"},
    {3, 80, 13314, "netflow.nbar-http-host-name"},    {3, 80, 13315, "netflow.nbar-http-user-agent"},
    {3, 80, 13316, "netflow.nbar-http-referer"},      {3, 554, 13313, "netflow.nbar-rtsp-host"},
    {3, 25, 13313, "netflow.nbar-smtp-server"},       {3, 25, 13314, "netflow.nbar-smtp-sender"},
    {3, 110, 13313, "netflow.nbar-pop3-server"},      {3, 119, 13313, "netflow.nbar-nntp-grp-name"},
    {3, 5060, 13314, "netflow.nbar-sip-src-domain"},  {3, 5060, 13313, "netflow.nbar-sip-dst-domain"},
};

const char* applicationEnginePrefix(unsigned engine) {
    switch (engine) {
        case 1:
            return "IANA-L3 : ";
        case 2:
            return "PANA-L3 : ";
        case 3:
            return "IANA-L4 : ";
        case 4:
            return "PANA-L4 : ";
        case 6:
            return "USER-DEF : ";
        case 12:
            return "PANA-L2 : ";
        case 13:
            return "PANA-L7 : ";
        case 18:
            return "ETHERTYPE : ";
        case 19:
            return "LLC : ";
        case 20:
            return "PANA-L7-PEN : ";
        case 21:
            return "PANA-QOSMOS : ";
        default:
            return nullptr;
    }
}

}  // namespace netflow_mapping_detail

using namespace netflow_mapping_detail;

std::vector<StoredTerm> NetFlowDecoder::storedTerms() {
    using K = StoredKind;
    // The values every record gets, or the v5 decoder and the time reading
    // store as fixed types.
    std::vector<StoredTerm> out = {
        {"time.iso8601", K::time},
        {"time.end-time", K::time},
        {"netflow.flow-start-rel-time", K::uint32},
        {"netflow.flow-end-rel-time", K::uint32},
        {"time.epoch-time", K::uint32},
        {"time.epoch-time-end", K::uint32},
        {"netflow.flowStartMilliseconds", K::uint64},
        {"netflow.flowEndMilliseconds", K::uint64},
        {"netflow.flowStartMicroseconds", K::uint64},
        {"netflow.flowEndMicroseconds", K::uint64},
        {"netflow.flowStartNanoseconds", K::uint64},
        {"netflow.flowEndNanoseconds", K::uint64},
        {"netflow.observationTimeSeconds", K::uint32},
        {"netflow.observationTimeMilliseconds", K::uint64},
        {"netflow.observationTimeMicroseconds", K::uint64},
        {"netflow.observationTimeNanoseconds", K::uint64},
        {"netflow.version", K::uint32},
        {"netflow.flow-sequence", K::uint32},
        {"netflow.exporterIPAddress", K::text},
        {"netflow.engine-type", K::uint32},
        {"netflow.engine-id", K::uint32},
        {"netflow.exporter-time", K::text},
        {"netflow.sys-uptime-msecs", K::uint32},
        {"netflow.sampling-algorithm", K::uint32},
        {"netflow.sampling-interval", K::uint32},
        {"netflow.observationDomainId", K::uint32},
        {"netflow.app-tag", K::text},
        {"flow.c-ip", K::text},
        {"flow.s-ip", K::text},
        {"flow.c-port", K::uint32},
        {"flow.s-port", K::uint32},
        {"ip.protoid", K::uint32},
        {"flow.packets", K::uint64},
        {"flow.bytes", K::uint64},
        {"flow.cs-bytes", K::uint64},
        {"flow.time-taken", K::uint32},
        {"flow.event-name", K::text},
        {"netflow.c-sysnum", K::uint64},
        {"netflow.s-sysnum", K::uint64},
        {"netflow.input-snmpidx", K::uint64},
        {"netflow.output-snmpidx", K::uint64},
        {"netflow.bytes", K::uint64},
        {"ip.tos", K::uint32},
        {"netflow.tcp-flags", K::uint32},
        {"netflow.src-mask", K::uint32},
        {"netflow.dest-mask", K::uint32},
        {"netflow.nexthop-address", K::text},
        {"netflow.elements", K::text},
        {"netflow.nbar-app-host", K::text},
        {"netflow.nbar-qos-policy", K::uint32},
        {"netflow.nbar-uri-stats", K::text},
        {"netflow.icmp-type", K::uint32},
        {"icmp.code", K::uint32},
    };
    for (const char* name : m_element_names)
        if (name != nullptr && std::strchr(name, '.') != nullptr) out.push_back({name, K::element});
    for (const char* name : kAddressTermNames) out.push_back({name, K::text});
    for (const char* name : kMacTermNames) out.push_back({name, K::text});
    for (int i = 1; i < 6; ++i) out.push_back({kScopeTermNames[i], K::element});
    for (const AppHostRow& row : kAppHostRows) out.push_back({row.term, K::text});
    return out;
}

void NetFlowDecoder::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    m_vocabulary = std::make_shared<const Vocabulary>(vocabulary);
    const Vocabulary& v = *m_vocabulary;
    auto f = [&v](const char* name) { return v.findTerm(name); };
    m_event_type = f("netflow.event");
    Terms& t = m_terms;
    t.timeStart = f("time.iso8601");
    t.timeEnd = f("time.end-time");
    t.startRel = f("netflow.flow-start-rel-time");
    t.endRel = f("netflow.flow-end-rel-time");
    t.epoch = f("time.epoch-time");
    t.epochEnd = f("time.epoch-time-end");
    t.startMs = f("netflow.flowStartMilliseconds");
    t.endMs = f("netflow.flowEndMilliseconds");
    t.startUs = f("netflow.flowStartMicroseconds");
    t.endUs = f("netflow.flowEndMicroseconds");
    t.startNs = f("netflow.flowStartNanoseconds");
    t.endNs = f("netflow.flowEndNanoseconds");
    t.obsSec = f("netflow.observationTimeSeconds");
    t.obsMs = f("netflow.observationTimeMilliseconds");
    t.obsUs = f("netflow.observationTimeMicroseconds");
    t.obsNs = f("netflow.observationTimeNanoseconds");
    t.version = f("netflow.version");
    t.flowSequence = f("netflow.flow-sequence");
    t.exporterIP = f("netflow.exporterIPAddress");
    t.engineType = f("netflow.engine-type");
    t.engineId = f("netflow.engine-id");
    t.exporterTime = f("netflow.exporter-time");
    t.sysUptime = f("netflow.sys-uptime-msecs");
    t.samplingAlgorithm = f("netflow.sampling-algorithm");
    t.samplingInterval = f("netflow.sampling-interval");
    t.observationDomainId = f("netflow.observationDomainId");
    t.appTag = f("netflow.app-tag");
    t.cIp = f("flow.c-ip");
    t.sIp = f("flow.s-ip");
    t.cPort = f("flow.c-port");
    t.sPort = f("flow.s-port");
    t.protoid = f("ip.protoid");
    t.packets = f("flow.packets");
    t.flowBytes = f("flow.bytes");
    t.csBytes = f("flow.cs-bytes");
    t.timeTaken = f("flow.time-taken");
    t.eventName = f("flow.event-name");
    t.cSysnum = f("netflow.c-sysnum");
    t.sSysnum = f("netflow.s-sysnum");
    t.inputSnmp = f("netflow.input-snmpidx");
    t.outputSnmp = f("netflow.output-snmpidx");
    t.netflowBytes = f("netflow.bytes");
    t.tos = f("ip.tos");
    t.tcpFlags = f("netflow.tcp-flags");
    t.srcMask = f("netflow.src-mask");
    t.destMask = f("netflow.dest-mask");
    t.nexthop = f("netflow.nexthop-address");
    t.elements = f("netflow.elements");
    t.icmpType = f("netflow.icmp-type");
    t.icmpCode = f("icmp.code");

    orderV5Slots();

    m_address_terms.clear();
    for (const char* name : kAddressTermNames) {
        if (TermRef ref = f(name)) m_address_terms.push_back(ref);
    }
    m_mac_terms.clear();
    for (const char* name : kMacTermNames) {
        if (TermRef ref = f(name)) m_mac_terms.push_back(ref);
    }
    for (int i = 0; i < 6; ++i) m_scope_terms[i] = f(kScopeTermNames[i]);

    m_element_map.clear();
    m_plans.clear();
    m_term_types.clear();
    m_app_host_map.clear();
    setConfigCustomProprietaryElements(v);

    for (xmlNode* node = config; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE ||
            std::strcmp(reinterpret_cast<const char*>(node->name), "NetflowElement"))
            continue;
        xmlNode* children = node->children;
        std::uint32_t enterprise = 0;
        ConfigManager::getConfigOption("NetflowEnterpriseId", enterprise,
                                       children);  // bad_lexical_cast leaves
        std::string elementText, termId;
        if (!ConfigManager::getConfigOption("NetflowElementId", elementText, children) ||
            !ConfigManager::getConfigOption("NetflowTermId", termId, children)) {
            continue;
        }
        std::uint16_t element = 0;
        bool converted = true;
        try {
            // Read wide and range-checked: boost's 16-bit conversion multiplies
            // in int, which long digit strings overflow.
            const auto wide = boost::lexical_cast<std::uint32_t>(elementText);
            if (wide > 0xffff) throw boost::bad_lexical_cast();
            element = static_cast<std::uint16_t>(wide);
        } catch (const boost::bad_lexical_cast&) {
            converted = false;
            LOG4CPLUS_ERROR(
                m_logger, "NetFlowDecoder::setConfig NetFlow Element Id " << elementText << " is not valid");
        }
        const TermRef termRef = f(termId.c_str());
        if (!converted || element == 0 || termRef == Vocabulary::UNDEFINED_TERM_REF) {
            LOG4CPLUS_ERROR(
                m_logger,
                "NetFlowDecoder::setConfig Ignoring NetFlow Element Id, Vocabulary Term mapping for "
                "Element Id "
                    << elementText << ". Vocabulary term  " << termId
                    << " is not defined in vocabulary file or Element Id is invalid.");
            continue;
        }
        m_element_map.emplace(elementKey(enterprise, element), termId);
        std::string termType;
        if (ConfigManager::getConfigOption("NetflowTermType", termType, children)) {
            if (termType == NETFLOW_IPADDRESS_TYPE || termType == NETFLOW_MACADDRESS_TYPE) {
                m_term_types.emplace(termRef, termType);
            } else {
                LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::setConfig Invalid type '"
                                              << termType << "' specified for proprietary element " << element
                                              << " and term " << termId
                                              << " . Supported types are 'ipaddress' amd 'macaddress'");
            }
        }
    }
}

void NetFlowDecoder::orderV5Slots() {
    m_v5_order.clear();
    for (unsigned i = 0; i < static_cast<unsigned>(V5Slot::count); ++i)
        m_v5_order.push_back(static_cast<V5Slot>(i));
    // Stable: values of one term (or of several missing ones, all 0) keep their order.
    std::stable_sort(m_v5_order.begin(), m_v5_order.end(),
                     [this](V5Slot a, V5Slot b) { return v5SlotTerm(a) < v5SlotTerm(b); });
}

TermRef NetFlowDecoder::v5SlotTerm(V5Slot slot) const {
    const Terms& t = m_terms;
    switch (slot) {
        case V5Slot::exporterIP:
            return t.exporterIP;
        case V5Slot::version:
            return t.version;
        case V5Slot::flowSequence:
            return t.flowSequence;
        case V5Slot::engineType:
            return t.engineType;
        case V5Slot::engineId:
            return t.engineId;
        case V5Slot::sysUptime:
            return t.sysUptime;
        case V5Slot::exporterTime:
            return t.exporterTime;
        case V5Slot::samplingAlgorithm:
            return t.samplingAlgorithm;
        case V5Slot::samplingInterval:
            return t.samplingInterval;
        case V5Slot::cIp:
            return t.cIp;
        case V5Slot::sIp:
            return t.sIp;
        case V5Slot::nexthop:
            return t.nexthop;
        case V5Slot::cPort:
            return t.cPort;
        case V5Slot::sPort:
            return t.sPort;
        case V5Slot::netflowBytes:
            return t.netflowBytes;
        case V5Slot::flowBytes:
            return t.flowBytes;
        case V5Slot::csBytes:
            return t.csBytes;
        case V5Slot::packets:
            return t.packets;
        case V5Slot::startRel:
            return t.startRel;
        case V5Slot::endRel:
            return t.endRel;
        case V5Slot::timeTaken:
            return t.timeTaken;
        case V5Slot::protoid:
            return t.protoid;
        case V5Slot::cSysnum:
            return t.cSysnum;
        case V5Slot::sSysnum:
            return t.sSysnum;
        case V5Slot::tcpFlags:
            return t.tcpFlags;
        case V5Slot::tos:
            return t.tos;
        case V5Slot::inputSnmp:
            return t.inputSnmp;
        case V5Slot::outputSnmp:
            return t.outputSnmp;
        case V5Slot::srcMask:
            return t.srcMask;
        case V5Slot::destMask:
            return t.destMask;
        case V5Slot::timeStart:
            return t.timeStart;
        case V5Slot::timeEnd:
            return t.timeEnd;
        case V5Slot::count:
            break;
    }
    return Vocabulary::UNDEFINED_TERM_REF;
}

void NetFlowDecoder::setConfigCustomProprietaryElements(const Vocabulary& vocabulary) {
    if (vocabulary.findTerm("netflow.nbar-app-host")) {
        m_element_map.emplace(elementKey(CISCO_PEN, 12235), "netflow.nbar-app-host");
        m_element_map.emplace(elementKey(0, CISCO_AVC_APP_HOST_ELEMENT_ID), "netflow.nbar-app-host");
        setConfigAppHost(vocabulary);
    }
    if (vocabulary.findTerm("netflow.nbar-qos-policy")) {
        m_element_map.emplace(elementKey(CISCO_PEN, 8232), "netflow.nbar-qos-policy");
        m_element_map.emplace(elementKey(0, CISCO_AVC_QOS_POLICY_ELEMENT_ID), "netflow.nbar-qos-policy");
    }
    if (vocabulary.findTerm("netflow.nbar-uri-stats")) {
        m_element_map.emplace(elementKey(CISCO_PEN, 9357), "netflow.nbar-uri-stats");
        m_element_map.emplace(elementKey(0, CISCO_AVC_URI_STATS_ELEMENT_ID), "netflow.nbar-uri-stats");
    }
}

void NetFlowDecoder::setConfigAppHost(const Vocabulary& vocabulary) {
    if (!vocabulary.findTerm("netflow.nbar-app-host")) return;
    for (const AppHostRow& row : kAppHostRows) {
        if (vocabulary.findTerm(row.term))
            m_app_host_map.emplace(std::make_tuple(row.engine, row.selector, row.subField), row.term);
    }
}

TermRef NetFlowDecoder::getElementVocabTerm(std::uint32_t enterprise, std::uint16_t element) const {
    const auto it = m_element_map.find(elementKey(enterprise, element));
    if (it != m_element_map.end()) return m_vocabulary->findTerm(it->second);
    if (enterprise == 0 && element < NUM_ELEMENT_NAMES)
        return m_vocabulary->findTerm(m_element_names[element]);
    if (enterprise != 0 && element < 459) return m_vocabulary->findTerm("UNKNOWN");
    return Vocabulary::UNDEFINED_TERM_REF;
}

void NetFlowDecoder::getKey(std::uint32_t enterprise, std::uint16_t element, std::string& key) {
    if (enterprise == 0) {
        key = element < NUM_ELEMENT_NAMES ? m_element_names[element] : "UNKNOWN";
    } else {
        key = std::to_string(enterprise) + "." + std::to_string(element);
    }
}

bool NetFlowDecoder::isAddressTerm(TermRef ref) const {
    if (std::find(m_address_terms.begin(), m_address_terms.end(), ref) != m_address_terms.end()) return true;
    const auto it = m_term_types.find(ref);
    return it != m_term_types.end() && it->second == NETFLOW_IPADDRESS_TYPE;
}

bool NetFlowDecoder::isMacTerm(TermRef ref) const {
    if (std::find(m_mac_terms.begin(), m_mac_terms.end(), ref) != m_mac_terms.end()) return true;
    const auto it = m_term_types.find(ref);
    return it != m_term_types.end() && it->second == NETFLOW_MACADDRESS_TYPE;
}

void NetFlowDecoder::addAddress(Event& event, TermRef ref, const unsigned char* bytes, std::uint32_t length) {
    char text[INET6_ADDRSTRLEN];
    if (const std::size_t n = netflow_wire::formatAddress(bytes, length, text))
        event.insert(ref, Event::BlobParams(event.getAllocator(), text, n));
}

void NetFlowDecoder::setEventValue(Event& event, TermRef ref, const unsigned char* bytes,
                                   std::uint32_t length) {
    const Vocabulary::Term& term = m_vocabulary->getTerm(ref);
    switch (term.type) {
        case Vocabulary::TYPE_UINT8:
        case Vocabulary::TYPE_UINT16:
        case Vocabulary::TYPE_UINT32:
            if (length >= 1 && length <= 4) {
                event.insert(ref, static_cast<unsigned int>(netflow_wire::beN(bytes, length)));
            } else {
                LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::setEventValue "
                                              << length << " does not match with the vocabulary type for "
                                              << term.id);
            }
            return;
        case Vocabulary::TYPE_UINT64:
            if (length >= 1 && length <= 8) {
                event.insert(ref, static_cast<unsigned long>(netflow_wire::beN(bytes, length)));
            } else {
                LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::setEventValue "
                                              << length << " does not match with the vocabulary type for "
                                              << term.id);
            }
            return;
        case Vocabulary::TYPE_SHORT_STRING:
        case Vocabulary::TYPE_STRING:
        case Vocabulary::TYPE_LONG_STRING:
        case Vocabulary::TYPE_BLOB:
            addTextValue(event, ref, (length == 4 || length == 16) && isAddressTerm(ref),
                         length == 6 && isMacTerm(ref), bytes, length);
            return;
        default:
            LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::setEventValue Type for " << term.id << " "
                                                                                << static_cast<int>(term.type)
                                                                                << " is not supported yet ");
    }
}

void NetFlowDecoder::addTextValue(Event& event, TermRef ref, bool address, bool mac,
                                  const unsigned char* bytes, std::uint32_t length) {
    if (address && (length == 4 || length == 16)) {
        addAddress(event, ref, bytes, length);
        return;
    }
    if (mac && length == 6) {
        const std::string text = netflow_wire::macText(bytes);
        event.insert(ref, Event::BlobParams(event.getAllocator(), text.data(), text.size()));
        return;
    }
    if (setEventValueApplicationId(event, ref, bytes, length)) return;
    event.insert(ref, Event::BlobParams(event.getAllocator(), reinterpret_cast<const char*>(bytes), length));
}

bool NetFlowDecoder::setEventValueApplicationId(Event& event, TermRef ref, const unsigned char* bytes,
                                                std::uint32_t length) {
    if (ref == Vocabulary::UNDEFINED_TERM_REF || ref != m_terms.appTag || length < 2 || bytes[0] == 0)
        return false;
    const char* prefix = applicationEnginePrefix(bytes[0]);
    if (!prefix) return false;
    const std::string text = prefix + netflow_wire::hexText(bytes + 1, length - 1);
    event.insert(ref, Event::BlobParams(event.getAllocator(), text.data(), text.size()));
    return true;
}

bool NetFlowDecoder::setEventValueCustom(Event& event, std::uint32_t enterprise, std::uint16_t element,
                                         TermRef ref, const unsigned char* bytes, std::uint32_t length) {
    const bool v9 = enterprise == 0;
    if (v9 && (element == ICMP_TYPE_CODE_ELEMENT_ID || element == ICMP6_TYPE_CODE_ELEMENT_ID)) {
        if (ref == Vocabulary::UNDEFINED_TERM_REF) return false;
        // A type term gets the type alone and the code goes beside it; a
        // term of the pair keeps the element's value.
        if (ref != m_terms.icmpType || length != 2) {
            setEventValue(event, ref, bytes, length);
            return true;
        }
        event.insert(ref, static_cast<unsigned int>(bytes[0]));
        if (m_terms.icmpCode != Vocabulary::UNDEFINED_TERM_REF)
            event.insert(m_terms.icmpCode, static_cast<unsigned int>(bytes[1]));
        return true;
    }
    if ((v9 && element == CISCO_AVC_APP_HOST_ELEMENT_ID) || (enterprise == CISCO_PEN && element == 12235)) {
        return setEventValueAppHostType(event, ref, bytes, length);
    }
    if ((v9 && element == CISCO_AVC_QOS_POLICY_ELEMENT_ID) || (enterprise == CISCO_PEN && element == 8232)) {
        if (length < 24) return false;
        for (int i = 0; i < 6; ++i)
            event.insert(ref, static_cast<unsigned int>(netflow_wire::be32(bytes + 4 * i)));
        return true;
    }
    if ((v9 && element == CISCO_AVC_URI_STATS_ELEMENT_ID) || (enterprise == CISCO_PEN && element == 9357)) {
        return setEventValueUriStats(event, ref, bytes, length);
    }
    return false;
}

bool NetFlowDecoder::setEventValueAppHostType(Event& event, TermRef ref, const unsigned char* bytes,
                                              std::uint32_t length) {
    if (length <= 6 || length - 6 > 32767) return false;
    const std::uint32_t engine = bytes[0];
    const std::uint32_t selector = (static_cast<std::uint32_t>(bytes[1]) << 16) | (bytes[2] << 8) | bytes[3];
    const std::uint32_t subField = netflow_wire::be16(bytes + 4);
    const std::string value(reinterpret_cast<const char*>(bytes + 6), length - 6);
    if (setEventValueAppHost(event, engine, selector, subField, value)) return true;
    return setEventValueAppHostGeneric(event, ref, engine, selector, subField, value);
}

bool NetFlowDecoder::setEventValueAppHost(Event& event, std::uint32_t engine, std::uint32_t selector,
                                          std::uint32_t sub_field, const std::string& value) {
    const auto it = m_app_host_map.find(std::make_tuple(engine, selector, sub_field));
    if (it == m_app_host_map.end()) return false;
    const TermRef ref = m_vocabulary->findTerm(it->second);
    if (ref == Vocabulary::UNDEFINED_TERM_REF) return false;
    event.insert(ref, Event::BlobParams(event.getAllocator(), value.data(), value.size()));
    return true;
}

bool NetFlowDecoder::setEventValueAppHostGeneric(Event& event, TermRef ref, std::uint32_t engine,
                                                 std::uint32_t selector, std::uint32_t sub_field,
                                                 const std::string& value) {
    const std::string key =
        std::to_string(engine) + "." + std::to_string(selector) + "." + std::to_string(sub_field);
    return setEventKeyValueBlob(event, ref, key, value);
}

bool NetFlowDecoder::setEventValueUriStats(Event& event, TermRef ref, const unsigned char* bytes,
                                           std::uint32_t length) {
    bool added = false;
    std::uint32_t pos = 0;
    while (pos < length) {
        const void* zero = std::memchr(bytes + pos, 0, length - pos);
        if (!zero) break;
        const std::uint32_t end = static_cast<std::uint32_t>(static_cast<const unsigned char*>(zero) - bytes);
        if (length - end < 3) break;
        const std::string uri(reinterpret_cast<const char*>(bytes + pos), end - pos);
        added |= setEventKeyValueBlob(event, ref, uri, std::to_string(netflow_wire::be16(bytes + end + 1)));
        pos = end + 3;
    }
    return added;
}

bool NetFlowDecoder::setEventKeyValueBlob(Event& event, TermRef ref, const std::string& key,
                                          const std::string& value) {
    try {
        std::string text;
        text.reserve(key.size() + 3 + value.size());
        text.append(key).append(" : ").append(value);
        event.insert(ref, Event::BlobParams(event.getAllocator(), text.data(), text.size()));
        return true;
    } catch (const std::bad_alloc&) {
        LOG4CPLUS_ERROR(m_logger,
                        "NetFlowDecoder::setEventKeyValueBlob Failed to allocate memory for blob. Failed to "
                        "insert "
                            << key << " in to event.");
        return false;
    }
}
