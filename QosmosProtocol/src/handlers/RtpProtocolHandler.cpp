#include <qosmos/RtpProtocolHandler.hpp>

#include <cstring>

namespace qosmos::handlers {

namespace rtp_handler_detail {

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, 2, "rtp.lost"},         {0, 3, "rtp.unseq"},        {0, 5, "rtp.ssrc"},
    {0, 6, "rtp.timestamp"},    {0, 8, "rtp.mos-session"},  {0, 9, "rtp.rfactor"},
    {0, 10, "rtp.snumber"},     {0, 11, "rtp.codec-name"},  {0, 12, "rtp.payload-data"},
    {0, 13, "rtp.end-session"}, {0, 14, "rtp.codec-index"}, {0, 17, "rtp.session-duration"},
    {0, 798, "rtp.event"},      {0, 617, "rtp.event"},      {0, 0, nullptr},
};

template <class V>
V readValue(const QosmosAttrInfo* attr) {
    V v{};
    if (attr->value && attr->valueLen >= static_cast<std::int32_t>(sizeof v))
        std::memcpy(&v, attr->value, sizeof v);
    return v;
}

// A time span of two 64-bit fields (seconds, microseconds) in microseconds, in 32-bit arithmetic.
unsigned spanMicros(const QosmosAttrInfo* attr) {
    std::uint64_t fields[2] = {0, 0};
    if (attr->value && attr->valueLen >= 16) std::memcpy(fields, attr->value, sizeof fields);
    return static_cast<std::uint32_t>(fields[0]) * 1000000u + static_cast<std::uint32_t>(fields[1]);
}

}  // namespace rtp_handler_detail

const _TERM_ATTR_TUPLE* RtpProtocolHandler::getAttributeMappingTable() { return rtp_handler_detail::kTerms; }

void RtpProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(kId, getAttributeMappingTable(), vocabulary);
}

bool RtpProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                            const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    if (attr->attrId == 798) return true;
    // The datagrams the engine held while it told the stream apart come in the result of the one
    // that decided it: each packet's number opens that packet's own event.
    if (attr->attrId == 10 && ctx.inPacket) {
        const int key = getExtractorKey(*attr);
        for (const auto& e : m_extractors)
            if (e.first == key && e.second->m_event && e.second->m_numbered)
                m_last_packet = ctx.packetCount + 1;
    }
    return MediaStreamProtocolHandler::processQosmosEvent(events, ctx, flowTerms, attr);
}

void RtpTermExtractor::init(ferrowind::EventPtr event) {
    m_ssrc_written = m_codec_index_written = m_codec_name_written = m_numbered = false;
    TermExtractor::init(std::move(event));
}

void RtpTermExtractor::addSsrc() {
    m_event->insert(m_ssrc_term_ref, static_cast<unsigned>(m_ssrc));
    m_ssrc_written = true;
    ++m_attr_count;
}

void RtpTermExtractor::addCodecIndex() {
    m_event->insert(m_codec_index_term_ref, static_cast<unsigned>(m_codec_index));
    m_codec_index_written = true;
    ++m_attr_count;
}

void RtpTermExtractor::addCodecName() {
    m_event->setString(m_codec_name_term_ref, m_codec_name);
    m_codec_name_written = true;
    ++m_attr_count;
}

bool RtpTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    using namespace rtp_handler_detail;
    if (!m_event) return false;
    TermRef term = termOf(attr);
    if (term == ferrowind::Vocabulary::UNDEFINED_TERM_REF) return false;
    switch (attr->attrId) {
        case 5:
            m_ssrc = readValue<std::uint32_t>(attr);
            m_ssrc_term_ref = term;
            addSsrc();
            return true;
        case 14:
            m_codec_index = attr->value && attr->valueLen > 0 ? static_cast<std::uint8_t>(attr->value[0]) : 0;
            m_codec_index_term_ref = term;
            addCodecIndex();
            return true;
        case 11:
            m_codec_name = makeAttrString(attr->value,
                                          attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0);
            m_codec_name_term_ref = term;
            addCodecName();
            return true;
        case 17:
            m_event->insert(term, spanMicros(attr));
            ++m_attr_count;
            return true;
        case 10:
            m_numbered = true;
            // A packet's number carries the stream's identity, once per event.
            if (!m_ssrc_written && m_ssrc_term_ref) addSsrc();
            if (!m_codec_index_written && m_codec_index_term_ref) addCodecIndex();
            if (!m_codec_name_written && m_codec_name_term_ref) addCodecName();
            break;
        case 13:
            if (m_ssrc_term_ref) addSsrc();
            if (m_codec_index_term_ref) addCodecIndex();
            if (m_codec_name_term_ref) addCodecName();
            break;
        default:
            break;
    }
    return TermExtractor::processEvent(attr, ctx);
}

void RtpTermExtractor::finishEvent(const ferrowind::FlowTerms& flowTerms) {
    setReverseDirectionFlag(m_direction == 2);
    TermExtractor::finishEvent(flowTerms);
    if (!m_event) return;
    ferrowind::Event& event = *m_event;
    if (m_client_ip.empty() || m_server_ip.empty() || !m_client_port || !m_server_port) {
        event.getBlob(flowTerms.m_flow_c_ip, m_client_ip);
        event.getBlob(flowTerms.m_flow_s_ip, m_server_ip);
        event.getUInt(flowTerms.m_flow_c_port, m_client_port);
        event.getUInt(flowTerms.m_flow_s_port, m_server_port);
        event.getBlob(flowTerms.m_flow_c_mac, m_client_mac);
        event.getBlob(flowTerms.m_flow_s_mac, m_server_mac);
    }
    auto text = [&](TermRef term, const std::string& kept) {
        if (!event.isDefined(term) && !kept.empty()) event.setString(term, kept);
    };
    auto port = [&](TermRef term, std::uint16_t kept) {
        if (!event.isDefined(term) && kept) event.insert(term, static_cast<unsigned>(kept));
    };
    text(flowTerms.m_flow_c_ip, m_client_ip);
    text(flowTerms.m_flow_s_ip, m_server_ip);
    port(flowTerms.m_flow_c_port, m_client_port);
    port(flowTerms.m_flow_s_port, m_server_port);
    text(flowTerms.m_flow_c_mac, m_client_mac);
    text(flowTerms.m_flow_s_mac, m_server_mac);
    auto time = [&](TermRef term, boost::posix_time::ptime& kept) {
        if (event.isDefined(term))
            event.getDateTime(term, kept);
        else
            event.insert(term, kept);
    };
    time(flowTerms.m_time_end_time, m_end_time);
    time(flowTerms.m_time_iso8601, m_iso8601_time);
}

}  // namespace qosmos::handlers
