// Shared template of the DPI engine's fuzz targets, one per protocol: a target is
//
//   #include "dpi_fuzz.hpp"
//   MF_DPI_FUZZ_TARGET("dns")
//
// The first input byte picks the transport (bit 0: TCP) and the path (bit 1: through the engine's
// C interface, classification included; otherwise straight into the probe and the dissector);
// the rest is cut into chunks of a control byte, a two-byte length and that many bytes, each
// copied to an exact-size buffer so that any over-read is caught. Control byte: bit 0 from the
// server; bit 1 a gap of `length` lost bytes instead of data (the chunk carries none); bit 2 the
// flow ends after this chunk (its pending messages finished, then a fresh flow goes on).
#pragma once

#include <dpi/qmdpi.h>
#include <dpi/catalogue.hpp>
#include <dpi/protocol.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace dpifuzz {

inline constexpr uint8_t kGap = 2, kEnd = 4;

// Touches every byte of every attribute, so a value that points outside its buffer is caught.
class TouchingSink final : public dpi::AttrSink {
public:
    bool wants(int) const override { return true; }
    void add(int attribute, const void* value, uint32_t length, unsigned flags) override {
        addFor(m_protocol, attribute, value, length, flags);
    }
    bool wantsFor(int, int) const override { return true; }
    void addFor(int protocol, int attribute, const void* value, uint32_t length, unsigned) override {
        if (!dpi::findAttr(protocol, attribute)) std::abort();  // every reported attribute is catalogued
        const auto* p = static_cast<const uint8_t*>(value);
        for (uint32_t i = 0; i < length; ++i) m_sum += p[i];
    }
    void malformed() override {}
    int m_protocol = 0;
    unsigned m_sum = 0;
};

// The next chunk of the input: a control byte (bit 0: from the server), a two-byte length and
// that many bytes (fewer at the end), copied to `chunk`. False when fewer than 3 bytes are left.
inline bool nextChunk(const uint8_t*& data, size_t& size, std::vector<uint8_t>& chunk, bool& fromClient,
                      uint8_t* control = nullptr) {
    if (size < 3) return false;
    fromClient = !(data[0] & 1);
    if (control) *control = data[0];
    size_t len = static_cast<size_t>(data[1] << 8 | data[2]);
    data += 3, size -= 3;
    if (control && (*control & kGap)) {
        chunk.assign(len, 0);  // only its size counts: the bytes were lost
        return true;
    }
    if (len > size) len = size;
    chunk.assign(data, data + len);
    data += len, size -= len;
    return true;
}

struct Engine {
    qmdpi_engine* engine = qmdpi_engine_create("injection_mode=stream;nb_workers=1;nb_flows=16");
    qmdpi_worker* worker = qmdpi_worker_create(engine);
    qmdpi_bundle* bundle = qmdpi_bundle_create_from_file(engine, nullptr);
    explicit Engine(const char* protocol) {
        qmdpi_bundle_activate(bundle);
        const dpi::ProtocolEntry* p = dpi::findProtocol(protocol);
        for (const auto& a : dpi::attributes())
            if (a.protocol == p->id || a.protocol == 0) qmdpi_bundle_attr_register(bundle, protocol, a.name);
        // A carried protocol (TDS 7 in TDS) reports attributes of its carrier too.
        const dpi::ProtocolEntry* carrier = dpi::findProtocol(p->parent);
        if (carrier && p->parent != QMDPI_PROTO_TCP && p->parent != QMDPI_PROTO_UDP)
            for (const auto& a : dpi::attributes())
                if (a.protocol == carrier->id) qmdpi_bundle_attr_register(bundle, carrier->name, a.name);
    }
};

inline void drain(qmdpi_worker* worker, qmdpi_bundle* bundle, qmdpi_result* result) {
    int index = 0, proto, id, length, flags;
    const char* value;
    char text[256];
    while (qmdpi_result_attr_getnext_with_index(result, &proto, &index, &id, &value, &length, &flags) == 0)
        qmdpi_worker_data_attr_to_buffer(worker, bundle, text, sizeof text, proto, id, 0, value, length);
    // The same attributes read in place: each value is read whole (the sanitizer checks its bounds).
    const qmdpi_result_item* items = nullptr;
    const char* bytes = nullptr;
    const int count = qmdpi_result_items_get(result, &items, &bytes);
    unsigned sum = 0;
    for (int i = 0; i < count; ++i)
        for (unsigned k = 0; k < items[i].length; ++k)
            sum += static_cast<unsigned char>(bytes[items[i].offset + k]);
    if (count != index) __builtin_trap();  // the in-place view and the hand-out disagree
    static volatile unsigned sink;
    sink = sum;
}

inline int run(const char* protocol, const uint8_t* data, size_t size) {
    static Engine engine(protocol);
    const dpi::ProtocolDef* def = dpi::findRegistered(dpi::findProtocol(protocol)->id);
    if (!def || size < 1) return 0;
    bool tcp = data[0] & 1, viaEngine = data[0] & 2;
    ++data, --size;
    static const uint8_t address[16] = {10, 0, 0, 1};
    qmdpi_flow* flow = nullptr;
    std::vector<uint8_t> state;
    // A protocol without a well-known port is offered a port none claims.
    const uint16_t serverPort = def->ports[0] ? def->ports[0] : 40001;
    std::vector<std::pair<std::vector<uint8_t>, bool>> kept;  // direct path, UDP: the flow's datagrams
    std::vector<dpi::Packet> earlier;
    auto open = [&] {
        kept.clear();
        earlier.clear();
        if (viaEngine) {
            flow = qmdpi_flow_create(engine.worker, QMDPI_PROTO_IP, tcp ? QMDPI_PROTO_TCP : QMDPI_PROTO_UDP,
                                     address, 40000, address, serverPort);
        } else if (def->dissect) {
            state.assign(def->stateSize ? def->stateSize : 1, 0);
            if (def->init) def->init(state.data());  // a stateless dissector has none
        }
    };
    TouchingSink sink;
    sink.m_protocol = def->id;
    auto close = [&] {
        if (flow) {
            qmdpi_result* result = nullptr;
            if (qmdpi_flow_destroy(engine.worker, flow, &result) == 0)
                drain(engine.worker, engine.bundle, result);
            flow = nullptr;
        }
        if (!state.empty()) {
            if (def->finish) def->finish(state.data(), sink);
            if (def->release) def->release(state.data());
            state.clear();
        }
    };
    open();
    std::vector<uint8_t> chunk;
    bool fromClient = true, following = true;
    uint8_t control = 0;
    while (nextChunk(data, size, chunk, fromClient, &control)) {
        bool gap = control & kGap;
        if (flow) {
            qmdpi_result* result = nullptr;
            int dir = fromClient ? QMDPI_DIR_CTS : QMDPI_DIR_STC;
            if (gap)
                qmdpi_worker_pdu_set(engine.worker, nullptr, static_cast<int>(chunk.size()), nullptr, 0, dir,
                                     QMDPI_PDU_FLAG_GAP);
            else
                qmdpi_worker_pdu_set(engine.worker, chunk.data(), static_cast<int>(chunk.size()), nullptr, 0,
                                     dir, 0);
            if (qmdpi_worker_process(engine.worker, flow, &result) == 0)
                drain(engine.worker, engine.bundle, result);
        } else if (!gap) {
            dpi::Packet p;
            p.data = chunk.data();
            p.size = chunk.size();
            p.fromClient = fromClient;
            p.tcp = tcp;
            p.clientPort = 40000, p.serverPort = serverPort;
            // UDP probes see the datagrams before this one, as the engine shows them.
            if (!tcp) p.earlier = earlier.data(), p.earlierCount = earlier.size();
            def->probe(p);
            if (!tcp && kept.size() < dpi::kProbePieces) {
                kept.emplace_back(chunk, fromClient);
                earlier.clear();
                for (const auto& [bytes, client] : kept) {
                    dpi::Packet e;
                    e.data = bytes.data(), e.size = bytes.size(), e.fromClient = client, e.tcp = false;
                    earlier.push_back(e);
                }
            }
            if (!state.empty() && following && !chunk.empty())
                following = def->dissect(state.data(), p, sink) == dpi::DissectStatus::more;
        } else if (!state.empty() && following && tcp) {
            // A dissector without a gap entry point is given up by the engine.
            following = def->gap &&
                        def->gap(state.data(), fromClient, chunk.size(), sink) == dpi::DissectStatus::more;
        }
        if (control & kEnd) {
            close();
            following = true;
            open();
        }
    }
    close();
    return 0;
}

}  // namespace dpifuzz

#define MF_DPI_FUZZ_TARGET(PROTOCOL)                                          \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        return dpifuzz::run(PROTOCOL, data, size);                            \
    }
