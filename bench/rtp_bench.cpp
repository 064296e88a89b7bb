// RTP through the engine on one worker with every RTP attribute registered, so each packet pays
// for its stream's loss, reordering, jitter and E-model figures: packets per second per worker
// (the goal is 5 M/s in an optimised build). The stream quality alone is measured beside it.
#include <benchmark/benchmark.h>
#include <dpi/qmdpi.h>
#include <dpi/catalogue.hpp>
#include <dpi/rtp_quality.hpp>

#include <string>
#include <vector>

namespace rtp_bench {

std::string packet(uint16_t seq, uint32_t ts) {
    std::string p = {char(0x80),
                     0,
                     char(seq >> 8),
                     char(seq & 0xff),
                     char(ts >> 24),
                     char(ts >> 16 & 0xff),
                     char(ts >> 8 & 0xff),
                     char(ts & 0xff),
                     0x12,
                     0x34,
                     0x56,
                     0x78};
    p.append(160, char(0xff));
    return p;
}

void BM_RtpPacketsWithQuality(benchmark::State& state) {
    qmdpi_engine* engine = qmdpi_engine_create("injection_mode=stream;nb_workers=1;nb_flows=1000");
    qmdpi_worker* worker = qmdpi_worker_create(engine);
    qmdpi_bundle* bundle = qmdpi_bundle_create_from_file(engine, nullptr);
    qmdpi_bundle_activate(bundle);
    for (const auto& a : dpi::attributes())
        if (a.protocol == 175 && a.id != 12) qmdpi_bundle_attr_register(bundle, "rtp", a.name);
    static const uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
    qmdpi_flow* flow = qmdpi_flow_create(worker, QMDPI_PROTO_IP, QMDPI_PROTO_UDP, a, 40000, b, 5004);
    std::vector<std::string> packets;
    for (uint16_t s = 0; s < 1024; ++s) packets.push_back(packet(s, s * 160u));
    timeval t{1, 0};
    size_t i = 0, attributes = 0;
    for (auto _ : state) {
        const std::string& p = packets[i++ % packets.size()];
        t.tv_usec = static_cast<long>(i % 50) * 20000;
        qmdpi_worker_pdu_set(worker, p.data(), static_cast<int>(p.size()), &t, 0, QMDPI_DIR_CTS, 0);
        qmdpi_result* r = nullptr;
        qmdpi_worker_process(worker, flow, &r);
        int index = 0, proto, id, length, flags;
        const char* value;
        while (qmdpi_result_attr_getnext_with_index(r, &proto, &index, &id, &value, &length, &flags) == 0)
            ++attributes;
    }
    benchmark::DoNotOptimize(attributes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    qmdpi_flow_destroy(worker, flow, nullptr);
    qmdpi_worker_destroy(worker);
    qmdpi_bundle_destroy(bundle);
    qmdpi_engine_destroy(engine);
}
BENCHMARK(BM_RtpPacketsWithQuality);

void BM_StreamQuality(benchmark::State& state) {
    dpi::rtp::StreamQuality q;
    const dpi::rtp::Codec& g711 = *dpi::rtp::staticCodec(0);
    uint32_t n = 0;
    double r = 0;
    for (auto _ : state) {
        ++n;
        q.packet(static_cast<uint16_t>(n), n * 160, int64_t{n} * 20000 + (n % 7) * 300, 8000);
        r += q.rFactor(g711);
    }
    benchmark::DoNotOptimize(r);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StreamQuality);

}  // namespace rtp_bench
