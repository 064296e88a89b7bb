#include <qosmos/ProtocolHandlerFactory.hpp>
#include <qosmos/QosmosDpiManager.hpp>

#include <dpi/catalogue.hpp>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <vector>

namespace qosmos::handlers {

namespace handler_registry {

// Set by tests only, before any flow or configuration uses the registry.
std::span<const HandlerDef> extraLines;

// Every line: the table's, then the extra ones.
template <class F>
void forEachLine(F&& f) {
    for (const HandlerDef& d : handlerTable()) f(d);
    for (const HandlerDef& d : extraLines) f(d);
}

// The first line of each protocol id, sorted by id: a flow's handler is found by a search of a
// few contiguous entries instead of a walk over every line (each a cold read of its own). Built
// at the first look-up, and again when tests set their lines (before any flow).
struct LineById {
    int id;
    const HandlerDef* def;
};
struct {
    std::vector<LineById> lines;
    std::atomic<bool> ready{false};  // beside the lines: a look-up reads one cache line
    std::mutex building;
} byId;

void buildIndex() {
    std::vector<LineById> lines;
    forEachLine([&](const HandlerDef& d) { lines.push_back({d.id, &d}); });
    std::stable_sort(lines.begin(), lines.end(),
                     [](const LineById& a, const LineById& b) { return a.id < b.id; });
    lines.erase(std::unique(lines.begin(), lines.end(),
                            [](const LineById& a, const LineById& b) { return a.id == b.id; }),
                lines.end());
    byId.lines = std::move(lines);
    byId.ready.store(true, std::memory_order_release);
}

const HandlerDef* lineFor(int id) {
    if (!byId.ready.load(std::memory_order_acquire)) {
        std::lock_guard lock(byId.building);
        if (!byId.ready.load(std::memory_order_relaxed)) buildIndex();
    }
    const auto& lines = byId.lines;
    auto it =
        std::lower_bound(lines.begin(), lines.end(), id, [](const LineById& l, int v) { return l.id < v; });
    return it != lines.end() && it->id == id ? it->def : nullptr;
}

void registerExtras(const HandlerDef& d, bool reg) {
    for (int a : d.extraAttributes) QosmosDpiManager::regAttrInternal(d.id, a, reg);
}

}  // namespace handler_registry

void setExtraHandlerLines(std::span<const HandlerDef> lines) {
    handler_registry::extraLines = lines;
    std::lock_guard lock(handler_registry::byId.building);
    handler_registry::buildIndex();  // before any flow, like the lines themselves
}

std::vector<HandlerStatistics> handlerStatistics() {
    std::vector<HandlerStatistics> out;
    handler_registry::forEachLine([&](const HandlerDef& d) {
        const HandlerCounters& c = *d.counters;
        out.push_back({d.id, d.eventTerm, c.load(HandlerCounters::flows), c.load(HandlerCounters::attributes),
                       c.load(HandlerCounters::events), c.load(HandlerCounters::errors)});
    });
    return out;
}

std::shared_ptr<ProtocolHandlerBase> ProtocolHandlerFactory::create(int id,
                                                                    ferrowind::EventFactory& factory) const {
    const HandlerDef* d = handler_registry::lineFor(id);
    if (!d) return {};
    std::shared_ptr<ProtocolHandlerBase> handler = d->create();
    handler->setEventFactory(&factory);
    handler->counters().add(HandlerCounters::flows, 1);
    return handler;
}

void ProtocolHandlerFactory::setVocabulary(const Vocabulary& vocabulary) {
    handler_registry::forEachLine([&](const HandlerDef& d) { d.setVocabulary(vocabulary); });
    for (const std::string& problem : checkVocabulary(vocabulary))
        std::cerr << "Protocol handler term does not fit the vocabulary: " << problem << std::endl;
}

void ProtocolHandlerFactory::setEventTerms(const Vocabulary& vocabulary, const std::set<TermRef>& wanted) {
    handler_registry::forEachLine([&](const HandlerDef& d) {
        if (d.switching == HandlerSwitching::own)
            d.setEventTerms(vocabulary, wanted);
        else
            switchHandlerClass(wanted.count(d.termMap->m_event_term_ref) != 0, d.switching, *d.enabled,
                               *d.registered, *d.termMap);
        if (d.setOwnSwitches) d.setOwnSwitches(vocabulary, wanted);
    });
}

void ProtocolHandlerFactory::setProtocolAttributeHooks() {
    handler_registry::forEachLine([](const HandlerDef& d) {
        if (d.setHooks) {
            d.setHooks();
            return;
        }
        if (d.registered->load()) return;
        const bool whetherOff = d.extraRegistration == ExtraRegistration::whetherOff;
        if (whetherOff) handler_registry::registerExtras(d, true);
        if (!d.enabled->load()) return;
        if (!whetherOff) handler_registry::registerExtras(d, true);
        d.termMap->setProtocolAttributeHooks();
        d.registered->store(true);
    });
}

void ProtocolHandlerFactory::removeProtocolAttributeHooks() {
    handler_registry::forEachLine([](const HandlerDef& d) {
        if (d.removeHooks) {
            d.removeHooks();
            return;
        }
        if (!d.registered->load()) return;
        handler_registry::registerExtras(d, false);
        d.termMap->removeProtocolAttributeHooks();
        d.registered->store(false);
    });
}

void ProtocolHandlerFactory::setProtocolTuneAttribute(const char* protocol, const char* tuneName, int value) {
    int rc = qmdpi_bundle_tune_set(QosmosDpiManager::bundle(), protocol, tuneName, value);
    if (rc < 0) {
        const char* text = qmdpi_error_get_string(QosmosDpiManager::bundle(), rc);
        std::cerr << "Error set the tune for proto: " << protocol << ", tune_name: " << tuneName
                  << ", error: " << (text ? text : "") << std::endl;
    }
}

std::vector<std::string> ProtocolHandlerFactory::checkVocabulary(const Vocabulary& vocabulary) {
    std::vector<std::string> problems;
    handler_registry::forEachLine([&](const HandlerDef& d) {
        const auto check = [&](const char* termName, int want) {
            TermRef ref = vocabulary.findTerm(termName);
            if (ref == Vocabulary::UNDEFINED_TERM_REF) {
                problems.push_back(std::string(termName) + ": missing");
                return;
            }
            const int have = vocabulary.getTerm(ref).type;
            if (want > 0 && want != have)
                problems.push_back(std::string(termName) + ": vocabulary type " + std::to_string(have) +
                                   ", handler stores " + std::to_string(want));
        };
        // The event term, also of a class without a table (a class switched by its own terms).
        check(d.eventTerm, 0);
        if (!d.table) return;
        for (const _TERM_ATTR_TUPLE* row = d.table(); row->attributeId != 0 || row->termName; ++row) {
            if (!row->termName || std::string(row->termName) == d.eventTerm) continue;
            if (row->attributeId == QMDPI_ATTR_END_OF_MESSAGE) {
                check(row->termName, 0);
                continue;
            }
            int want = -1;
            for (const auto& [term, type] : d.storedTypes)
                if (std::string(term) == row->termName) want = type;
            if (want < 0) {
                const dpi::AttrEntry* a =
                    dpi::findAttr(row->protocolId ? row->protocolId : d.id, row->attributeId);
                if (!a) {
                    problems.push_back(std::string(row->termName) + ": attribute " +
                                       std::to_string(row->attributeId) + " unknown to the engine");
                    continue;
                }
                want = dpi::vocabularyTypeOf(a->type);
            }
            check(row->termName, want);
        }
        for (int a : d.extraAttributes)
            if (!dpi::findAttr(d.id, a))
                problems.push_back(std::string(d.eventTerm) + ": extra attribute " + std::to_string(a) +
                                   " unknown to the engine");
    });
    return problems;
}

}  // namespace qosmos::handlers
