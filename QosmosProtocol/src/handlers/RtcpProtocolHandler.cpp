#include <qosmos/RtcpProtocolHandler.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>

namespace qosmos::handlers {

namespace rtcp_handler_detail {

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, 7, "rtcp.packet-type"},
    {0, 11, "rtcp.ssrc"},
    {0, 1, "rtcp.sdes-cname"},
    {0, 577, "rtcp.sdes-name"},
    {0, 2, "rtcp.sdes-email"},
    {0, 3, "rtcp.sdes-phone"},
    {0, 4, "rtcp.sdes-loc"},
    {0, 5, "rtcp.sdes-tool"},
    {0, 6, "rtcp.sdes-note"},
    {0, 10, "rtcp.rr-block-ssrc"},
    {0, 28, "rtcp.rr-fcnlost"},
    {0, 9, "rtcp.rr-cumlost"},
    {0, 29, "rtcp.rr-highestseqnum"},
    {0, 8, "rtcp.rr-jitter"},
    {0, 30, "rtcp.rr-lsr"},
    {0, 31, "rtcp.rr-dlsr"},
    {0, 34, "rtcp.sr-ntp-ts-msw"},
    {0, 35, "rtcp.sr-ntp-ts-lsw"},
    {0, 15, "rtcp.sr-rtp-ts"},
    {0, 16, "rtcp.sr-pkt-count"},
    {0, 17, "rtcp.sr-octet-count"},
    {0, 19, "rtcp.sr-block-ssrc"},
    {0, 20, "rtcp.sr-fcnlost"},
    {0, 21, "rtcp.sr-cumlost"},
    {0, 22, "rtcp.sr-highestseqnum"},
    {0, 23, "rtcp.sr-jitter"},
    {0, 24, "rtcp.sr-lsr"},
    {0, 25, "rtcp.sr-dlsr"},
    {0, 32, "rtcp.event"},
    {0, 33, "rtcp.event"},
    {0, 617, "rtcp.event"},
    {0, 0, nullptr},
};

}  // namespace rtcp_handler_detail

const _TERM_ATTR_TUPLE* RtcpProtocolHandler::getAttributeMappingTable() {
    return rtcp_handler_detail::kTerms;
}

void RtcpProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(kId, getAttributeMappingTable(), vocabulary);
    m_ntp_timestamp_msw_term_ref = findTerm(vocabulary, "rtcp.sr-ntp-ts-msw");
    m_ntp_timestamp_lsw_term_ref = findTerm(vocabulary, "rtcp.sr-ntp-ts-lsw");
    m_ntp_timestamp_term_ref = findTerm(vocabulary, "rtcp.sr-ntp-ts");
}

// After the low word of a sender report's NTP timestamp: the timestamp as a date and time
// (NTP era 0, from 1900), the fraction in microseconds truncated.
void RtcpProtocolHandler::afterAttribute(RtcpTermExtractor& x, const QosmosAttrInfo* attr) {
    if (attr->attrId != 35 || !x.m_event) return;
    unsigned msw = 0, lsw = 0;
    if (!x.m_event->getUInt(m_ntp_timestamp_msw_term_ref.load(), msw) ||
        !x.m_event->getUInt(m_ntp_timestamp_lsw_term_ref.load(), lsw))
        return;
    static const boost::posix_time::ptime kNtpEpoch(boost::gregorian::date(1900, 1, 1));
    auto micros = static_cast<std::int64_t>(std::trunc(lsw * 1000000.0 * std::ldexp(1.0, -32)));
    x.m_event->insert(m_ntp_timestamp_term_ref.load(),
                      kNtpEpoch + boost::posix_time::seconds(msw) + boost::posix_time::microseconds(micros));
    ++x.m_attr_count;
}

void RtcpTermExtractor::finishEvent(const ferrowind::FlowTerms& flowTerms) {
    setReverseDirectionFlag(m_direction == 2);
    TermExtractor::finishEvent(flowTerms);
}

}  // namespace qosmos::handlers
