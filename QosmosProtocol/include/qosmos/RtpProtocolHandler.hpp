// RTP: one "rtp.event" per packet with attributes and per direction; the stream's source,
// codec, addresses and times are kept from event to event. The quality figures are the engine's.
#pragma once

#include <qosmos/MediaStreamProtocolHandler.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>

namespace qosmos::handlers {

class RtpTermExtractor : public TermExtractor {
public:
    RtpTermExtractor(const AttrTermMap& map, std::int32_t direction)
        : TermExtractor(map), m_direction(direction) {}

    void init(ferrowind::EventPtr event) override;
    void finishEvent(const ferrowind::FlowTerms& flowTerms) override;
    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;

    std::int32_t m_direction = 0;
    TermRef m_ssrc_term_ref = 0;
    std::uint32_t m_ssrc = 0;
    bool m_ssrc_written = false;
    TermRef m_codec_index_term_ref = 0;
    std::uint8_t m_codec_index = 0;
    bool m_codec_index_written = false;
    TermRef m_codec_name_term_ref = 0;
    std::string m_codec_name;
    bool m_codec_name_written = false;
    bool m_numbered = false;  // the event holds a packet's number
    std::string m_client_ip, m_server_ip;
    std::uint16_t m_client_port = 0, m_server_port = 0;
    std::string m_client_mac, m_server_mac;
    boost::posix_time::ptime m_end_time{boost::posix_time::not_a_date_time};
    boost::posix_time::ptime m_iso8601_time{boost::posix_time::not_a_date_time};

private:
    void addSsrc();
    void addCodecIndex();
    void addCodecName();
};

class RtpProtocolHandler : public MediaStreamProtocolHandler<RtpProtocolHandler, RtpTermExtractor> {
public:
    static constexpr int kId = 175;
    static constexpr int kStartAttr = 13;  // rtp.end-session
    static constexpr bool kAppendEmpty = false;

    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override;

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
