// SSH: one "ssh.event" per turn of the connection's clear start, with the time
// the server took to answer (the engine's response time).
#pragma once

#include <qosmos/FlowDirectionProtocolHandler.hpp>

namespace qosmos::handlers {

class SSHTermExtractor : public TermExtractor {
public:
    using TermExtractor::TermExtractor;

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;
};

class SSHProtocolHandler : public FlowDirectionProtocolHandler<SSHProtocolHandler, 198, SSHTermExtractor> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
};

}  // namespace qosmos::handlers
