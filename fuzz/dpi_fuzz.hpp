// Shared template of the DPI engine's fuzz targets, one per protocol: a target is
//
//   #include "dpi_fuzz.hpp"
//   MF_DPI_FUZZ_TARGET("dns")
//
// The first input byte picks the transport (bit 0: TCP) and the path (bit 1: through the engine's
// C interface, classification included; otherwise straight into the probe and the dissector);
// the rest is cut into chunks of a direction byte, a two-byte length and that many bytes, each
// copied to an exact-size buffer so that any over-read is caught.
#pragma once

#include <dpi/qmdpi.h>
#include <dpi/catalogue.hpp>
#include <dpi/protocol.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dpifuzz {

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

// The next chunk of the input: a direction byte (bit 0: from the server), a two-byte length and
// that many bytes (fewer at the end), copied to `chunk`. False when fewer than 3 bytes are left.
inline bool nextChunk(const uint8_t*& data, size_t& size, std::vector<uint8_t>& chunk, bool& fromClient) {
    if (size < 3) return false;
    fromClient = !(data[0] & 1);
    size_t len = static_cast<size_t>(data[1] << 8 | data[2]);
    data += 3, size -= 3;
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
    }
};

inline int run(const char* protocol, const uint8_t* data, size_t size) {
    static Engine engine(protocol);
    const dpi::ProtocolDef* def = dpi::findRegistered(dpi::findProtocol(protocol)->id);
    if (!def || size < 1) return 0;
    bool tcp = data[0] & 1, viaEngine = data[0] & 2;
    ++data, --size;
    static const uint8_t address[16] = {10, 0, 0, 1};
    qmdpi_flow* flow = nullptr;
    std::vector<uint8_t> state;
    if (viaEngine) {
        flow = qmdpi_flow_create(engine.worker, QMDPI_PROTO_IP, tcp ? QMDPI_PROTO_TCP : QMDPI_PROTO_UDP,
                                 address, 40000, address, def->ports[0]);
    } else if (def->dissect) {
        state.resize(def->stateSize ? def->stateSize : 1);
        def->init(state.data());
    }
    TouchingSink sink;
    sink.m_protocol = def->id;
    std::vector<uint8_t> chunk;
    bool fromClient = true;
    while (nextChunk(data, size, chunk, fromClient)) {
        if (flow) {
            qmdpi_result* result = nullptr;
            qmdpi_worker_pdu_set(engine.worker, chunk.data(), static_cast<int>(chunk.size()), nullptr, 0,
                                 fromClient ? QMDPI_DIR_CTS : QMDPI_DIR_STC, 0);
            if (qmdpi_worker_process(engine.worker, flow, &result) == 0) {
                int index = 0, proto, id, length, flags;
                const char* value;
                char text[256];
                while (qmdpi_result_attr_getnext_with_index(result, &proto, &index, &id, &value, &length,
                                                            &flags) == 0) {
                    qmdpi_worker_data_attr_to_buffer(engine.worker, engine.bundle, text, sizeof text, proto,
                                                     id, 0, value, length);
                }
            }
            continue;
        }
        dpi::Packet p;
        p.data = chunk.data();
        p.size = chunk.size();
        p.fromClient = fromClient;
        p.tcp = tcp;
        def->probe(p);
        if (!state.empty() && !chunk.empty() &&
            def->dissect(state.data(), p, sink) != dpi::DissectStatus::more)
            break;
    }
    if (flow) qmdpi_flow_destroy(engine.worker, flow, nullptr);
    if (!state.empty() && def->release) def->release(state.data());
    return 0;
}

}  // namespace dpifuzz

#define MF_DPI_FUZZ_TARGET(PROTOCOL)                                          \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        return dpifuzz::run(PROTOCOL, data, size);                            \
    }
