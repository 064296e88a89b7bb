// The one registry of the DPI protocol handlers: creates the handler of a DPI
// protocol id, gives the handler classes their terms, switches them on and off
// from the terms the streams want and keeps the engine's attribute
// registrations in line. Adding a protocol: its handler file and one line in
// the table of src/handlers/HandlerTable.cpp.
#pragma once

#include <qosmos/ProtocolHandler.hpp>

#include <ferrowind/Vocabulary.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

// How a class is switched by the registry.
enum class HandlerSwitching {
    onAndOff,  // registered when enabled, unregistered when disabled
    onOnly,    // registration stays when disabled (flow-direction classes)
    own,       // the class's own setEventTerms decides
};

// One handler class: one line of the table.
struct HandlerDef {
    int id;
    const char* eventTerm;
    HandlerSwitching switching;
    std::shared_ptr<ProtocolHandlerBase> (*create)();
    const _TERM_ATTR_TUPLE* (*table)();
    void (*setVocabulary)(const ferrowind::Vocabulary&);
    std::atomic<bool>* enabled;
    std::atomic<bool>* registered;
    const ProtocolTermMap* termMap;
    const HandlerCounters* counters;
    std::vector<int> extraAttributes;  // registered with the class at engine start
    // Term rows whose value the handler stores with a type of its own (name for a
    // code, a duration...), or never stores: term id -> vocabulary type, 0 none.
    std::vector<std::pair<const char*, int>> storedTypes;
};

std::span<const HandlerDef> handlerTable();

namespace qosmos::handlers {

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

}  // namespace qosmos::handlers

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
