// RTCP: one "rtcp.event" per report (each source opens one), per direction; a sender report's
// NTP timestamp also as a date and time.
#pragma once

#include <qosmos/MediaStreamProtocolHandler.hpp>

#include <cstdint>

namespace qosmos::handlers {

class RtcpTermExtractor : public TermExtractor {
public:
    RtcpTermExtractor(const AttrTermMap& map, std::int32_t direction)
        : TermExtractor(map), m_direction(direction) {}

    void finishEvent(const ferrowind::FlowTerms& flowTerms) override;

    std::int32_t m_direction = 0;
};

class RtcpProtocolHandler : public MediaStreamProtocolHandler<RtcpProtocolHandler, RtcpTermExtractor> {
public:
    static constexpr int kId = 174;
    static constexpr int kStartAttr = 11;  // rtcp.ssrc
    static constexpr bool kAppendEmpty = true;

    void afterAttribute(RtcpTermExtractor& x, const QosmosAttrInfo* attr);

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);

    static inline std::atomic<TermRef> m_ntp_timestamp_msw_term_ref{0};
    static inline std::atomic<TermRef> m_ntp_timestamp_lsw_term_ref{0};
    static inline std::atomic<TermRef> m_ntp_timestamp_term_ref{0};
};

}  // namespace qosmos::handlers
