#include <qosmos/SNMPProtocolHandler.hpp>

#include <dpi/ids/snmp.hpp>

#include <yajl/yajl_gen.h>

#include <cstdio>

namespace qosmos::handlers {

namespace snmp_handler_detail {

using namespace dpi::ids::snmp;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kVersion, "snmp.version"},
    {0, kCommunity, "snmp.community"},
    {0, kMethod, "snmp.method"},
    {0, kRequestId, "snmp.request-id"},
    {0, kName, "snmp.name"},
    {0, kVarbindEnd, "snmp.varbind-list"},
    {0, kValueRaw, "snmp.value-raw"},
    {0, kValueType, "snmp.value-type"},
    {0, kOid, "snmp.oid"},
    {0, 617, "snmp.event"},
    {0, kTransactionMarker, "snmp.event"},
    {0, 0, nullptr},
};

// Big-endian unsigned reading of 1 to 8 bytes; 0 otherwise.
unsigned long long number(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > 8) return 0;
    unsigned long long v = 0;
    for (unsigned char b : bytes) v = v << 8 | b;
    return v;
}

}  // namespace snmp_handler_detail

std::string SNMPTermExtractor::getOID(const std::string& encoded) {
    if (encoded.empty()) return std::string();
    auto first = static_cast<unsigned char>(encoded[0]);
    unsigned arc = first / 40 > 2 ? 2 : first / 40;
    std::string out = std::to_string(arc) + "." + std::to_string(first - 40 * arc);
    unsigned long long v = 0;
    for (std::size_t i = 1; i < encoded.size(); ++i) {
        auto b = static_cast<unsigned char>(encoded[i]);
        v = v << 7 | (b & 0x7f);
        if (b & 0x80) continue;
        out += "." + std::to_string(v);
        v = 0;
    }
    return out;
}

void SNMPTermExtractor::flushVarBind() {
    using snmp_handler_detail::number;
    if (!m_varbind_oid.empty()) {
        if (!m_varbinds_open) {
            ferrowind::YajlGen::validateStatus(yajl_gen_array_open(m_varbinds_json.get()));
            m_varbinds_open = true;
        }
        m_varbinds_json.mapOpen();
        m_varbinds_json.jsonEmit("oid", m_varbind_oid);
        if (!m_varbind_value.empty() && !m_varbind_type.empty()) {
            if (m_varbind_type == "Timetricks") m_varbind_type = "Timeticks";
            const std::string& t = m_varbind_type;
            if (t == "Timeticks" || t == "Gauge32" || t == "Integer32" || t == "Counter32" ||
                t == "Counter64") {
                m_varbinds_json.jsonEmit("value", static_cast<long long>(number(m_varbind_value)));
            } else if (t == "IPAddress") {
                char text[16] = "";
                if (m_varbind_value.size() == 4) {
                    const auto* b = reinterpret_cast<const unsigned char*>(m_varbind_value.data());
                    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
                }
                m_varbinds_json.jsonEmit("value", std::string(text));
            } else if (t == "OID") {
                m_varbinds_json.jsonEmit("value", getOID(m_varbind_value));
            } else {
                m_varbinds_json.jsonEmit("value", m_varbind_value);
            }
            m_varbinds_json.jsonEmit("type", m_varbind_type);
        }
        m_varbinds_json.mapClose();
        ++m_attr_count;
    }
    m_varbind_oid.clear();
    m_varbind_value.clear();
    m_varbind_type.clear();
}

bool SNMPTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    using namespace snmp_handler_detail;
    const std::size_t n = attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0;
    switch (attr->attrId) {
        case kOid:
            m_varbind_oid = makeAttrString(attr->value, n);
            return true;
        case kValueRaw:
            m_varbind_value = makeAttrString(attr->value, n);
            return true;
        case kValueType:
            m_varbind_type = makeAttrString(attr->value, n);
            return true;
        case kVarbindEnd:
            flushVarBind();
            return true;
        default:
            return IndexedTermExtractor::processEvent(attr, ctx);
    }
}

void SNMPTermExtractor::finishEvent(const ferrowind::FlowTerms& flowTerms) {
    flushVarBind();
    if (m_varbinds_open) {
        ferrowind::YajlGen::validateStatus(yajl_gen_array_close(m_varbinds_json.get()));
        const unsigned char* buf = nullptr;
        std::size_t len = 0;
        yajl_gen_get_buf(m_varbinds_json.get(), &buf, &len);
        std::string text(reinterpret_cast<const char*>(buf), len);
        m_varbinds_json.reset();
        m_varbinds_open = false;
        if (m_event) m_event->setString(m_varbindlist_term_ref.load(std::memory_order_relaxed), text);
    }
    IndexedTermExtractor::finishEvent(flowTerms);
}

bool SNMPProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                             const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    bool trap = false;
    if (attr->attrId == dpi::ids::snmp::kMethod) {
        const std::string method =
            makeAttrString(attr->value, attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0);
        trap = method == "SNMPv2-Trap" || method == "Trap";
        if (trap) attr->direction = 1;
        m_method_seen = true;
    } else if (attr->flags & QMDPI_AFLAG_END) {
        m_method_seen = false;
    } else if (attr->protoId == 190 && attr->attrId == dpi::ids::snmp::kRequestId) {
        // The fields before the id began the message under key 0: give it the id's key, so that a
        // response joins its request whole instead of leaving that start behind.
        const int key = getExtractorKey(*attr);
        ExtractorPtr own;
        if (!find(key, own))
            for (auto& e : m_extractors)
                if (e.first == 0 && e.second->m_last_packet == static_cast<std::int32_t>(ctx.packetCount)) {
                    e.first = key;
                    break;
                }
    } else if (!m_method_seen) {
        // A message that never names its method holds no more than the bound.
        if (m_pending_attrs.size() < kMaxPending) {
            m_pending_attrs.push_back(
                {*attr, attr->value ? std::string(attr->value, static_cast<std::size_t>(
                                                                   attr->valueLen > 0 ? attr->valueLen : 0))
                                    : std::string()});
        }
        return true;
    }
    bool result = false;
    std::vector<Pending> pending;
    pending.swap(m_pending_attrs);
    for (auto& p : pending) {
        p.attr.value = p.attr.value ? p.value.data() : nullptr;
        if (trap) {
            p.attr.direction = 1;
            ctx.dpiDirection = 1;
        }
        result = Family::processQosmosEvent(events, ctx, flowTerms, &p.attr) || result;
    }
    return Family::processQosmosEvent(events, ctx, flowTerms, attr) || result;
}

const _TERM_ATTR_TUPLE* SNMPProtocolHandler::getAttributeMappingTable() {
    return snmp_handler_detail::kTerms;
}

void SNMPProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(190, getAttributeMappingTable(), vocabulary);
    SNMPTermExtractor::m_varbindlist_term_ref = findTerm(vocabulary, "snmp.varbind-list");
}

}  // namespace qosmos::handlers
