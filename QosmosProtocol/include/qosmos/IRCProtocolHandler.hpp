// IRC: one "irc.event" per message of either direction, its terms taken from the
// attributes as they come; the command is the event's value.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

namespace qosmos::handlers {

class IRCProtocolHandler : public HierarchicalProtocolHandler<IRCProtocolHandler, 90, TermExtractor, 5ul> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
