// The C interface of the engine: engine, bundle, worker, flow and result objects.
#include "engine_objects.hpp"
#include "result_sink.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

using dpi::engine::CounterSlot;
using dpi::engine::FlowState;

namespace dpi::engine {

thread_local int t_lastError = 0;

int setError(int code) {
    t_lastError = code;
    return code;
}

template <class T>
T* nullWithError(int code) {
    t_lastError = code;
    return nullptr;
}

size_t protocolIndex(const ProtocolEntry* p) { return static_cast<size_t>(p - protocols().data()); }

void addCounters(CounterSlot* into, const CounterSlot* from, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        into[i].bump(into[i].flows, from[i].flows.load(std::memory_order_relaxed));
        into[i].bump(into[i].attributes, from[i].attributes.load(std::memory_order_relaxed));
        into[i].bump(into[i].messages, from[i].messages.load(std::memory_order_relaxed));
        into[i].bump(into[i].giveUps, from[i].giveUps.load(std::memory_order_relaxed));
        into[i].bump(into[i].errors, from[i].errors.load(std::memory_order_relaxed));
    }
}

// Where each catalogue protocol's own attributes lie in the sorted catalogue, and the index of
// the end mark every protocol shares: computed once, so that a reported attribute costs a short
// search within its protocol's rows.
const std::vector<AttrRange>& attrRanges() {
    static const std::vector<AttrRange> ranges = [] {
        std::vector<AttrRange> out(protocols().size());
        auto attrs = attributes();
        for (size_t p = 0; p < out.size(); ++p) {
            int id = protocols()[p].id;
            auto lo = std::lower_bound(attrs.begin(), attrs.end(), id,
                                       [](const AttrEntry& a, int v) { return a.protocol < v; });
            auto hi = std::upper_bound(lo, attrs.end(), id,
                                       [](int v, const AttrEntry& a) { return v < a.protocol; });
            out[p] = {static_cast<uint32_t>(lo - attrs.begin()), static_cast<uint32_t>(hi - attrs.begin())};
        }
        return out;
    }();
    return ranges;
}

// Per registered protocol, the catalogue index of each attribute id in a small range (its own
// rows over the shared ones), so that the usual attribute costs one load; ids outside the range
// are searched.
const std::vector<DirectMap>& directMaps() {
    static const std::vector<DirectMap> maps = [] {
        std::vector<DirectMap> out(registeredProtocols().size());
        auto attrs = attributes();
        for (size_t r = 0; r < out.size(); ++r) {
            std::fill(std::begin(out[r].pos), std::end(out[r].pos), -1);
            int id = registeredProtocols()[r].id;
            for (int pass : {0, id})
                for (size_t i = 0; i < attrs.size(); ++i)
                    if (attrs[i].protocol == pass && attrs[i].id >= kDirectLo && attrs[i].id < kDirectHi)
                        out[r].pos[attrs[i].id - kDirectLo] = static_cast<int32_t>(i);
        }
        return out;
    }();
    return maps;
}

// Catalogue index of each registered protocol.
size_t catalogueIndexOf(size_t registered) {
    static const std::vector<size_t> indexes = [] {
        std::vector<size_t> out;
        for (const auto& d : registeredProtocols()) {
            const ProtocolEntry* p = findProtocol(d.id);
            out.push_back(p ? protocolIndex(p) : 0);
        }
        return out;
    }();
    return indexes[registered];
}

// Index in the registration table of a protocol id, or -1.
int registeredIndexOf(int protocolId) {
    auto table = registeredProtocols();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].id == protocolId) return static_cast<int>(i);
    return -1;
}

// A protocol that runs inside another one (NFS in RPC, TDS 7 in TDS) brings its carriers into the
// path: the catalogue's parents up to the transport. Fills `chain` in path order.
unsigned pathAboveTransport(int protocolId, int (&chain)[4]) {
    int up[4] = {protocolId};
    unsigned n = 1;
    for (const ProtocolEntry* e = findProtocol(protocolId); e && n < 4; e = findProtocol(e->parent)) {
        int parent = e->parent;
        if (parent == 0 || parent == QMDPI_PROTO_BASE || parent == QMDPI_PROTO_IP ||
            parent == QMDPI_PROTO_IP6 || parent == QMDPI_PROTO_TCP || parent == QMDPI_PROTO_UDP)
            break;
        up[n++] = parent;
    }
    for (unsigned i = 0; i < n; ++i) chain[i] = up[n - 1 - i];
    return n;
}

const std::vector<RegisteredInfo>& registeredInfo() {
    static const std::vector<RegisteredInfo> table = [] {
        auto defs = registeredProtocols();
        std::vector<RegisteredInfo> out(defs.size());
        for (size_t r = 0; r < out.size(); ++r) {
            RegisteredInfo& info = out[r];
            info.def = &defs[r];
            info.id = defs[r].id;
            info.catalogue = catalogueIndexOf(r);
            info.range = attrRanges()[info.catalogue];
            info.direct = &directMaps()[r];
            // Its own attributes, those of the protocols it carries, and those of the protocol
            // that carries it (TDS 7 reports as TDS).
            const ProtocolEntry* self = findProtocol(info.id);
            const int carrier =
                self && self->parent != QMDPI_PROTO_TCP && self->parent != QMDPI_PROTO_UDP ? self->parent : 0;
            for (size_t p = 0; p < protocols().size(); ++p)
                if (protocols()[p].id == info.id || protocols()[p].parent == info.id ||
                    (carrier != 0 && protocols()[p].id == carrier))
                    info.family.push_back(p);
            int chain[4];
            unsigned n = pathAboveTransport(info.id, chain);
            for (int variant = 0; variant < 4; ++variant) {
                qmdpi_path& path = info.paths[variant];
                path.qp_value[0] = QMDPI_PROTO_BASE;
                path.qp_value[1] = variant & 2 ? QMDPI_PROTO_IP6 : QMDPI_PROTO_IP;
                path.qp_value[2] = variant & 1 ? QMDPI_PROTO_TCP : QMDPI_PROTO_UDP;
                for (unsigned i = 0; i < n; ++i) path.qp_value[3 + i] = chain[i];
                path.qp_len = static_cast<int>(3 + n);
            }
        }
        return out;
    }();
    return table;
}

// A result whose attributes are not all of the piece's direction (a stream summary of each
// direction at the flow's end): direction 3, and each attribute says its own (the piece's where
// the dissector named none).
void markDirections(qmdpi_result& result, bool fromClient) {
    result.flags = (result.flags & ~(3u << QMDPI_RFLAG_DIR_SHIFT)) | 3u << QMDPI_RFLAG_DIR_SHIFT;
    for (auto& item : result.items)
        if (!(item.flags & QMDPI_AFLAG_OWN_DIR) && fromClient) item.flags |= QMDPI_AFLAG_DIR_HINT;
}

void setPath(const qmdpi_flow& flow, qmdpi_result& result) {
    if (flow.protocolId == 0 || flow.protocolId == QMDPI_PROTO_UNKNOWN) return;
    result.hasPath = true;
    // Every piece of a classified flow: the path its protocol's row holds.
    if (flow.registered >= 0) {
        const RegisteredInfo& info = registeredInfo()[static_cast<size_t>(flow.registered)];
        if (info.id == flow.protocolId) {
            result.path = info.paths[(flow.ip6 ? 2 : 0) | (flow.tcp ? 1 : 0)];
            return;
        }
    }
    result.path.qp_value[0] = QMDPI_PROTO_BASE;
    result.path.qp_value[1] = flow.ip6 ? QMDPI_PROTO_IP6 : QMDPI_PROTO_IP;
    result.path.qp_value[2] = flow.tcp ? QMDPI_PROTO_TCP : QMDPI_PROTO_UDP;
    int chain[4];
    unsigned n = pathAboveTransport(flow.protocolId, chain);
    result.path.qp_len = 3 + n;
    for (unsigned i = 0; i < n; ++i) result.path.qp_value[3 + i] = chain[i];
}

void releaseProbed(qmdpi_flow& flow) {
    delete[] flow.probed;
    flow.probed = nullptr;
    delete flow.kept;
    flow.kept = nullptr;
}

void releaseState(qmdpi_flow& flow) {
    releaseProbed(flow);
    if (!flow.state) return;
    const ProtocolDef& def = registeredProtocols()[static_cast<size_t>(flow.registered)];
    if (def.release) def.release(flow.state);
    ::operator delete(flow.state);
    flow.state = nullptr;
}

// Each port a registered protocol names as its hint, with the protocols naming it (sorted by
// port): a flow's hinted protocols cost two searches instead of a look at every protocol's ports.
struct PortHint {
    uint16_t port;
    uint64_t protocols;
};

const std::vector<PortHint>& portHints() {
    static const std::vector<PortHint> hints = [] {
        std::vector<PortHint> out;
        auto table = registeredProtocols();
        for (size_t i = 0; i < table.size(); ++i)
            for (uint16_t port : table[i].ports)
                if (port) out.push_back({port, uint64_t{1} << i});
        std::sort(out.begin(), out.end(),
                  [](const PortHint& a, const PortHint& b) { return a.port < b.port; });
        std::vector<PortHint> merged;
        for (const PortHint& h : out)
            if (!merged.empty() && merged.back().port == h.port)
                merged.back().protocols |= h.protocols;
            else
                merged.push_back(h);
        return merged;
    }();
    return hints;
}

uint64_t hintedBy(uint16_t port) {
    const auto& hints = portHints();
    auto it = std::lower_bound(hints.begin(), hints.end(), port,
                               [](const PortHint& h, uint16_t v) { return h.port < v; });
    return it != hints.end() && it->port == port && port ? it->protocols : 0;
}

// Whether any attribute of the protocol, of a protocol it carries, or of the protocol that carries
// it (TDS 7 reports its attributes as TDS's) is registered (the end mark every protocol shares
// included).
bool wantsAnything(const qmdpi_bundle& bundle, const RegisteredInfo& info) {
    static const size_t endMark = attrIndex(findAttr(0, QMDPI_ATTR_END_OF_MESSAGE));
    for (size_t p : info.family) {
        if (bundle.reg(p, endMark).load(std::memory_order_relaxed) != 0) return true;
        const AttrRange range = attrRanges()[p];
        for (uint32_t i = range.lo; i < range.hi; ++i)
            if (bundle.reg(p, i).load(std::memory_order_relaxed) != 0) return true;
    }
    return false;
}

// The flow is classified (flow.registered): counted, and given its dissector's state.
void startDissecting(qmdpi_flow& flow, const qmdpi_bundle& bundle, std::shared_ptr<void> note = {}) {
    const RegisteredInfo& info = registeredInfo()[static_cast<size_t>(flow.registered)];
    const ProtocolDef& def = *info.def;
    flow.protocolId = def.id;
    flow.worker->counters[static_cast<size_t>(flow.registered)].bump(
        flow.worker->counters[static_cast<size_t>(flow.registered)].flows);
    flow.phase = FlowState::finished;
    // A protocol none of whose attributes (nor those of the protocols it carries) is
    // registered has nothing to report: its flows are offloaded once classified.
    if (def.dissect && wantsAnything(bundle, info)) {
        void* state = ::operator new(def.stateSize ? def.stateSize : 1, std::nothrow);
        if (state) {
            if (def.init) def.init(state);
            if (note && def.expected) def.expected(state, std::move(note));
            flow.state = state;
            flow.phase = FlowState::dissecting;
        }
    }
}

// A TCP flow another flow announced (to its server's address and port) is that protocol's.
bool adoptExpected(qmdpi_flow& flow, const qmdpi_bundle& bundle, const timeval& now) {
    int16_t registered = -1;
    std::shared_ptr<void> note;
    if (!flow.tcp || !flow.worker->engine->expectations.take(flow.serverAddr, flow.ip6, flow.serverPort, now,
                                                             registered, note))
        return false;
    if (registered < 0 || static_cast<size_t>(registered) >= registeredProtocols().size() ||
        !bundle.isEnabled(catalogueIndexOf(static_cast<size_t>(registered))))
        return false;
    flow.registered = registered;
    startDissecting(flow, bundle, std::move(note));
    return true;
}

// Offers the piece to every probe that has not ruled the flow out, those whose port hint matches
// first; the first yes wins. Cost per flow is bounded by kProbePieces and kProbeBytes.
void classify(qmdpi_flow& flow, const qmdpi_bundle& bundle, const Packet& p, size_t pieceSize) {
    auto table = registeredProtocols();
    const auto& info = registeredInfo();
    uint64_t all = table.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << table.size()) - 1;
    const uint64_t hinted = (hintedBy(p.serverPort) | hintedBy(p.clientPort)) & all;
    for (int pass = 0; pass < 2 && flow.registered < 0; ++pass) {
        // In table order: the protocols whose port hint matches, then the others.
        for (uint64_t left = (pass == 0 ? hinted : all & ~hinted) & ~flow.ruledOut; left; left &= left - 1) {
            auto i = static_cast<size_t>(std::countr_zero(left));
            uint64_t bit = uint64_t{1} << i;
            const ProtocolDef& def = table[i];
            bool fits = (def.transports & (flow.tcp ? kTcp : kUdp)) && bundle.isEnabled(info[i].catalogue);
            ProbeVerdict v = fits ? def.probe(p) : ProbeVerdict::no;
            if (v == ProbeVerdict::no) {
                flow.ruledOut |= bit;
            } else if (v == ProbeVerdict::yes) {
                flow.registered = static_cast<int16_t>(i);
                break;
            }
        }
    }
    if (flow.registered >= 0) return startDissecting(flow, bundle);
    flow.probePieces = static_cast<uint8_t>(flow.probePieces + 1);
    size_t bytes = flow.probeBytes + pieceSize;
    flow.probeBytes = static_cast<uint16_t>(bytes > 0xffff ? 0xffff : bytes);
    if ((flow.ruledOut & all) == all || flow.probePieces >= kProbePieces || bytes >= kProbeBytes) {
        flow.protocolId = QMDPI_PROTO_UNKNOWN;
        flow.phase = FlowState::finished;
    }
}

// Ends the dissection when the dissector says so (a give-up is counted).
void settle(qmdpi_flow& flow, DissectStatus status) {
    if (status == DissectStatus::more) return;
    if (status == DissectStatus::giveUp) {
        CounterSlot& c = flow.worker->counters[static_cast<size_t>(flow.registered)];
        c.bump(c.giveUps);
    }
    flow.phase = FlowState::finished;
}

// What a dissector announces goes to the engine's table, under the address of the side that
// listens.
class FlowExpecter final : public Expecter {
public:
    FlowExpecter(const qmdpi_flow& flow, const timeval& now) : m_flow(flow), m_now(now) {}
    void expect(bool serverListens, uint16_t port, std::shared_ptr<void> note) override {
        m_flow.worker->engine->expectations.add(serverListens ? m_flow.serverAddr : m_flow.clientAddr,
                                                m_flow.ip6, port, m_flow.registered, std::move(note), m_now);
    }

    size_t describeFlow(char* out, size_t size) const override {
        char client[INET6_ADDRSTRLEN] = {}, server[INET6_ADDRSTRLEN] = {};
        const int family = m_flow.ip6 ? AF_INET6 : AF_INET;
        if (!size || !inet_ntop(family, m_flow.clientAddr, client, sizeof client) ||
            !inet_ntop(family, m_flow.serverAddr, server, sizeof server))
            return 0;
        const char* format = m_flow.ip6 ? "[%s]:%u-[%s]:%u" : "%s:%u-%s:%u";
        int n = std::snprintf(out, size, format, client, unsigned{m_flow.clientPort}, server,
                              unsigned{m_flow.serverPort});
        return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    }

private:
    const qmdpi_flow& m_flow;
    timeval m_now;
};

void dissectPiece(qmdpi_flow& flow, const qmdpi_bundle& bundle, qmdpi_result& r, const Packet& piece) {
    auto index = static_cast<size_t>(flow.registered);
    ResultSink sink(r, bundle, index, flow.worker->counters.get());
    FlowExpecter expecter(flow, piece.time);
    Packet p = piece;
    p.expecter = &expecter;
    settle(flow, registeredInfo()[index].def->dissect(flow.state, p, sink));
}

// UDP probes see the datagrams the flow had before this one (whose bytes may have moved).
void showKept(qmdpi_flow& flow, Packet& probe) {
    if (!flow.kept) return;
    KeptDatagrams& k = *flow.kept;
    for (size_t i = 0; i < k.packets.size(); ++i)
        k.packets[i].data = reinterpret_cast<const uint8_t*>(k.bytes.data()) + k.offsets[i];
    probe.earlier = k.packets.data();
    probe.earlierCount = k.packets.size();
}

// A UDP datagram that left the flow unclassified is kept for the next probes and the dissector;
// the probing budget bounds them. Without memory for it the flow is not classified.
void keepDatagram(qmdpi_flow& flow, const Packet& p) {
    if (!flow.kept) flow.kept = new (std::nothrow) KeptDatagrams;
    if (!flow.kept) {
        flow.protocolId = QMDPI_PROTO_UNKNOWN;
        flow.phase = FlowState::finished;
        return;
    }
    Packet copy = p;
    copy.data = nullptr;
    copy.earlier = nullptr;
    copy.earlierCount = 0;
    flow.kept->offsets.push_back(flow.kept->bytes.size());
    flow.kept->bytes.append(reinterpret_cast<const char*>(p.data), p.size);
    flow.kept->packets.push_back(copy);
}

// The flow was classified on `current`: its dissector gets the kept datagrams first, in order,
// so that nothing seen while classifying is lost to it. Those of the other direction name theirs.
void dissectKept(qmdpi_flow& flow, const qmdpi_bundle& bundle, qmdpi_result& r, const Packet& current) {
    if (!flow.kept) return;
    Packet unused;
    showKept(flow, unused);
    for (const Packet& k : flow.kept->packets) {
        if (flow.phase != FlowState::dissecting) return;
        const size_t from = r.items.size();
        dissectPiece(flow, bundle, r, k);
        if (k.fromClient == current.fromClient) continue;
        for (size_t i = from; i < r.items.size(); ++i) {
            if (r.items[i].flags & QMDPI_AFLAG_OWN_DIR) continue;
            r.items[i].flags |= QMDPI_AFLAG_OWN_DIR | (k.fromClient ? QMDPI_AFLAG_DIR_HINT : 0u);
            r.mixed = true;
        }
    }
}

// Lost bytes of one direction: the dissector resynchronises or stops; without a way to handle a
// gap the flow is given up.
void dissectGap(qmdpi_flow& flow, const qmdpi_bundle& bundle, qmdpi_result& r, bool fromClient,
                size_t missing) {
    auto index = static_cast<size_t>(flow.registered);
    const ProtocolDef& def = registeredProtocols()[index];
    if (!def.gap) return settle(flow, DissectStatus::giveUp);
    ResultSink sink(r, bundle, index, flow.worker->counters.get());
    settle(flow, def.gap(flow.state, fromClient, missing, sink));
}

void unlinkFlow(qmdpi_flow* flow) {
    qmdpi_worker* w = flow->worker;
    if (flow->prev)
        flow->prev->next = flow->next;
    else
        w->head = flow->next;
    if (flow->next) flow->next->prev = flow->prev;
}

const char* errorText(int code) {
    switch (code) {
        case 0:
            return "no error";
        case QMDPI_EINVAL:
            return "invalid argument";
        case QMDPI_ENOMEM:
            return "out of memory";
        case QMDPI_ENOTFOUND:
            return "not found";
        case QMDPI_ELIMIT:
            return "limit reached";
        case QMDPI_ESTATE:
            return "not valid in this state";
        default:
            return nullptr;
    }
}

bool parseInt(const std::string& text, int& out) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = std::atoi(text.c_str());
    return true;
}

// The flow budget: the engine's count holds every live flow and every worker's spare, so the
// limit is never exceeded; a worker takes a lease of kFlowLease at a time and gives a lease back
// once it holds two, so the shared line is written about once per lease instead of twice per flow.
constexpr int kFlowLease = 32;

bool takeSpare(std::atomic<int>& spare) {
    int s = spare.load(std::memory_order_relaxed);
    while (s > 0 && !spare.compare_exchange_weak(s, s - 1, std::memory_order_relaxed)) {
    }
    return s > 0;
}

// Up to `wanted` from the engine's budget; how many were taken.
int leaseFlows(qmdpi_engine& engine, int wanted) {
    int used = engine.flows.load(std::memory_order_relaxed);
    for (;;) {
        const int n = std::min(wanted, engine.nbFlows - used);
        if (n <= 0) return 0;
        if (engine.flows.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return n;
    }
}

// One flow's room for the worker: its spare, a new lease, or, with the engine's budget spent,
// the other workers' spares taken back, so that a flow is refused only when the limit is reached.
bool reserveFlow(qmdpi_worker& worker) {
    if (takeSpare(worker.spare)) return true;
    qmdpi_engine& engine = *worker.engine;
    for (int round = 0; round < 2; ++round) {
        if (int n = leaseFlows(engine, kFlowLease)) {
            if (n > 1) worker.spare.fetch_add(n - 1, std::memory_order_relaxed);
            return true;
        }
        if (round == 1) break;
        std::lock_guard lock(engine.mutex);
        int back = 0;
        for (qmdpi_worker* w : engine.workers) back += w->spare.exchange(0, std::memory_order_relaxed);
        if (back) engine.flows.fetch_sub(back, std::memory_order_relaxed);
    }
    return false;
}

void releaseFlow(qmdpi_worker& worker) {
    int s = worker.spare.fetch_add(1, std::memory_order_relaxed) + 1;
    while (s >= 2 * kFlowLease) {
        if (worker.spare.compare_exchange_weak(s, s - kFlowLease, std::memory_order_relaxed)) {
            worker.engine->flows.fetch_sub(kFlowLease, std::memory_order_relaxed);
            return;
        }
    }
}

// What a leaving worker holds goes back to the engine.
void returnSpare(qmdpi_worker& worker) {
    if (int s = worker.spare.exchange(0, std::memory_order_relaxed))
        worker.engine->flows.fetch_sub(s, std::memory_order_relaxed);
}

}  // namespace dpi::engine

using dpi::engine::addCounters;
using dpi::engine::adoptExpected;
using dpi::engine::classify;
using dpi::engine::dissectGap;
using dpi::engine::dissectPiece;
using dpi::engine::errorText;
using dpi::engine::nullWithError;
using dpi::engine::parseInt;
using dpi::engine::protocolIndex;
using dpi::engine::releaseFlow;
using dpi::engine::releaseProbed;
using dpi::engine::releaseState;
using dpi::engine::reserveFlow;
using dpi::engine::ResultSink;
using dpi::engine::returnSpare;
using dpi::engine::setError;
using dpi::engine::setPath;
using dpi::engine::t_lastError;
using dpi::engine::unlinkFlow;

extern "C" {

int qmdpi_error_get(void) { return t_lastError; }

const char* qmdpi_error_get_string(qmdpi_bundle*, int code) { return errorText(code); }

qmdpi_engine* qmdpi_engine_create(const char* config) {
    auto engine = std::unique_ptr<qmdpi_engine>(new (std::nothrow) qmdpi_engine);
    if (!engine) return nullWithError<qmdpi_engine>(QMDPI_ENOMEM);
    std::string text = config ? config : "";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos) return nullWithError<qmdpi_engine>(QMDPI_EINVAL);
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        int n = 0;
        if (key == "injection_mode") {
            if (value != "stream") return nullWithError<qmdpi_engine>(QMDPI_EINVAL);
        } else if (key == "nb_workers") {
            if (!parseInt(value, n) || n < 1 || n > 1024) return nullWithError<qmdpi_engine>(QMDPI_EINVAL);
            engine->nbWorkers = n;
        } else if (key == "nb_flows") {
            if (!parseInt(value, n) || n < 1) return nullWithError<qmdpi_engine>(QMDPI_EINVAL);
            engine->nbFlows = n;
        } else {
            return nullWithError<qmdpi_engine>(QMDPI_EINVAL);
        }
    }
    engine->retired.reset(new CounterSlot[dpi::registeredProtocols().size()]);
    return engine.release();
}

int qmdpi_engine_config_get(qmdpi_engine* engine, const char* key) {
    if (!engine || !key) return setError(QMDPI_EINVAL);
    if (std::strcmp(key, "nb_workers") == 0) return engine->nbWorkers;
    if (std::strcmp(key, "nb_flows") == 0) return engine->nbFlows;
    return setError(QMDPI_ENOTFOUND);
}

void qmdpi_engine_destroy(qmdpi_engine* engine) {
    if (!engine) return;
    // Whatever the caller left behind goes with the engine.
    std::vector<qmdpi_worker*> left;
    {
        std::lock_guard lock(engine->mutex);
        left = engine->workers;
    }
    for (qmdpi_worker* w : left) qmdpi_worker_destroy(w);
    qmdpi_bundle_destroy(engine->bundle);
    delete engine;
}

qmdpi_worker* qmdpi_worker_create(qmdpi_engine* engine) {
    if (!engine) return nullWithError<qmdpi_worker>(QMDPI_EINVAL);
    std::lock_guard lock(engine->mutex);
    if (engine->workers.size() >= static_cast<size_t>(engine->nbWorkers))
        return nullWithError<qmdpi_worker>(QMDPI_ELIMIT);
    auto* w = new (std::nothrow) qmdpi_worker;
    if (!w) return nullWithError<qmdpi_worker>(QMDPI_ENOMEM);
    w->engine = engine;
    w->counters.reset(new CounterSlot[dpi::registeredProtocols().size()]);
    engine->workers.push_back(w);
    return w;
}

void qmdpi_worker_destroy(qmdpi_worker* worker) {
    if (!worker) return;
    while (worker->head) qmdpi_flow_destroy(worker, worker->head, nullptr);
    qmdpi_engine* engine = worker->engine;
    {
        std::lock_guard lock(engine->mutex);
        std::erase(engine->workers, worker);
        addCounters(engine->retired.get(), worker->counters.get(), dpi::registeredProtocols().size());
        returnSpare(*worker);
    }
    delete worker;
}

qmdpi_bundle* qmdpi_bundle_create_from_file(qmdpi_engine* engine, const char* path) {
    if (!engine || path) return nullWithError<qmdpi_bundle>(QMDPI_EINVAL);
    if (engine->bundle) return nullWithError<qmdpi_bundle>(QMDPI_ESTATE);
    auto* b = new (std::nothrow) qmdpi_bundle;
    if (!b) return nullWithError<qmdpi_bundle>(QMDPI_ENOMEM);
    size_t np = dpi::protocols().size(), na = dpi::attributes().size();
    b->engine = engine;
    b->attrCount = na;
    b->enabled.reset(new std::atomic<uint8_t>[np]);
    for (size_t i = 0; i < np; ++i) b->enabled[i].store(1, std::memory_order_relaxed);
    b->registered.reset(new std::atomic<uint8_t>[np * na]);
    for (size_t i = 0; i < np * na; ++i) b->registered[i].store(0, std::memory_order_relaxed);
    engine->bundle = b;
    return b;
}

void qmdpi_bundle_destroy(qmdpi_bundle* bundle) {
    if (!bundle) return;
    if (bundle->engine && bundle->engine->bundle == bundle) bundle->engine->bundle = nullptr;
    delete bundle;
}

int qmdpi_bundle_signature_foreach_permitted(qmdpi_bundle* bundle, qmdpi_signature_callback callback,
                                             void* user) {
    if (!bundle || !callback) return setError(QMDPI_EINVAL);
    for (const auto& p : dpi::protocols()) {
        int rc = callback(bundle, reinterpret_cast<const qmdpi_signature*>(&p), user);
        if (rc < 0) return setError(rc);
    }
    return 0;
}

static int setSignature(qmdpi_bundle* bundle, const char* name, uint8_t on) {
    if (!bundle || !name) return setError(QMDPI_EINVAL);
    const dpi::ProtocolEntry* p = dpi::findProtocol(name);
    if (!p) return setError(QMDPI_ENOTFOUND);
    bundle->enabled[protocolIndex(p)].store(on, std::memory_order_relaxed);
    return 0;
}

int qmdpi_bundle_signature_enable(qmdpi_bundle* bundle, const char* name) {
    return setSignature(bundle, name, 1);
}
int qmdpi_bundle_signature_disable(qmdpi_bundle* bundle, const char* name) {
    return setSignature(bundle, name, 0);
}

int qmdpi_bundle_activate(qmdpi_bundle* bundle) {
    if (!bundle) return setError(QMDPI_EINVAL);
    bundle->active.store(true, std::memory_order_release);
    return 0;
}

static int setRegistration(qmdpi_bundle* bundle, const char* protocol, const char* attribute, uint8_t on) {
    if (!bundle || !protocol || !attribute) return setError(QMDPI_EINVAL);
    const dpi::ProtocolEntry* p = dpi::findProtocol(protocol);
    if (!p) return setError(QMDPI_ENOTFOUND);
    const dpi::AttrEntry* a = dpi::findAttr(p->id, attribute);
    if (!a) return setError(QMDPI_ENOTFOUND);
    bundle->reg(protocolIndex(p), dpi::attrIndex(a)).store(on, std::memory_order_relaxed);
    return 0;
}

int qmdpi_bundle_attr_register(qmdpi_bundle* bundle, const char* protocol, const char* attribute) {
    return setRegistration(bundle, protocol, attribute, 1);
}
int qmdpi_bundle_attr_unregister(qmdpi_bundle* bundle, const char* protocol, const char* attribute) {
    return setRegistration(bundle, protocol, attribute, 0);
}

int qmdpi_bundle_tune_set(qmdpi_bundle* bundle, const char* protocol, const char* tune, int) {
    if (!bundle || !protocol || !tune) return setError(QMDPI_EINVAL);
    // No protocol has tunables yet: every tune is unknown.
    if (!dpi::findProtocol(protocol)) return setError(QMDPI_ENOTFOUND);
    return setError(QMDPI_ENOTFOUND);
}

const qmdpi_signature* qmdpi_worker_signature_get_byid(qmdpi_worker*, qmdpi_bundle* bundle, int id) {
    if (!bundle) return nullWithError<const qmdpi_signature>(QMDPI_EINVAL);
    const dpi::ProtocolEntry* p = dpi::findProtocol(id);
    if (!p) return nullWithError<const qmdpi_signature>(QMDPI_ENOTFOUND);
    return reinterpret_cast<const qmdpi_signature*>(p);
}

const qmdpi_attr* qmdpi_worker_attr_get_byid(qmdpi_worker*, qmdpi_bundle* bundle, int protocol,
                                             int attribute) {
    if (!bundle) return nullWithError<const qmdpi_attr>(QMDPI_EINVAL);
    if (!dpi::findProtocol(protocol)) return nullWithError<const qmdpi_attr>(QMDPI_ENOTFOUND);
    const dpi::AttrEntry* a = dpi::findAttr(protocol, attribute);
    if (!a) return nullWithError<const qmdpi_attr>(QMDPI_ENOTFOUND);
    return reinterpret_cast<const qmdpi_attr*>(a);
}

int qmdpi_signature_id_get(const qmdpi_signature* s) { return s ? s->entry.id : setError(QMDPI_EINVAL); }
const char* qmdpi_signature_name_get(const qmdpi_signature* s) {
    return s ? s->entry.name : nullWithError<const char>(QMDPI_EINVAL);
}
const char* qmdpi_attr_name_get(const qmdpi_attr* a) {
    return a ? a->entry.name : nullWithError<const char>(QMDPI_EINVAL);
}
int qmdpi_attr_datatype_get(const qmdpi_attr* a) { return a ? a->entry.type : setError(QMDPI_EINVAL); }
int qmdpi_attr_parent_id_get(const qmdpi_attr* a) { return a ? a->entry.parent : setError(QMDPI_EINVAL); }

qmdpi_flow* qmdpi_flow_create(qmdpi_worker* worker, int layer3, int layer4, const void* clientAddress,
                              uint16_t clientPort, const void* serverAddress, uint16_t serverPort) {
    if (!worker || !clientAddress || !serverAddress) return nullWithError<qmdpi_flow>(QMDPI_EINVAL);
    if (layer3 != QMDPI_PROTO_IP && layer3 != QMDPI_PROTO_IP6) return nullWithError<qmdpi_flow>(QMDPI_EINVAL);
    if (layer4 != QMDPI_PROTO_TCP && layer4 != QMDPI_PROTO_UDP)
        return nullWithError<qmdpi_flow>(QMDPI_EINVAL);
    if (!reserveFlow(*worker)) return nullWithError<qmdpi_flow>(QMDPI_ELIMIT);
    auto* f = new (std::nothrow) qmdpi_flow;
    if (!f) {
        releaseFlow(*worker);
        return nullWithError<qmdpi_flow>(QMDPI_ENOMEM);
    }
    f->worker = worker;
    f->ip6 = layer3 == QMDPI_PROTO_IP6;
    f->tcp = layer4 == QMDPI_PROTO_TCP;
    f->clientPort = clientPort;
    f->serverPort = serverPort;
    std::memcpy(f->clientAddr, clientAddress, f->ip6 ? 16 : 4);
    std::memcpy(f->serverAddr, serverAddress, f->ip6 ? 16 : 4);
    f->next = worker->head;
    if (worker->head) worker->head->prev = f;
    worker->head = f;
    return f;
}

int qmdpi_flow_destroy(qmdpi_worker* worker, qmdpi_flow* flow, qmdpi_result** result) {
    if (!worker || !flow || flow->worker != worker) return setError(QMDPI_EINVAL);
    worker->result.clear();
    setPath(*flow, worker->result);
    worker->result.flags = QMDPI_RFLAG_OFFLOAD;
    // Only a caller that takes the last result gets (and counts) what the flow's end completes.
    qmdpi_bundle* bundle = worker->engine->bundle;
    if (result && bundle && flow->phase == FlowState::dissecting) {
        auto index = static_cast<size_t>(flow->registered);
        const dpi::ProtocolDef& def = dpi::registeredProtocols()[index];
        if (def.finish) {
            ResultSink sink(worker->result, *bundle, index, worker->counters.get());
            def.finish(flow->state, sink);
            if (worker->result.mixed) dpi::engine::markDirections(worker->result, false);
        }
    }
    releaseState(*flow);
    unlinkFlow(flow);
    releaseFlow(*worker);
    delete flow;
    worker->pduSet = false;
    if (result) *result = &worker->result;
    return 0;
}

int qmdpi_worker_pdu_set(qmdpi_worker* worker, const void* data, int length, const timeval* time, int,
                         int direction, int flags) {
    bool gap = static_cast<unsigned>(flags) & QMDPI_PDU_FLAG_GAP;
    if (!worker || length < 0 || (length > 0 && !data && !gap)) return setError(QMDPI_EINVAL);
    if (direction != QMDPI_DIR_CTS && direction != QMDPI_DIR_STC) return setError(QMDPI_EINVAL);
    worker->gap = gap;
    worker->data = gap ? nullptr : static_cast<const uint8_t*>(data);
    worker->length = static_cast<size_t>(length);
    worker->time = time ? *time : timeval{};
    worker->direction = direction;
    worker->pduSet = true;
    return 0;
}

int qmdpi_worker_pdu_header_set(qmdpi_worker* worker, const void*, const void*) {
    // The flow already knows its layers; the headers are accepted for callers that pass them.
    return worker ? 0 : setError(QMDPI_EINVAL);
}

int qmdpi_worker_process(qmdpi_worker* worker, qmdpi_flow* flow, qmdpi_result** result) {
    if (!worker || !flow || flow->worker != worker) return setError(QMDPI_EINVAL);
    qmdpi_bundle* bundle = worker->engine->bundle;
    if (!worker->pduSet || !bundle || !bundle->active.load(std::memory_order_acquire))
        return setError(QMDPI_ESTATE);
    worker->pduSet = false;
    qmdpi_result& r = worker->result;
    r.clear();
    r.flags = static_cast<unsigned>(worker->direction) << QMDPI_RFLAG_DIR_SHIFT;

    dpi::Packet p;
    p.data = worker->data;
    p.size = worker->length;
    p.fromClient = worker->direction == QMDPI_DIR_CTS;
    p.tcp = flow->tcp;
    p.time = worker->time;
    p.clientPort = flow->clientPort;
    p.serverPort = flow->serverPort;
    p.ip6 = flow->ip6;
    p.clientAddr = flow->clientAddr;
    p.serverAddr = flow->serverAddr;

    if (worker->gap) {
        // UDP has no stream to lose bytes of. While classifying, the kept start of that direction
        // stays as it was before the hole: nothing after it is added or probed, and a dissector gets
        // the kept bytes, then the gap.
        if (flow->tcp && flow->phase == FlowState::classifying) {
            flow->gapped = static_cast<uint8_t>(flow->gapped | (p.fromClient ? 1 : 2));
            if (flow->gapped == 3) {
                flow->protocolId = QMDPI_PROTO_UNKNOWN;
                flow->phase = FlowState::finished;
            }
        } else if (flow->tcp && flow->phase == FlowState::dissecting) {
            dissectGap(*flow, *bundle, r, p.fromClient, worker->length);
        }
        p.size = 0;
    }
    if (p.size && flow->tcp && flow->phase == FlowState::classifying &&
        (flow->gapped & (p.fromClient ? 1 : 2))) {
        // Bytes after a hole are no stream start: no probe sees them, but they use up the budget.
        flow->probePieces = static_cast<uint8_t>(flow->probePieces + 1);
        if (flow->gapped == 3 || flow->probePieces >= dpi::kProbePieces) {
            flow->protocolId = QMDPI_PROTO_UNKNOWN;
            flow->phase = FlowState::finished;
        }
        p.size = 0;
    }

    // TCP probes look at the start of each direction's stream, however it was cut into pieces:
    // while classifying, the pieces are kept (within the probing budget) and handed to the
    // dissector once a probe says yes, so no message is lost to classification.
    dpi::Packet piece = p;  // what the dissector gets of this call
    if (p.size && flow->phase == FlowState::classifying) {
        dpi::Packet probe = p;
        std::string* kept = nullptr;
        if (flow->tcp) {
            if (!flow->probed) flow->probed = new (std::nothrow) std::string[2];
            if (flow->probed) {
                kept = &flow->probed[p.fromClient ? 0 : 1];
                if (!kept->empty()) {
                    kept->append(reinterpret_cast<const char*>(p.data), p.size);
                    probe.data = reinterpret_cast<const uint8_t*>(kept->data());
                    probe.size = kept->size();
                }
            }
        } else {
            dpi::engine::showKept(*flow, probe);
        }
        if (!adoptExpected(*flow, *bundle, p.time)) classify(*flow, *bundle, probe, p.size);
        if (flow->phase == FlowState::classifying && kept && kept->empty())
            kept->assign(reinterpret_cast<const char*>(p.data), p.size);
        if (flow->phase == FlowState::classifying && !flow->tcp) dpi::engine::keepDatagram(*flow, p);
        if (flow->phase == FlowState::dissecting && !flow->tcp)
            dpi::engine::dissectKept(*flow, *bundle, r, p);
        if (flow->phase == FlowState::dissecting) {
            // The other direction's kept start (before its gap, if it had one), then this piece.
            // Only the other direction can have lost bytes: a direction's pieces after its gap
            // are never probed.
            if (flow->probed && !flow->probed[p.fromClient ? 1 : 0].empty()) {
                const std::string& bytes = flow->probed[p.fromClient ? 1 : 0];
                dpi::Packet other = p;
                other.fromClient = !p.fromClient;
                other.data = reinterpret_cast<const uint8_t*>(bytes.data());
                other.size = bytes.size();
                dissectPiece(*flow, *bundle, r, other);
            }
            if (flow->phase == FlowState::dissecting && (flow->gapped & (p.fromClient ? 2 : 1)))
                dissectGap(*flow, *bundle, r, !p.fromClient, 0);
            flow->gapped = 0;
            piece = flow->tcp ? probe : p;
        }
    }
    if (piece.size && flow->phase == FlowState::dissecting) dissectPiece(*flow, *bundle, r, piece);
    if (flow->phase != FlowState::classifying) releaseProbed(*flow);
    if (r.mixed) dpi::engine::markDirections(r, worker->direction == QMDPI_DIR_CTS);
    if (flow->phase == FlowState::finished) r.flags |= QMDPI_RFLAG_OFFLOAD;
    setPath(*flow, r);
    if (result) *result = &r;
    return 0;
}

unsigned qmdpi_result_flags_get(const qmdpi_result* result) { return result ? result->flags : 0; }

const qmdpi_path* qmdpi_result_path_get(const qmdpi_result* result) {
    return result && result->hasPath ? &result->path : nullptr;
}

int qmdpi_result_attr_getnext_with_index(qmdpi_result* result, int* protocol, int* index, int* attribute,
                                         const char** value, int* length, int* flags) {
    if (!result || !index || *index < 0) return setError(QMDPI_EINVAL);
    auto i = static_cast<size_t>(*index);
    if (i >= result->items.size()) return 1;
    const qmdpi_result::Item& it = result->items[i];
    if (protocol) *protocol = it.protocol_id;
    if (attribute) *attribute = it.attribute_id;
    if (value) *value = it.length ? reinterpret_cast<const char*>(result->arena.data() + it.offset) : nullptr;
    if (length) *length = static_cast<int>(it.length);
    if (flags) *flags = it.flags;
    *index = static_cast<int>(i + 1);
    return 0;
}

int qmdpi_result_items_get(const qmdpi_result* result, const qmdpi_result_item** items, const char** bytes) {
    if (!result || !items || !bytes) return setError(QMDPI_EINVAL);
    *items = result->items.data();
    *bytes = reinterpret_cast<const char*>(result->arena.data());
    return static_cast<int>(result->items.size());
}

int qmdpi_worker_data_attr_to_buffer(qmdpi_worker*, qmdpi_bundle*, char* buffer, int size, int protocol,
                                     int attribute, int, const char* value, int length) {
    if (!buffer || size < 1 || length < 0) return setError(QMDPI_EINVAL);
    const dpi::AttrEntry* a = dpi::findAttr(protocol, attribute);
    if (!a) return setError(QMDPI_ENOTFOUND);
    buffer[0] = 0;
    auto n = static_cast<size_t>(length);
    const auto* v = reinterpret_cast<const uint8_t*>(value);
    auto cap = static_cast<size_t>(size);
    auto fits = [&](size_t need) { return v && n >= need; };
    int written = -1;
    switch (a->type) {
        case QMDPI_DT_UINT8:
            if (fits(1)) written = std::snprintf(buffer, cap, "%u", unsigned{v[0]});
            break;
        case QMDPI_DT_UINT16:
            if (fits(2)) {
                uint16_t x;
                std::memcpy(&x, v, 2);
                written = std::snprintf(buffer, cap, "%u", unsigned{x});
            }
            break;
        case QMDPI_DT_UINT32:
            if (fits(4)) {
                uint32_t x;
                std::memcpy(&x, v, 4);
                written = std::snprintf(buffer, cap, "%" PRIu32, x);
            }
            break;
        case QMDPI_DT_UINT64:
            if (fits(8)) {
                uint64_t x;
                std::memcpy(&x, v, 8);
                written = std::snprintf(buffer, cap, "%" PRIu64, x);
            }
            break;
        case QMDPI_DT_IPV4:
        case QMDPI_DT_IPV6: {
            bool v4 = a->type == QMDPI_DT_IPV4;
            char text[INET6_ADDRSTRLEN];
            if (fits(v4 ? 4u : 16u) && inet_ntop(v4 ? AF_INET : AF_INET6, v, text, sizeof text))
                written = std::snprintf(buffer, cap, "%s", text);
            break;
        }
        case QMDPI_DT_TIMEVAL:
            if (fits(16)) {
                int64_t s, us;
                std::memcpy(&s, v, 8);
                std::memcpy(&us, v + 8, 8);
                written = std::snprintf(buffer, cap, "%" PRId64 ".%06" PRId64, s, us);
            }
            break;
        case QMDPI_DT_INT32:
            if (fits(4)) {
                int32_t x;
                std::memcpy(&x, v, 4);
                written = std::snprintf(buffer, cap, "%" PRId32, x);
            }
            break;
        case QMDPI_DT_STRING:
        case QMDPI_DT_DECIMAL: {
            size_t k = n < cap - 1 ? n : cap - 1;
            if (k) std::memcpy(buffer, v, k);
            buffer[k] = 0;
            written = static_cast<int>(std::strlen(buffer));
            break;
        }
        case QMDPI_DT_BINARY:
        case QMDPI_DT_CBINARY: {
            static const char digits[] = "0123456789abcdef";
            size_t k = 0;
            for (size_t i = 0; i < n && k + 2 < cap; ++i) {
                buffer[k++] = digits[v[i] >> 4];
                buffer[k++] = digits[v[i] & 15];
            }
            buffer[k] = 0;
            written = static_cast<int>(k);
            break;
        }
        default:
            break;
    }
    if (written < 0) {
        buffer[0] = 0;
        return setError(QMDPI_EINVAL);
    }
    return written >= size ? size - 1 : written;
}

int qmdpi_bundle_flow_get_count(qmdpi_bundle* bundle) {
    if (!bundle || !bundle->engine) return setError(QMDPI_EINVAL);
    // Live flows: the engine's count less what the workers hold in spare.
    qmdpi_engine& engine = *bundle->engine;
    std::lock_guard lock(engine.mutex);
    int spares = 0;
    for (const qmdpi_worker* w : engine.workers) spares += w->spare.load(std::memory_order_relaxed);
    return std::max(engine.flows.load(std::memory_order_relaxed) - spares, 0);
}

qmdpi_flow* qmdpi_bundle_get_gc_head(qmdpi_worker* worker, qmdpi_bundle*) {
    return worker ? worker->head : nullWithError<qmdpi_flow>(QMDPI_EINVAL);
}

qmdpi_flow* qmdpi_bundle_get_gc_next(qmdpi_flow* flow) { return flow ? flow->next : nullptr; }

}  // extern "C"

namespace dpi {

ProtocolCounters protocolCounters(const qmdpi_engine* engine, int protocolId) {
    ProtocolCounters out;
    if (!engine) return out;
    auto table = registeredProtocols();
    size_t index = table.size();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].id == protocolId) index = i;
    if (index == table.size()) return out;
    auto add = [&](const CounterSlot& c) {
        out.flows += c.flows.load(std::memory_order_relaxed);
        out.attributes += c.attributes.load(std::memory_order_relaxed);
        out.messages += c.messages.load(std::memory_order_relaxed);
        out.giveUps += c.giveUps.load(std::memory_order_relaxed);
        out.errors += c.errors.load(std::memory_order_relaxed);
    };
    auto* e = const_cast<qmdpi_engine*>(engine);
    std::lock_guard lock(e->mutex);
    add(e->retired[index]);
    for (const qmdpi_worker* w : e->workers) add(w->counters[index]);
    return out;
}

}  // namespace dpi
