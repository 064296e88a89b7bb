#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/SipProtocolHandler.hpp>

#include <yajl/yajl_gen.h>

#include <cstdio>
#include <cstring>

namespace qosmos::handlers {

namespace sip_handler_detail {

constexpr int kMessage = 24, kCall = 522, kServerSide = 0x10000000, kMedia = 551, kCallId = 8;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, 63, "sip.accept-language"},
    {0, 61, "sip.alert-info"},
    {0, 521, "sip.call-duration"},
    {0, 8, "sip.call-id"},
    {0, 62, "sip.call-info"},
    {0, 523, "sip.callee"},
    {0, 706, "sip.callee-addr"},
    {0, 744, "sip.callee-addr-v6"},
    {0, 40, "sip.callee-domain"},
    {0, 52, "sip.callee-e164"},
    {0, 30, "sip.callee-nickname"},
    {0, 708, "sip.callee-port"},
    {0, 46, "sip.callee-server-agent"},
    {0, 44, "sip.callee-user-agent"},
    {0, 57, "sip.callee-user-phone"},
    {0, 524, "sip.caller"},
    {0, 705, "sip.caller-addr"},
    {0, 743, "sip.caller-addr-v6"},
    {0, 38, "sip.caller-domain"},
    {0, 51, "sip.caller-e164"},
    {0, 29, "sip.caller-nickname"},
    {0, 707, "sip.caller-port"},
    {0, 45, "sip.caller-server-agent"},
    {0, 43, "sip.caller-user-agent"},
    {0, 56, "sip.caller-user-phone"},
    {0, 2, "sip.confcall-callee"},
    {0, 1, "sip.confcall-caller"},
    {0, 32, "sip.connection-info-addr"},
    {0, 33, "sip.connection-info-addr-type"},
    {0, 53, "sip.connection-info-addr-v6"},
    {0, 34, "sip.connection-info-net-type"},
    {0, 19, "sip.contact"},
    {0, 16, "sip.cseq"},
    {0, 698, "sip.data-port"},
    {0, 58, "sip.date"},
    {0, 710, "sip.end-status"},
    {0, 48, "sip.from"},
    {0, 54, "sip.from-tag"},
    {0, 551, "sip.media-attr"},
    {0, 668, "sip.media-attr"},
    {0, 742, "sip.media-attr"},
    {0, 670, "sip.media-attr"},
    {0, 664, "sip.media-attr"},
    {0, 667, "sip.media-attr"},
    {0, 666, "sip.media-attr"},
    {0, 669, "sip.media-attr"},
    {0, 665, "sip.media-attr"},
    {0, 663, "sip.media-attr"},
    {0, 671, "sip.media-attr"},
    {0, 700, "sip.media-format"},
    {0, 699, "sip.media-proto"},
    {0, 697, "sip.media-type"},
    {0, 555, "sip.method"},
    {0, 4, "sip.mime-type"},
    {0, 22, "sip.p-asserted-id"},
    {0, 59, "sip.proxy-authorization"},
    {0, 15, "sip.reason"},
    {0, 21, "sip.record-route"},
    {0, 23, "sip.remote-party-id"},
    {0, 7, "sip.reply-code"},
    {0, 50, "sip.request-call-id"},
    {0, 47, "sip.server-agent"},
    {0, 9, "sip.session-duration"},
    {0, 14, "sip.setup-delay"},
    {0, 709, "sip.start-time"},
    {0, 607, "sip.subject"},
    {0, 17, "sip.time-before-spk"},
    {0, 49, "sip.to"},
    {0, 55, "sip.to-tag"},
    {0, 20, "sip.uri"},
    {0, 626, "sip.user-agent"},
    {0, 36, "sip.user-id"},
    {0, 18, "sip.via"},
    {0, 60, "sip.www-authenticate"},
    {0, 617, "sip.event"},
    {0, 24, "sip.event"},
    {0, 522, "sip.event"},
    {0, 0, nullptr},
};

// A time span of two 64-bit fields (seconds, microseconds) in microseconds, in 32-bit arithmetic.
unsigned spanMicros(const QosmosAttrInfo* attr) {
    std::uint64_t fields[2] = {0, 0};
    if (attr->value && attr->valueLen >= 16) std::memcpy(fields, attr->value, sizeof fields);
    return static_cast<std::uint32_t>(fields[0]) * 1000000u + static_cast<std::uint32_t>(fields[1]);
}

std::string textOf(const QosmosAttrInfo* attr) {
    return makeAttrString(attr->value, attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0);
}

template <class V>
V readValue(const QosmosAttrInfo* attr) {
    V v{};
    if (attr->value && attr->valueLen >= static_cast<std::int32_t>(sizeof v))
        std::memcpy(&v, attr->value, sizeof v);
    return v;
}

std::size_t writtenLength(const ferrowind::YajlGen& writer) {
    const unsigned char* buffer = nullptr;
    std::size_t length = 0;
    if (yajl_gen_get_buf(writer.get(), &buffer, &length) != yajl_gen_status_ok) return 0;
    return length;
}

}  // namespace sip_handler_detail

const _TERM_ATTR_TUPLE* SipProtocolHandler::getAttributeMappingTable() { return sip_handler_detail::kTerms; }

void SipProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(182, getAttributeMappingTable(), vocabulary);
}

// Message attributes go to one event (key 24), call attributes to one per direction (522, and
// 522 with the server-side bit); the engine's end flag is turned into the end mark here.
bool SipProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                            const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    using namespace sip_handler_detail;
    if ((attr->flags & 1) && (attr->attrId == kMessage || attr->attrId == kCall)) return false;
    if (attr->attrId == kCall || attr->parentId == kCall)
        attr->parentId = attr->direction == 2 ? (kCall | kServerSide) : kCall;
    else
        attr->parentId = kMessage;
    if (attr->flags & QMDPI_AFLAG_END) attr->attrId = QMDPI_ATTR_END_OF_MESSAGE;
    return Family::processQosmosEvent(events, ctx, flowTerms, attr);
}

SipTermExtractor::SipTermExtractor(const AttrTermMap& map)
    : TermExtractor(map), m_media_writer(std::make_unique<ferrowind::YajlGen>(false)) {}

bool SipTermExtractor::processMediaAttr(const QosmosAttrInfo* attr) {
    using namespace sip_handler_detail;
    const int id = attr->attrId;
    if (id == kMedia) {
        closeJsonMap();
        ferrowind::YajlGen::validateStatus(m_media_writer->mapOpen());
        m_media_map_open = true;
        return true;
    }
    if (!((id >= 663 && id <= 671) || id == 742)) return false;
    // A member with no open description has no object to go into: it is dropped.
    if (!m_media_map_open) return true;
    const unsigned limit = QosmosProtocol::m_max_field_size.load();
    if (limit != 0 && writtenLength(*m_media_writer) > limit) return true;
    ferrowind::YajlGen& w = *m_media_writer;
    switch (id) {
        case 663:
            w.jsonEmit("media_attr_type", static_cast<int>(readValue<std::int32_t>(attr)));
            break;
        case 664:
            w.jsonEmit("media_attr_encoding", textOf(attr));
            break;
        case 665:
            w.jsonEmit("media_attr_rate", textOf(attr));
            break;
        case 666:
            w.jsonEmit("media_attr_param", textOf(attr));
            break;
        case 667:
            w.jsonEmit("media_attr_label", textOf(attr));
            break;
        case 668:
            if (attr->valueLen == 4) {
                const auto* b = reinterpret_cast<const unsigned char*>(attr->value);
                char dotted[16];
                std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
                w.jsonEmit("media_attr_addr", std::string(dotted));
            } else {
                w.jsonEmit("media_attr_addr", textOf(attr));
            }
            break;
        case 669:
            w.jsonEmit("media_attr_port", static_cast<int>(readValue<std::uint16_t>(attr)));
            break;
        case 670:
            w.jsonEmit("media_attr_channel", textOf(attr));
            break;
        case 671:
            w.jsonEmit("media_attr_value", textOf(attr));
            break;
        default:  // 742
            w.jsonEmit("media_attr_addr_v6", textOf(attr));
            break;
    }
    ++m_attr_count;
    return true;
}

void SipTermExtractor::closeJsonMap() {
    if (!m_media_map_open) return;
    m_media_map_open = false;
    ferrowind::YajlGen::validateStatus(m_media_writer->mapClose());
    const unsigned char* buffer = nullptr;
    std::size_t length = 0;
    std::string text;
    if (yajl_gen_get_buf(m_media_writer->get(), &buffer, &length) == yajl_gen_status_ok && buffer)
        text.assign(reinterpret_cast<const char*>(buffer), length);
    auto term = m_attr_terms.find({182, sip_handler_detail::kMedia});
    if (m_event && term != m_attr_terms.end()) m_event->setString(term->second, text);
    m_media_writer = std::make_unique<ferrowind::YajlGen>(false);
}

bool SipTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    using namespace sip_handler_detail;
    if (processMediaAttr(attr)) return true;
    closeJsonMap();
    if (!m_event) return false;
    auto hasCallId = [&] {
        auto it = m_attr_terms.find({182, kCallId});
        return it != m_attr_terms.end() && m_event->isDefined(it->second);
    };
    switch (attr->attrId) {
        case 14:
        case 17:
        case 9:
        case 521: {
            if ((attr->attrId == 9 || attr->attrId == 521) && (m_timed_out || !hasCallId())) return false;
            TermRef term = termOf(attr);
            if (term == ferrowind::Vocabulary::UNDEFINED_TERM_REF) return false;
            ++m_attr_count;
            m_event->insert(term, spanMicros(attr));
            return true;
        }
        case 710:
            if (textOf(attr) == "TIMEOUT") {
                m_timed_out = !hasCallId();
            } else {
                m_timed_out = false;
            }
            if (m_timed_out) return false;
            break;
        default:
            break;
    }
    return TermExtractor::processEvent(attr, ctx);
}

void SipTermExtractor::finishEvent(const ferrowind::FlowTerms& flowTerms) {
    closeJsonMap();
    TermExtractor::finishEvent(flowTerms);
}

}  // namespace qosmos::handlers
