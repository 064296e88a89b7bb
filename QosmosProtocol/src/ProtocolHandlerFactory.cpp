#include <qosmos/ProtocolHandlerFactory.hpp>
#include <qosmos/QosmosDpiManager.hpp>

#include <dpi/catalogue.hpp>

#include <iostream>

std::vector<qosmos::handlers::HandlerStatistics> qosmos::handlers::handlerStatistics() {
    std::vector<HandlerStatistics> out;
    for (const HandlerDef& d : handlerTable()) {
        const HandlerCounters& c = *d.counters;
        out.push_back({d.id, d.eventTerm, c.flows.load(std::memory_order_relaxed),
                       c.attributes.load(std::memory_order_relaxed), c.events.load(std::memory_order_relaxed),
                       c.errors.load(std::memory_order_relaxed)});
    }
    return out;
}

std::shared_ptr<ProtocolHandlerBase> ProtocolHandlerFactory::create(int id,
                                                                    ferrowind::EventFactory& factory) const {
    for (const HandlerDef& d : handlerTable()) {
        if (d.id != id) continue;
        std::shared_ptr<ProtocolHandlerBase> handler = d.create();
        handler->setEventFactory(&factory);
        handler->counters().flows.fetch_add(1, std::memory_order_relaxed);
        return handler;
    }
    return nullptr;
}

void ProtocolHandlerFactory::setVocabulary(const Vocabulary& vocabulary) {
    for (const HandlerDef& d : handlerTable()) d.setVocabulary(vocabulary);
    for (const std::string& problem : checkVocabulary(vocabulary))
        std::cerr << "Protocol handler term does not fit the vocabulary: " << problem << std::endl;
}

void ProtocolHandlerFactory::setEventTerms(const Vocabulary&, const std::set<TermRef>& wanted) {
    const bool engine = QosmosDpiManager::running();
    for (const HandlerDef& d : handlerTable()) {
        if (d.switching == HandlerSwitching::own) continue;
        const bool on = wanted.count(d.termMap->m_event_term_ref) != 0;
        d.enabled->store(on);
        if (!engine) continue;
        if (on && !d.registered->load()) {
            d.termMap->setProtocolAttributeHooks();
            d.registered->store(true);
        } else if (!on && d.registered->load() && d.switching == HandlerSwitching::onAndOff) {
            d.termMap->removeProtocolAttributeHooks();
            d.registered->store(false);
        }
    }
}

void ProtocolHandlerFactory::setProtocolAttributeHooks() {
    for (const HandlerDef& d : handlerTable()) {
        if (!d.enabled->load() || d.registered->load()) continue;
        for (int a : d.extraAttributes) QosmosDpiManager::regAttrInternal(d.id, a, true);
        d.termMap->setProtocolAttributeHooks();
        d.registered->store(true);
    }
}

void ProtocolHandlerFactory::removeProtocolAttributeHooks() {
    for (const HandlerDef& d : handlerTable()) {
        if (!d.registered->load()) continue;
        for (int a : d.extraAttributes) QosmosDpiManager::regAttrInternal(d.id, a, false);
        d.termMap->removeProtocolAttributeHooks();
        d.registered->store(false);
    }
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
    for (const HandlerDef& d : handlerTable()) {
        for (const _TERM_ATTR_TUPLE* row = d.table(); row->attributeId != 0 || row->termName; ++row) {
            if (!row->termName) continue;
            TermRef ref = vocabulary.findTerm(row->termName);
            if (ref == Vocabulary::UNDEFINED_TERM_REF) {
                problems.push_back(std::string(row->termName) + ": missing");
                continue;
            }
            const int have = vocabulary.getTerm(ref).type;
            if (row->attributeId == QMDPI_ATTR_END_OF_MESSAGE || std::string(row->termName) == d.eventTerm)
                continue;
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
            if (want != 0 && want != have)
                problems.push_back(std::string(row->termName) + ": vocabulary type " + std::to_string(have) +
                                   ", handler stores " + std::to_string(want));
        }
    }
    return problems;
}
