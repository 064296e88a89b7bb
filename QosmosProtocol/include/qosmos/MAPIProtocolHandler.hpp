// MAPI (Exchange RPC): one "mapi.event" per client turn and its answer, its mail
// fields on the shared email. terms.
#pragma once

#include <qosmos/FlowDirectionProtocolHandler.hpp>

namespace qosmos::handlers {

class MAPIProtocolHandler : public FlowDirectionProtocolHandler<MAPIProtocolHandler, 110, TermExtractor> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
};

}  // namespace qosmos::handlers
