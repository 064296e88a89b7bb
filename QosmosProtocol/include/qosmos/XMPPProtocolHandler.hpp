// XMPP: one "xmpp.event" per stanza of either direction, its terms taken from the
// attributes as they come; a call's duration becomes microseconds.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

namespace qosmos::handlers {

class XMPPTermExtractor : public TermExtractor {
public:
    using TermExtractor::TermExtractor;

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;
};

class XMPPProtocolHandler
    : public HierarchicalProtocolHandler<XMPPProtocolHandler, 94, XMPPTermExtractor, 5ul> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
