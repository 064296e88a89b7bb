// Every classification probe on hostile input, straight and through the engine. The first byte
// picks the transport (bit 0: TCP) and the path (bit 1: through the engine's C interface, where a
// TCP direction's pieces are gathered before probing); the rest is cut into chunks of a direction
// byte (bit 1: a gap instead of data), a two-byte length and that many bytes, each copied to an
// exact-size buffer so that any over-read is caught.
#include "dpi_fuzz.hpp"

#include <dpi/qmdpi.h>
#include <dpi/protocol.hpp>

#include <cstdint>
#include <vector>

namespace {

struct Engine {
    qmdpi_engine* engine = qmdpi_engine_create("injection_mode=stream;nb_workers=1;nb_flows=16");
    qmdpi_worker* worker = qmdpi_worker_create(engine);
    qmdpi_bundle* bundle = qmdpi_bundle_create_from_file(engine, nullptr);
    Engine() { qmdpi_bundle_activate(bundle); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Engine engine;
    if (size < 1) return 0;
    bool tcp = data[0] & 1, viaEngine = data[0] & 2;
    ++data, --size;
    static const uint8_t address[16] = {10, 0, 0, 1};
    qmdpi_flow* flow = nullptr;
    if (viaEngine)
        flow = qmdpi_flow_create(engine.worker, QMDPI_PROTO_IP, tcp ? QMDPI_PROTO_TCP : QMDPI_PROTO_UDP,
                                 address, 40000, address, 40002);
    std::vector<uint8_t> chunk;
    bool fromClient = true;
    uint8_t control = 0;
    while (dpifuzz::nextChunk(data, size, chunk, fromClient, &control)) {
        bool gap = control & dpifuzz::kGap;
        if (flow) {
            // A gap while classifying: the kept start of that direction is dropped, never glued.
            qmdpi_result* result = nullptr;
            qmdpi_worker_pdu_set(engine.worker, gap ? nullptr : chunk.data(), static_cast<int>(chunk.size()),
                                 nullptr, 0, fromClient ? QMDPI_DIR_CTS : QMDPI_DIR_STC,
                                 gap ? QMDPI_PDU_FLAG_GAP : 0);
            qmdpi_worker_process(engine.worker, flow, &result);
            continue;
        }
        if (gap) continue;
        if (chunk.empty()) continue;  // the engine never probes an empty piece
        dpi::Packet p;
        p.data = chunk.data();
        p.size = chunk.size();
        p.fromClient = fromClient;
        p.tcp = tcp;
        p.clientPort = 40000;
        p.serverPort = 40002;
        for (const auto& def : dpi::registeredProtocols()) def.probe(p);
    }
    if (flow) qmdpi_flow_destroy(engine.worker, flow, nullptr);
    return 0;
}
