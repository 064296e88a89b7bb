// SIP: "sip.event"s for messages (attributes under 24) and for calls (under 522, one event per
// direction); each SDP media description of a message becomes one compact JSON object of
// "sip.media-attr".
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

#include <ferrowind/YajlGen.hpp>

#include <memory>

namespace qosmos::handlers {

class SipTermExtractor : public TermExtractor {
public:
    explicit SipTermExtractor(const AttrTermMap& map);

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;
    void finishEvent(const ferrowind::FlowTerms& flowTerms) override;

    bool processMediaAttr(const QosmosAttrInfo* attr);
    void closeJsonMap();

    bool m_media_map_open = false;
    std::unique_ptr<ferrowind::YajlGen> m_media_writer;
    bool m_timed_out = false;
};

class SipProtocolHandler
    : public HierarchicalProtocolHandler<SipProtocolHandler, 182, SipTermExtractor, 5ul> {
public:
    using Family = HierarchicalProtocolHandler<SipProtocolHandler, 182, SipTermExtractor, 5ul>;

    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override;

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
