// The sink that collects a dissector's attributes into a worker's result (private to the library;
// the engine's tests drive it directly for what no dissector reports yet).
#pragma once

#include "engine_objects.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace dpi::engine {

struct AttrRange {
    uint32_t lo = 0, hi = 0;
};
const std::vector<AttrRange>& attrRanges();

constexpr int kDirectLo = -32, kDirectHi = 1024;
struct DirectMap {
    int32_t pos[kDirectHi - kDirectLo];
};
const std::vector<DirectMap>& directMaps();

size_t catalogueIndexOf(size_t registered);
int registeredIndexOf(int protocolId);

// What every piece of a registered protocol's flows needs, found once instead of per piece.
struct RegisteredInfo {
    const ProtocolDef* def = nullptr;
    int id = 0;
    size_t catalogue = 0;  // index in protocols()
    AttrRange range;
    const DirectMap* direct = nullptr;
    std::vector<size_t> family;  // catalogue indexes of the protocol and those it carries
    qmdpi_path paths[4] = {};    // the flow's whole path: index 2 for IPv6, 1 for TCP
};
const std::vector<RegisteredInfo>& registeredInfo();

// Collects a dissector's attributes into the worker's result, keeping only registered ones.
class ResultSink final : public AttrSink {
public:
    ResultSink(qmdpi_result& result, const qmdpi_bundle& bundle, size_t registered, CounterSlot* counters)
        : ResultSink(result, bundle, registeredInfo()[registered], counters, counters[registered]) {}

    bool wants(int attribute) const override { return registered(attribute) != nullptr; }

    void add(int attribute, const void* value, uint32_t length, unsigned flags) override {
        if (const AttrEntry* e = registered(attribute)) put(m_protocol, m_own, *e, value, length, flags);
    }

    bool wantsFor(int protocol, int attribute) const override {
        if (protocol == m_protocol) return wants(attribute);
        return child(protocol) && childRegistered(attribute);
    }

    void addFor(int protocol, int attribute, const void* value, uint32_t length, unsigned flags) override {
        if (protocol == m_protocol) return add(attribute, value, length, flags);
        if (!child(protocol)) return;
        if (const AttrEntry* e = childRegistered(attribute))
            put(protocol, m_counters[m_child.registered], *e, value, length, flags);
    }

    void malformed() override { m_own.bump(m_own.errors); }

private:
    ResultSink(qmdpi_result& result, const qmdpi_bundle& bundle, const RegisteredInfo& info,
               CounterSlot* counters, CounterSlot& own)
        : m_result(result),
          m_bundle(bundle),
          m_protocol(info.id),
          m_range(info.range),
          m_direct(*info.direct),
          m_row(bundle.registered.get() + info.catalogue * bundle.attrCount),
          m_attributes(attributes().data()),
          m_counters(counters),
          m_own(own) {}

    // Inlined into add: it runs once per reported attribute. The entry's data type and parent go
    // with the attribute, so that no reader looks them up in the catalogue again.
    [[gnu::always_inline]] void put(int protocol, CounterSlot& counters, const AttrEntry& entry,
                                    const void* value, uint32_t length, unsigned flags) {
        auto offset = static_cast<uint32_t>(m_result.arena.size());
        if (length) m_result.arena.append(value, length);
        m_result.items.push_back(
            {protocol, entry.id, static_cast<int>(flags), offset, length, entry.parent, entry.type});
        if (flags & QMDPI_AFLAG_OWN_DIR) m_result.mixed = true;
        counters.bump(counters.attributes);
        if (flags & QMDPI_AFLAG_END) counters.bump(counters.messages);
    }

    // Finds a carried protocol once per run of its attributes; false when it is not registered.
    bool child(int protocol) const {
        if (protocol == m_child.id) return m_child.registered >= 0;
        m_child.id = protocol;
        m_child.registered = registeredIndexOf(protocol);
        if (m_child.registered >= 0)
            m_child.catalogue = catalogueIndexOf(static_cast<size_t>(m_child.registered));
        return m_child.registered >= 0;
    }
    const AttrEntry* childRegistered(int attribute) const {
        const AttrEntry* e = findAttr(m_child.id, attribute);
        return e && m_bundle.reg(m_child.catalogue, attrIndex(e)).load(std::memory_order_relaxed) != 0
                   ? e
                   : nullptr;
    }

    // The catalogue entry of a registered attribute, null for one that is not. The usual attribute:
    // one load from the direct map and one from the protocol's row of switches; ids outside the map
    // are searched.
    const AttrEntry* registered(int attribute) const {
        if (attribute >= kDirectLo && attribute < kDirectHi) [[likely]] {
            int32_t pos = m_direct.pos[attribute - kDirectLo];
            return pos >= 0 && m_row[pos].load(std::memory_order_relaxed) != 0 ? m_attributes + pos : nullptr;
        }
        return registeredOutsideMap(attribute);
    }

    [[gnu::noinline]] const AttrEntry* registeredOutsideMap(int attribute) const {
        const AttrEntry* first = m_attributes + m_range.lo;
        const AttrEntry* last = m_attributes + m_range.hi;
        const AttrEntry* e =
            std::lower_bound(first, last, attribute, [](const AttrEntry& a, int v) { return a.id < v; });
        if (e == last || e->id != attribute) {
            e = findAttr(0, attribute);  // shared by every protocol (the end mark)
            if (!e) return nullptr;
        }
        return m_row[attrIndex(e)].load(std::memory_order_relaxed) != 0 ? e : nullptr;
    }

    qmdpi_result& m_result;
    const qmdpi_bundle& m_bundle;
    int m_protocol;
    AttrRange m_range;
    const DirectMap& m_direct;
    const std::atomic<uint8_t>* m_row;  // the protocol's registration switches
    const AttrEntry* m_attributes;      // the catalogue's, which the direct map indexes
    CounterSlot* m_counters;            // per registered protocol
    CounterSlot& m_own;
    mutable struct {
        int id = 0, registered = -1;
        size_t catalogue = 0;
    } m_child;
};

}  // namespace dpi::engine
