// Request/reply pairing handlers: one extractor per open message, found by the
// attribute's extractor key; a message's event leaves at its end mark, when
// more than maxOpen messages are open, or at flow end. The indexed variant
// joins a message with the earlier one of another key that carries the same
// index (a request and its reply) into one event.
#pragma once

#include <qosmos/ProtocolHandler.hpp>

#include <ferrowind/Exception.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qosmos::handlers {

template <class T, int id, class Extractor, unsigned long maxOpen>
class HierarchicalProtocolHandler : public ProtocolHandler<T> {
public:
    using EventContainer = ferrowind::EventContainer;
    using FlowTerms = ferrowind::FlowTerms;
    using ExtractorPtr = std::shared_ptr<Extractor>;
    using Base = ProtocolHandler<T>;

    int getId() const override { return id; }
    bool isEnabled() const override { return Base::m_is_enabled.load(std::memory_order_relaxed); }
    std::uint32_t attr_count() const override {
        std::uint32_t n = 0;
        for (const auto& e : m_extractors) n += e.second->m_attr_count;
        return n;
    }

    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override {
        return processPaired(events, ctx, flowTerms, attr, nullptr);
    }

    bool processFlowContext(EventContainer&, const FlowPacketContext&, const FlowTerms&) override {
        return false;
    }

    bool finishAllEvents(EventContainer& events, const FlowPacketContext&,
                         const FlowTerms& flowTerms) override {
        bool any = false;
        for (auto& e : m_extractors) {
            if (e.second->empty()) continue;
            e.second->finishEvent(flowTerms);
            Base::emit(events, e.second->m_event);
            any = true;
        }
        reset();
        return any;
    }

    void reset() override { m_extractors.clear(); }

    virtual bool finishExtractor(ExtractorPtr& extractor, const FlowTerms& flowTerms, EventContainer& events,
                                 bool remove) {
        bool emitted = false;
        if (!extractor->empty()) {
            extractor->finishEvent(flowTerms);
            Base::emit(events, extractor->m_event);
            emitted = true;
        }
        if (remove) removeEntry(extractor);
        return emitted;
    }

    ExtractorPtr getExtractor(const QosmosAttrInfo* attr, const FlowPacketContext& ctx) {
        ExtractorPtr* slot = openExtractor(attr, ctx);
        return slot ? *slot : ExtractorPtr();
    }

    // The open list's entry that takes the attribute, null when none does. The entry stays valid
    // until the list changes: every attribute is handed on without a count of its own.
    virtual ExtractorPtr* openExtractor(const QosmosAttrInfo* attr, const FlowPacketContext& ctx) {
        int key = getExtractorKey(*attr);
        for (auto& e : m_extractors)
            if (e.first == key) return &e.second;
        if (key != 0) {
            for (auto& e : m_extractors)
                if (e.first == 0) {
                    e.first = key;  // a message begun without a parent adopts the key
                    return &e.second;
                }
            return nullptr;
        }
        for (auto& e : m_extractors)
            if (e.second->m_last_packet == static_cast<std::int32_t>(ctx.packetCount)) return &e.second;
        return nullptr;
    }

    bool createExtractor(int key, const FlowTerms& flowTerms, EventContainer& events, ExtractorPtr& out) {
        out = std::make_shared<Extractor>(Base::m_term_map);
        ferrowind::EventPtr event;
        if (this->m_event_factory) this->m_event_factory->create(event, Base::m_term_map.m_event_term_ref);
        out->init(event);
        m_extractors.emplace_back(key, out);
        if (m_extractors.size() > maxOpen) {
            ExtractorPtr oldest = m_extractors.front().second;
            return finishExtractor(oldest, flowTerms, events, true);
        }
        return false;
    }

    bool find(int key, ExtractorPtr& out) const {
        for (const auto& e : m_extractors)
            if (e.first == key) {
                out = e.second;
                return true;
            }
        return false;
    }

    // The open list: (extractor key, extractor), in creation order.
    std::vector<std::pair<int, ExtractorPtr>> m_extractors;

protected:
    // The family's processing of one attribute; `used` receives the extractor
    // that took it (none for an end mark).
    bool processPaired(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                       QosmosAttrInfo* attr, ExtractorPtr* used) {
        int key = getExtractorKey(*attr);
        if (attr->attrId == QMDPI_ATTR_END_OF_MESSAGE) {
            bool any = false;
            for (std::size_t i = 0; i < m_extractors.size();) {
                if (m_extractors[i].first != key) {
                    ++i;
                    continue;
                }
                ExtractorPtr x = m_extractors[i].second;
                any = finishExtractor(x, flowTerms, events, false) || any;
                // finishExtractor may have changed the list (derived classes): find the entry again.
                auto it =
                    std::find_if(m_extractors.begin() + static_cast<std::ptrdiff_t>(i), m_extractors.end(),
                                 [&](const auto& e) { return e.first == key && e.second == x; });
                if (it != m_extractors.end()) m_extractors.erase(it);
            }
            return any;
        }
        ExtractorPtr* slot = openExtractor(attr, ctx);
        ExtractorPtr created;
        bool result = false;
        if (!slot) {
            // Held here: creating may finish and drop the oldest open entries.
            result = createExtractor(key, flowTerms, events, created);
            created->updateRequestResponse(ctx, attr);
        }
        Extractor& extractor = slot ? **slot : *created;
        if (used) *used = slot ? *slot : created;
        extractor.processEvent(attr, ctx);
        extractor.processFlowPacket(ctx);
        return result;
    }

    void removeEntry(const ExtractorPtr& extractor) {
        auto it = std::find_if(m_extractors.begin(), m_extractors.end(),
                               [&](const auto& e) { return e.second == extractor; });
        if (it != m_extractors.end()) m_extractors.erase(it);
    }
};

// Extractor of the indexed handlers.
class IndexedTermExtractor : public TermExtractor {
public:
    using TermExtractor::TermExtractor;

    void updateRequestResponse(FlowPacketContext& ctx, const QosmosAttrInfo* attr) override {
        setReverseDirectionFlag((attr->direction == 2 && ctx.fromClient) ||
                                (attr->direction == 1 && !ctx.fromClient));
    }

    std::int32_t m_sequence = 0;
    std::int32_t m_ref_count = 1;
    std::int32_t m_pair_count = 1;
    std::string m_index;
};

template <class T, int id, int indexAttr, class Extractor>
class IndexedHierarchicalProtocolHandler : public HierarchicalProtocolHandler<T, id, Extractor, 5ul> {
public:
    using Family = HierarchicalProtocolHandler<T, id, Extractor, 5ul>;
    using Family::m_extractors;
    using typename Family::EventContainer;
    using typename Family::ExtractorPtr;
    using typename Family::FlowTerms;

    class InvalidExtractorStateException : public ferrowind::Exception {
    public:
        InvalidExtractorStateException() : ferrowind::Exception("Invalid protocol extractor state") {}
    };

    explicit IndexedHierarchicalProtocolHandler(unsigned maxStored) : m_max_stored(maxStored) {
        m_finished_extractors.max_load_factor(1.0f);
        m_finished_extractors.reserve(10);
    }

    std::uint32_t attr_count() const override {
        std::uint32_t n = Family::attr_count();
        for (const auto& s : m_finished_extractors) n += s.second->m_attr_count;
        return n;
    }

    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override {
        return processIndexed(events, ctx, flowTerms, attr);
    }

    bool processFlowContext(EventContainer&, const FlowPacketContext& ctx, const FlowTerms&) override {
        for (auto& e : m_extractors)
            if (e.second->m_index == m_current_index) {
                e.second->processFlowPacket(ctx);
                break;
            }
        auto it = m_finished_extractors.find(m_current_index);
        if (it != m_finished_extractors.end()) it->second->processFlowPacket(ctx);
        return false;
    }

    bool finishAllEvents(EventContainer& events, const FlowPacketContext&,
                         const FlowTerms& flowTerms) override {
        bool any = false;
        for (auto& e : m_extractors) {
            if (e.second->m_ref_count-- != 1 || e.second->empty()) continue;
            e.second->finishEvent(flowTerms);
            Family::emit(events, e.second->m_event);
            any = true;
        }
        for (auto& s : m_finished_extractors) {
            if (s.second->empty()) continue;
            s.second->finishEvent(flowTerms);
            Family::emit(events, s.second->m_event);
            any = true;
        }
        this->reset();
        return any;
    }

    void reset() override {
        m_extractors.clear();
        m_finished_extractors.clear();
        m_current_index.clear();
    }

    bool finishExtractor(ExtractorPtr& extractor, const FlowTerms& flowTerms, EventContainer& events,
                         bool remove) override {
        std::int32_t n = extractor->m_ref_count--;
        bool result = false;
        if (n == 1) {
            if (extractor->m_pair_count < 2 && !extractor->m_index.empty()) {
                ExtractorPtr keep = extractor;
                if (remove) this->removeEntry(keep);
                return storeFinishedExtractor(keep, events, flowTerms);
            }
            if (!extractor->empty()) {
                extractor->finishEvent(flowTerms);
                Family::emit(events, extractor->m_event);
                result = true;
            }
        }
        if (remove) this->removeEntry(extractor);
        return result;
    }

    ExtractorPtr* openExtractor(const QosmosAttrInfo* attr, const FlowPacketContext& ctx) override {
        if (getExtractorKey(*attr) == 0) {
            const auto packet = static_cast<std::int32_t>(ctx.packetCount);
            for (auto& e : m_extractors)
                if (e.second->m_last_packet == packet) return &e.second;
            for (auto it = m_finished_extractors.begin(); it != m_finished_extractors.end(); ++it) {
                if (it->second->m_last_packet != packet) continue;
                // Back into the open list, so that its event still leaves at its end
                // mark or at flow end instead of being lost.
                ExtractorPtr taken = std::move(it->second);
                m_finished_extractors.erase(it);
                taken->m_ref_count = 1;
                m_extractors.emplace_back(0, std::move(taken));
                return &m_extractors.back().second;
            }
        }
        return Family::openExtractor(attr, ctx);
    }

    virtual std::string extractIndex(const QosmosAttrInfo* attr) const { return getAttrValueAsString(*attr); }

    virtual bool storeFinishedExtractor(ExtractorPtr& extractor, EventContainer& events,
                                        const FlowTerms& flowTerms) {
        bool result = false;
        if (m_finished_extractors.size() >= m_max_stored) {
            auto oldest = m_finished_extractors.begin();
            for (auto it = m_finished_extractors.begin(); it != m_finished_extractors.end(); ++it)
                if (it->second->m_sequence < oldest->second->m_sequence) oldest = it;
            ExtractorPtr evicted = oldest->second;
            m_finished_extractors.erase(oldest);
            evicted->finishEvent(flowTerms);
            Family::emit(events, evicted->m_event);
            result = true;
        }
        extractor->m_sequence = ++m_store_sequence;
        m_finished_extractors[extractor->m_index] = extractor;
        return result;
    }

    std::int32_t m_store_sequence = 0;
    std::uint32_t m_max_stored;
    std::unordered_map<std::string, ExtractorPtr> m_finished_extractors;
    std::string m_current_index;

protected:
    bool isIndexAttribute(const QosmosAttrInfo* attr) const {
        return (attr->attrId == indexAttr && attr->protoId == id) || attr->attrId == 695;
    }

    bool processIndexed(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                        QosmosAttrInfo* attr) {
        if (!isIndexAttribute(attr)) return this->processPaired(events, ctx, flowTerms, attr, nullptr);
        const int key = getExtractorKey(*attr);
        std::string idx = extractIndex(attr);
        m_current_index = idx;

        ExtractorPtr partner;
        for (auto& e : m_extractors)
            if (e.second->m_index == idx && e.first != key) {
                partner = e.second;
                break;
            }
        bool fromStore = false;
        if (!partner) {
            auto it = m_finished_extractors.find(idx);
            if (it != m_finished_extractors.end()) {
                partner = it->second;
                fromStore = true;
            }
        }
        if (partner) {
            ExtractorPtr current;
            if (this->find(key, current)) {
                if (current == partner) throw InvalidExtractorStateException();
                partner->merge(*current);
                --current->m_ref_count;
                auto it = std::find_if(m_extractors.begin(), m_extractors.end(),
                                       [&](const auto& e) { return e.first == key; });
                m_extractors.erase(it);
            }
            if (fromStore) {
                m_finished_extractors.erase(idx);
                partner->m_ref_count = 0;  // held by nothing while stored
            }
            ++partner->m_ref_count;
            ++partner->m_pair_count;
            m_extractors.emplace_back(key, partner);
            return false;
        }

        bool any = false;
        for (auto it = m_finished_extractors.begin(); it != m_finished_extractors.end();) {
            if (it->second->m_index != idx && it->second->m_pair_count >= 2) {
                it->second->finishEvent(flowTerms);
                Family::emit(events, it->second->m_event);
                any = true;
                it = m_finished_extractors.erase(it);
            } else {
                ++it;
            }
        }
        ExtractorPtr used;
        bool result = this->processPaired(events, ctx, flowTerms, attr, &used);
        // Recorded on the extractor that took the attribute (the key's own, or the
        // one a key-0 attribute joined).
        if (used) used->m_index = idx;
        return result || any;
    }
};

}  // namespace qosmos::handlers
