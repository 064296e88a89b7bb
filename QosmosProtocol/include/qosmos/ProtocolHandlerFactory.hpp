// The one registry of the DPI protocol handlers: creates the handler of a DPI
// protocol id, gives the handler classes their terms, switches them on and off
// from the terms the streams want and keeps the engine's attribute
// registrations in line. Adding a protocol: its handler file and one line in
// the table of src/handlers/HandlerTable.cpp.
#pragma once

#include <qosmos/ProtocolHandler.hpp>

#include <ferrowind/Vocabulary.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qosmos::handlers {

// When a line's extra attributes are registered by the engine-start pass.
enum class ExtraRegistration {
    withClass,   // with the class's term map, while it is enabled
    whetherOff,  // whenever the class is not registered, enabled or not
};

// One handler class: one line of the table. The first fields are the line as
// written; the rest come from the class (define<T>).
struct HandlerDef {
    using Vocabulary = ferrowind::Vocabulary;
    using TermSwitch = void (*)(const Vocabulary&, const std::set<TermRef>&);

    int id;
    const char* eventTerm;
    HandlerSwitching switching;
    std::vector<int> extraAttributes;  // registered at engine start (setProtocolAttributeHooks)
    // Term rows whose value the handler stores with a type of its own (name for a
    // code, a duration...), or never stores: term id -> vocabulary type, 0 none.
    std::vector<std::pair<const char*, int>> storedTypes;
    ExtraRegistration extraRegistration = ExtraRegistration::withClass;

    std::shared_ptr<ProtocolHandlerBase> (*create)() = nullptr;
    const _TERM_ATTR_TUPLE* (*table)() = nullptr;  // null: the class has no term table
    void (*setVocabulary)(const Vocabulary&) = nullptr;
    // The class's own enable switch (switching `own`): T::setEventTerms.
    TermSwitch setEventTerms = nullptr;
    // Switches of the class beside its enable switch (SQL analysis, a file
    // cache), set after it: T::setOwnSwitches.
    TermSwitch setOwnSwitches = nullptr;
    // The class's own registration in place of its term map's (HTTP):
    // T::setProtocolAttributeHooks and T::removeProtocolAttributeHooks.
    void (*setHooks)() = nullptr;
    void (*removeHooks)() = nullptr;
    // The attributes such a class registers itself: T::registeredAttributes.
    const std::vector<int>& (*ownAttributes)() = nullptr;
    std::atomic<bool>* enabled = nullptr;
    std::atomic<bool>* registered = nullptr;
    const ProtocolTermMap* termMap = nullptr;
    HandlerCounters* counters = nullptr;
};

// A line for class T, with what the class supplies found by name.
template <class T>
HandlerDef define(int id, const char* eventTerm, HandlerSwitching switching, std::vector<int> extra = {},
                  std::vector<std::pair<const char*, int>> storedTypes = {},
                  ExtraRegistration extraRegistration = ExtraRegistration::withClass) {
    using V = ferrowind::Vocabulary;
    HandlerDef d{id, eventTerm, switching, std::move(extra), std::move(storedTypes), extraRegistration};
    d.create = [] { return std::shared_ptr<ProtocolHandlerBase>(std::make_shared<T>()); };
    if constexpr (requires { T::getAttributeMappingTable(); }) d.table = &T::getAttributeMappingTable;
    d.setVocabulary = &T::setVocabulary;
    if constexpr (requires(const V& v, const std::set<TermRef>& w) { T::setEventTerms(v, w); })
        d.setEventTerms = &T::setEventTerms;
    if constexpr (requires(const V& v, const std::set<TermRef>& w) { T::setOwnSwitches(v, w); })
        d.setOwnSwitches = &T::setOwnSwitches;
    if constexpr (requires {
                      T::setProtocolAttributeHooks();
                      T::removeProtocolAttributeHooks();
                  }) {
        d.setHooks = &T::setProtocolAttributeHooks;
        d.removeHooks = &T::removeProtocolAttributeHooks;
    }
    if constexpr (requires { T::registeredAttributes(); }) d.ownAttributes = &T::registeredAttributes;
    if ((switching == HandlerSwitching::own) != (d.setEventTerms != nullptr))
        throw std::logic_error("handler line " + std::to_string(id) +
                               ": switching 'own' and the class's setEventTerms go together");
    d.enabled = &T::m_is_enabled;
    d.registered = &T::m_hooks_registered;
    d.termMap = &T::m_term_map;
    d.counters = &T::m_counters;
    return d;
}

// The program's handler lines, in the order the registry walks them.
std::span<const HandlerDef> handlerTable();

// Lines the registry walks after the table's own; none in the program. Tests
// register their own handler classes here (and clear them with an empty span).
void setExtraHandlerLines(std::span<const HandlerDef> lines);

// The counters of one handler class, summed over every flow since start.
struct HandlerStatistics {
    int id;                 // DPI protocol id of the table line
    std::string eventTerm;  // e.g. "dns.event"
    std::uint64_t flows;    // handlers made (one per flow and protocol)
    std::uint64_t attributes;
    std::uint64_t events;
    std::uint64_t errors;  // attributes whose handling threw
};

// One entry per line of the handler table, in table order.
std::vector<HandlerStatistics> handlerStatistics();

class ProtocolHandlerFactory {
public:
    using Vocabulary = ferrowind::Vocabulary;

    // A new handler for a DPI protocol id, empty for an id without one.
    std::shared_ptr<ProtocolHandlerBase> create(int id, ferrowind::EventFactory& factory) const;
    void setVocabulary(const Vocabulary& vocabulary);
    void setEventTerms(const Vocabulary& vocabulary, const std::set<TermRef>& wanted);
    void setProtocolAttributeHooks();
    void removeProtocolAttributeHooks();
    void setProtocolTuneAttribute(const char* protocol, const char* tuneName, int value);

    // Every table term the vocabulary lacks or types otherwise than the handler
    // stores it, as "term: reason"; empty when the vocabulary fits.
    static std::vector<std::string> checkVocabulary(const Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
