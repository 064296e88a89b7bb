// SMPP: one "smpp.event" per client turn and its answer, with the message's
// addresses and its text in UTF-8.
#pragma once

#include <qosmos/FlowDirectionProtocolHandler.hpp>

namespace qosmos::handlers {

class SmppProtocolHandler : public FlowDirectionProtocolHandler<SmppProtocolHandler, 738, TermExtractor> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
};

}  // namespace qosmos::handlers
