// The engine's objects behind the C handles (private to the library).
#pragma once

#include <dpi/qmdpi.h>
#include <dpi/catalogue.hpp>
#include <dpi/protocol.hpp>

#include "expectations.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct qmdpi_signature {
    dpi::ProtocolEntry entry;
};
struct qmdpi_attr {
    dpi::AttrEntry entry;
};

namespace dpi::engine {

struct CounterSlot {
    std::atomic<uint64_t> flows{0}, attributes{0}, messages{0}, giveUps{0}, errors{0};
    void bump(std::atomic<uint64_t>& c, uint64_t n = 1) {
        c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
};

enum class FlowState : uint8_t { classifying, dissecting, finished };

// A result's values end to end: grows without zero-filling what is about to be copied over, and
// keeps its room from one result to the next.
class ResultArena {
public:
    size_t size() const { return m_used; }
    const uint8_t* data() const { return m_bytes.get(); }
    void clear() { m_used = 0; }
    void append(const void* value, size_t length) {
        if (m_capacity - m_used < length) grow(length);
        std::memcpy(m_bytes.get() + m_used, value, length);
        m_used += length;
    }

private:
    [[gnu::noinline]] void grow(size_t length) {
        size_t capacity = std::max({m_capacity * 2, m_used + length, size_t{4096}});
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
        if (m_used) std::memcpy(bytes.get(), m_bytes.get(), m_used);
        m_bytes = std::move(bytes);
        m_capacity = capacity;
    }

    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_used = 0, m_capacity = 0;
};

// UDP, while classifying: the datagrams the probes have seen, so that a probe can judge the flow
// over several of them (Packet::earlier) and its dissector gets every one once it is classified.
struct KeptDatagrams {
    std::string bytes;                 // the datagrams one after another
    std::vector<size_t> offsets;       // where each begins in `bytes`
    std::vector<dpi::Packet> packets;  // each one's direction, time and size; data set before use
};

}  // namespace dpi::engine

struct qmdpi_result {
    using Item = qmdpi_result_item;
    unsigned flags = 0;
    qmdpi_path path{};
    bool hasPath = false;
    bool mixed = false;  // an attribute named its own direction
    std::vector<Item> items;
    dpi::engine::ResultArena arena;

    void clear() {
        flags = 0;
        hasPath = false;
        mixed = false;
        path.qp_len = 0;
        items.clear();
        arena.clear();
    }
};

struct qmdpi_bundle {
    qmdpi_engine* engine = nullptr;
    std::atomic<bool> active{false};
    size_t attrCount = 0;  // catalogue attributes (row length of `registered`)
    // Switches read by the workers while the configuration path flips them: one atomic each, so a
    // worker sees each switch either before or after a change, never torn.
    std::unique_ptr<std::atomic<uint8_t>[]> enabled;     // per catalogue protocol
    std::unique_ptr<std::atomic<uint8_t>[]> registered;  // per (catalogue protocol, catalogue attribute)

    bool isEnabled(size_t protocolIndex) const {
        return enabled[protocolIndex].load(std::memory_order_relaxed) != 0;
    }
    std::atomic<uint8_t>& reg(size_t protocolIndex, size_t attrIndex) const {
        return registered[protocolIndex * attrCount + attrIndex];
    }
};

struct qmdpi_worker {
    qmdpi_engine* engine = nullptr;
    qmdpi_flow* head = nullptr;  // this worker's flows
    const uint8_t* data = nullptr;
    size_t length = 0;
    timeval time{};
    int direction = 0;
    bool pduSet = false;
    bool gap = false;  // the PDU is a gap of `length` bytes
    qmdpi_result result;
    std::unique_ptr<dpi::engine::CounterSlot[]> counters;  // per registered protocol
    // Flows this worker may still create without asking the engine: taken from the engine's
    // budget a lease at a time, so the shared count is not written per flow. Another worker takes
    // it back (under the engine's mutex) once the engine's budget is spent.
    alignas(64) std::atomic<int> spare{0};
};

struct qmdpi_flow {
    qmdpi_flow* prev = nullptr;
    qmdpi_flow* next = nullptr;
    qmdpi_worker* worker = nullptr;
    void* state = nullptr;                       // the dissector's state, once classified
    std::string* probed = nullptr;               // TCP, while classifying: the first bytes of each direction
    dpi::engine::KeptDatagrams* kept = nullptr;  // UDP, while classifying
    uint64_t ruledOut = 0;                       // bit per registered protocol whose probe said no
    uint16_t clientPort = 0, serverPort = 0;
    uint8_t clientAddr[16] = {}, serverAddr[16] = {};  // network order; the first 4 bytes for IPv4
    uint16_t probeBytes = 0;
    uint8_t probePieces = 0;
    uint8_t gapped = 0;  // while classifying: bit 0 client, bit 1 server lost bytes
    bool ip6 = false, tcp = false;
    dpi::engine::FlowState phase = dpi::engine::FlowState::classifying;
    int16_t registered = -1;  // index in the registration table
    int protocolId = 0;       // 0 while classifying, QMDPI_PROTO_UNKNOWN when nothing matched
};

struct qmdpi_engine {
    int nbWorkers = 1;
    int nbFlows = 100000;
    qmdpi_bundle* bundle = nullptr;
    std::mutex mutex;  // guards workers and retired
    std::vector<qmdpi_worker*> workers;
    std::unique_ptr<dpi::engine::CounterSlot[]> retired;  // counters of destroyed workers
    dpi::engine::Expectations expectations;               // shared by the workers, locked
    // Flows plus the workers' spares, never above nbFlows; on a line of its own, away from what
    // every packet reads.
    alignas(64) std::atomic<int> flows{0};
};
