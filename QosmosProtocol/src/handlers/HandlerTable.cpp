// The handler table: one line per DPI protocol that becomes events.
#include <qosmos/DnsProtocolHandler.hpp>
#include <qosmos/ProtocolHandlerFactory.hpp>

namespace handler_table {

template <class T, class... A>
std::shared_ptr<ProtocolHandlerBase> make() {
    return std::make_shared<T>();
}

template <class T>
HandlerDef define(int id, const char* eventTerm, HandlerSwitching switching, std::vector<int> extra = {},
                  std::vector<std::pair<const char*, int>> storedTypes = {}) {
    return HandlerDef{id,
                      eventTerm,
                      switching,
                      &make<T>,
                      &T::getAttributeMappingTable,
                      &T::setVocabulary,
                      &T::m_is_enabled,
                      &T::m_hooks_registered,
                      &T::m_term_map,
                      &T::m_counters,
                      std::move(extra),
                      std::move(storedTypes)};
}

// Vocabulary type codes (ferrowind::Vocabulary::DataType).
constexpr int kUint32 = 6, kString = 13, kNone = 0;

}  // namespace handler_table

std::span<const HandlerDef> handlerTable() {
    using namespace handler_table;
    static const std::vector<HandlerDef> table = {
        define<DnsProtocolHandler>(32, "dns.event", HandlerSwitching::onAndOff, {},
                                   {{"dns.pktdata", kNone},
                                    {"dns.query-type", kString},
                                    {"dns.reply-code", kString},
                                    {"dns.response-time", kUint32}}),
        // new protocols above this line (scripts/new-protocol.sh)
    };
    return table;
}
