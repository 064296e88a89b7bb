// What every DPI protocol handler shares: the interface the DPI plugin drives,
// the per-class state (enable switch, registration mark, attribute-to-term
// map), the term extractor that collects one message into one event, and the
// conversion of an attribute value into a term value.
#pragma once

#include <qosmos/QosmosAttr.hpp>

#include <ferrowind/Event.hpp>
#include <ferrowind/FlowMetrics.hpp>
#include <ferrowind/FlowTerms.hpp>
#include <ferrowind/Protocol.hpp>
#include <ferrowind/ThreadCounters.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace qosmos::handlers {

using TermRef = ferrowind::Vocabulary::TermRef;
using UnknownTermException = ferrowind::Protocol::UnknownTermException;

// One row of a handler class's attribute-to-term table. protocolId 0: the
// handler's own protocol; attributeId 617: the event term; {0, 0, nullptr} ends it.
struct _TERM_ATTR_TUPLE {
    std::int32_t protocolId;
    std::int32_t attributeId;
    const char* termName;
};

// Adds one value of `term` to `event` from the attribute, converted by its data type.
void setEventTermData(ferrowind::EventPtr& event, TermRef term, const QosmosAttrInfo* attr);

struct ProtocolAttrKeyHash {
    std::size_t operator()(const std::pair<std::int32_t, std::int32_t>& k) const noexcept {
        return std::hash<std::uint64_t>()(std::uint64_t(std::uint32_t(k.first)) << 32 |
                                          std::uint32_t(k.second));
    }
};

class ProtocolTermMap
    : public std::unordered_map<std::pair<std::int32_t, std::int32_t>, TermRef, ProtocolAttrKeyHash> {
public:
    virtual ~ProtocolTermMap() = default;
    // Fills the map once per process; throws UnknownTermException for a term the vocabulary lacks.
    void init(int handlerId, const _TERM_ATTR_TUPLE* table, const ferrowind::Vocabulary& vocabulary);
    // Registers (or unregisters) every attribute of the map with the engine, and
    // the protocol's end-of-message mark, without which no message would end.
    int setProtocolAttributeHooks() const;
    int removeProtocolAttributeHooks() const;

    TermRef m_event_term_ref = ferrowind::Vocabulary::UNDEFINED_TERM_REF;
    int m_protocol_id = 0;
};

// A handler class's counts, summed over every flow: added to by every processing
// thread (each on a line of its own) and summed by the statistics.
class HandlerCounters {
public:
    enum Field : std::size_t { flows, attributes, events, errors, fieldCount };

    void add(Field field, std::uint64_t n) {
        if (n) m_counts.add(field, n);
    }
    std::uint64_t load(Field field) const { return m_counts.sum(field); }

private:
    ferrowind::ThreadCounters<std::uint64_t, fieldCount> m_counts;
};

// How a class's enable switch follows the terms the streams want.
enum class HandlerSwitching {
    onAndOff,  // registered when enabled, unregistered when disabled
    onOnly,    // registration stays when disabled (flow-direction classes)
    own,       // the class's own setEventTerms decides
};

// Sets a class's enable switch and, with the engine running, keeps its
// attributes' registration in line: the one rule every class follows, whether
// the registry or the class's own setEventTerms decides `on`.
void switchHandlerClass(bool on, HandlerSwitching switching, std::atomic<bool>& enabled,
                        std::atomic<bool>& registered, const ProtocolTermMap& map);

class ProtocolHandlerBase {
public:
    using EventContainer = ferrowind::EventContainer;
    using FlowTerms = ferrowind::FlowTerms;

    virtual ~ProtocolHandlerBase() = default;
    virtual int getId() const = 0;
    virtual bool isEnabled() const = 0;
    virtual std::uint32_t attr_count() const = 0;
    virtual void setEventFactory(ferrowind::EventFactory* factory) = 0;
    virtual bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                    const FlowTerms& flowTerms, QosmosAttrInfo* attr) = 0;
    virtual bool processFlowContext(EventContainer& events, const FlowPacketContext& ctx,
                                    const FlowTerms& flowTerms) = 0;
    virtual bool finishAllEvents(EventContainer& events, const FlowPacketContext& ctx,
                                 const FlowTerms& flowTerms) = 0;
    virtual void reset() = 0;
    virtual bool isChildProtocol(int /*protocolId*/) const { return false; }
    // The class's counters; the plugin counts into them, the same way for every class.
    virtual HandlerCounters& counters() const = 0;
};

template <class T>
class ProtocolHandler : public ProtocolHandlerBase {
public:
    void setEventFactory(ferrowind::EventFactory* factory) override { m_event_factory = factory; }
    void reset() override {}
    HandlerCounters& counters() const override { return m_counters; }

    // The class's switch, for a class's own setEventTerms.
    static void switchClass(bool on, HandlerSwitching switching) {
        switchHandlerClass(on, switching, m_is_enabled, m_hooks_registered, m_term_map);
    }

    // The reference of a term outside the class's table; UnknownTermException when missing.
    static TermRef findTerm(const ferrowind::Vocabulary& vocabulary, const std::string& name) {
        TermRef ref = vocabulary.findTerm(name);
        if (ref == ferrowind::Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(name);
        return ref;
    }

    // Written on the configuration path, read by the processing threads.
    static inline std::atomic<bool> m_is_enabled{true};
    static inline std::atomic<bool> m_hooks_registered{false};
    // Filled once, before the first flow is handed a handler of the class.
    static inline ProtocolTermMap m_term_map;
    static inline HandlerCounters m_counters;

protected:
    static void emit(EventContainer& events, const ferrowind::EventPtr& event) { events.push_back(event); }

    ferrowind::EventFactory* m_event_factory = nullptr;
};

// Collects the attributes of one protocol message into one event.
class TermExtractor {
public:
    using AttrTermMap =
        std::unordered_map<std::pair<std::int32_t, std::int32_t>, TermRef, ProtocolAttrKeyHash>;

    explicit TermExtractor(const AttrTermMap& map) : m_attr_terms(map) {}
    virtual ~TermExtractor() = default;

    virtual void init(ferrowind::EventPtr event);
    virtual void finishEvent(const ferrowind::FlowTerms& flowTerms);
    virtual bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx);
    virtual void merge(TermExtractor& other);
    virtual void updateRequestResponse(FlowPacketContext& ctx, const QosmosAttrInfo* attr);
    virtual bool empty() const { return m_attr_count == 0; }
    virtual void setReverseDirectionFlag(bool reverse) { m_metrics.m_reverse_direction = reverse; }

    // Counts the context's packet into the message once.
    void processFlowPacket(const FlowPacketContext& ctx);

    ferrowind::EventPtr m_event;
    const AttrTermMap& m_attr_terms;
    // Its reverse-direction flag: the engine's direction of the message
    // disagrees with the session's.
    ferrowind::AppFlowMetrics m_metrics;
    std::int32_t m_last_packet = 0;
    std::uint32_t m_attr_count = 0;

protected:
    // Whether the term goes into the event: with m_leaves_out, only a term some stream takes
    // (FlowTerms::isLeftOut).
    bool kept(TermRef term) const { return !m_leaves_out || !ferrowind::FlowTerms::isLeftOut(term); }

    // Set by an extractor whose handler reads none of the map's terms back from its events.
    bool m_leaves_out = false;

    // A time span {32-bit seconds, 4 bytes, 32-bit microseconds} put in as microseconds, modulo
    // 2^32, and counted; false when it has no term or is too short.
    bool insertSpanMicros(const QosmosAttrInfo* attr);

    // The term the map gives the attribute, UNDEFINED_TERM_REF when none.
    TermRef termOf(const QosmosAttrInfo* attr) const {
        auto it = m_attr_terms.find({attr->protoId, attr->attrId});
        return it == m_attr_terms.end() ? ferrowind::Vocabulary::UNDEFINED_TERM_REF : it->second;
    }
};

}  // namespace qosmos::handlers
