// The DPI engine on the committed captures (DNS, HTTP, TLS) merged many times: classification
// plus DNS dissection, SMTP dissection with MIME on the mail captures, MySQL and PostgreSQL
// dissection, the cost on flows that are already classified, and memory per flow.
#include <benchmark/benchmark.h>
#include <dpi/qmdpi.h>
#include <malloc.h>
#include <pcap/pcap.h>
#include <dpi/catalogue.hpp>

#include "capture_flows.hpp"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace dpi_bench {

using bench_flows::CapturedFlow;
using bench_flows::Piece;
using bench_flows::readFlows;

const std::vector<CapturedFlow>& mixedFlows() {
    static const std::vector<CapturedFlow> flows = [] {
        std::vector<CapturedFlow> out;
        const std::string root = MF_SOURCE_DIR "/tests/dssl/";
        for (const char* f : {"captures/dns.pcap", "captures/http.pcap", "ssl-captures/nginx-tls10.pcap",
                              "ssl-captures/ecdhe.pcap"})
            readFlows(root + f, out);
        return out;
    }();
    return flows;
}

struct Engine {
    qmdpi_engine* engine = qmdpi_engine_create("injection_mode=stream;nb_workers=1;nb_flows=1000000");
    qmdpi_worker* worker = qmdpi_worker_create(engine);
    qmdpi_bundle* bundle = qmdpi_bundle_create_from_file(engine, nullptr);
    Engine() {
        qmdpi_bundle_activate(bundle);
        for (const auto& a : dpi::attributes())
            if (a.protocol == 32 || a.protocol == 0) qmdpi_bundle_attr_register(bundle, "dns", a.name);
    }
    ~Engine() {
        qmdpi_worker_destroy(worker);
        qmdpi_bundle_destroy(bundle);
        qmdpi_engine_destroy(engine);
    }
    qmdpi_flow* create(const CapturedFlow& f) {
        static const uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
        return qmdpi_flow_create(worker, QMDPI_PROTO_IP, f.tcp ? QMDPI_PROTO_TCP : QMDPI_PROTO_UDP, a,
                                 f.clientPort, b, f.serverPort);
    }
    // Feeds one piece and reads every attribute of the result, as the binding does.
    size_t feed(qmdpi_flow* flow, const Piece& p) {
        qmdpi_result* r = nullptr;
        qmdpi_worker_pdu_set(worker, p.data.data(), static_cast<int>(p.data.size()), nullptr, 0,
                             p.fromClient ? QMDPI_DIR_CTS : QMDPI_DIR_STC, 0);
        qmdpi_worker_process(worker, flow, &r);
        int index = 0, proto, id, len, flags;
        const char* value;
        size_t n = 0;
        while (qmdpi_result_attr_getnext_with_index(r, &proto, &index, &id, &value, &len, &flags) == 0) ++n;
        return n;
    }
};

// Whole flows, from their first byte: classification, then DNS dissection.
void BM_ClassifyAndDissect(benchmark::State& state) {
    const auto& flows = mixedFlows();
    Engine e;
    size_t bytes = 0, attrs = 0;
    for (auto _ : state) {
        for (const auto& f : flows) {
            qmdpi_flow* flow = e.create(f);
            for (const auto& p : f.pieces) {
                attrs += e.feed(flow, p);
                bytes += p.data.size();
            }
            qmdpi_flow_destroy(e.worker, flow, nullptr);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["attributes"] =
        benchmark::Counter(static_cast<double>(attrs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClassifyAndDissect);

// DNS alone (every byte is dissected; nothing is offloaded): the dissector's own speed.
void BM_DnsDissect(benchmark::State& state) {
    std::vector<CapturedFlow> dns;
    for (const auto& f : mixedFlows())
        if (f.serverPort == 5353) dns.push_back(f);
    Engine e;
    size_t bytes = 0, attrs = 0;
    for (auto _ : state) {
        for (const auto& f : dns) {
            qmdpi_flow* flow = e.create(f);
            for (const auto& p : f.pieces) {
                attrs += e.feed(flow, p);
                bytes += p.data.size();
            }
            qmdpi_flow_destroy(e.worker, flow, nullptr);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["attributes"] =
        benchmark::Counter(static_cast<double>(attrs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DnsDissect);

// SMTP with its MIME reader (every byte is dissected) on the mail captures, attachments reported
// as sizes and ends only: the bytes of attachments are what extraction asks for.
void BM_SmtpDissect(benchmark::State& state) {
    std::vector<CapturedFlow> mail;
    for (const char* f : {"smtp_aiosmtpd.pcap", "smtp_python.pcap", "smtp_starttls.pcap"})
        readFlows(std::string(MF_SOURCE_DIR "/tests/dpi/captures/") + f, mail);
    Engine e;
    for (const auto& a : dpi::attributes())
        if ((a.protocol == 186 && a.id != 514 && a.id != 693) || a.protocol == 0)
            qmdpi_bundle_attr_register(e.bundle, "smtp", a.name);
    size_t bytes = 0, attrs = 0;
    for (auto _ : state) {
        for (const auto& f : mail) {
            qmdpi_flow* flow = e.create(f);
            for (const auto& p : f.pieces) {
                attrs += e.feed(flow, p);
                bytes += p.data.size();
            }
            qmdpi_flow_destroy(e.worker, flow, nullptr);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["attributes"] =
        benchmark::Counter(static_cast<double>(attrs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmtpDissect);

// MySQL and PostgreSQL from their first byte (the statement captures of tests/dpi/captures/),
// every attribute registered: the database dissectors' speed.
void BM_DatabaseDissect(benchmark::State& state) {
    std::vector<CapturedFlow> flows;
    for (const char* f : {"mysql_statements.pcap", "postgres_statements.pcap"})
        readFlows(std::string(MF_SOURCE_DIR "/tests/dpi/captures/") + f, flows);
    Engine e;
    for (const auto& a : dpi::attributes())
        for (const auto& [id, name] : {std::pair{126, "mysql"}, std::pair{150, "postgres"}})
            if (a.protocol == id || a.protocol == 0) qmdpi_bundle_attr_register(e.bundle, name, a.name);
    size_t bytes = 0, attrs = 0;
    for (auto _ : state) {
        for (const auto& f : flows) {
            qmdpi_flow* flow = e.create(f);
            for (const auto& p : f.pieces) {
                attrs += e.feed(flow, p);
                bytes += p.data.size();
            }
            qmdpi_flow_destroy(e.worker, flow, nullptr);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["attributes"] =
        benchmark::Counter(static_cast<double>(attrs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DatabaseDissect);

// Classification alone: only the first piece of each direction, where the probes run.
void BM_ClassifyFirstPieces(benchmark::State& state) {
    const auto& flows = mixedFlows();
    Engine e;
    size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& f : flows) {
            qmdpi_flow* flow = e.create(f);
            const Piece& p = f.pieces.front();
            benchmark::DoNotOptimize(e.feed(flow, p));
            bytes += p.data.size();
            qmdpi_flow_destroy(e.worker, flow, nullptr);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ClassifyFirstPieces);

// Flows already classified: what every further packet costs until the binding stops feeding
// offloaded flows (DNS keeps being dissected; HTTP and TLS are offloaded).
void BM_EstablishedFlows(benchmark::State& state) {
    const auto& flows = mixedFlows();
    Engine e;
    std::vector<qmdpi_flow*> live;
    for (const auto& f : flows) {
        live.push_back(e.create(f));
        for (const auto& p : f.pieces) e.feed(live.back(), p);
    }
    size_t bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < flows.size(); ++i)
            for (const auto& p : flows[i].pieces) {
                // TCP DNS streams continue where they are: feed whole messages only.
                benchmark::DoNotOptimize(e.feed(live[i], p));
                bytes += p.data.size();
            }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EstablishedFlows);

// Heap bytes per classified DNS flow (engine flow plus dissector state).
void BM_MemoryPerFlow(benchmark::State& state) {
    const auto& flows = mixedFlows();
    const CapturedFlow* dns = nullptr;
    for (const auto& f : flows)
        if (!f.tcp) dns = &f;
    constexpr size_t kFlows = 10000;
    double perFlow = 0;
    for (auto _ : state) {
        Engine e;
        std::vector<qmdpi_flow*> live;
        live.reserve(kFlows);
        size_t before = mallinfo2().uordblks;
        for (size_t i = 0; i < kFlows; ++i) {
            live.push_back(e.create(*dns));
            e.feed(live.back(), dns->pieces[0]);
        }
        size_t after = mallinfo2().uordblks;
        perFlow = static_cast<double>(after - before) / kFlows;
    }
    state.counters["bytes_per_flow"] = perFlow;
}
BENCHMARK(BM_MemoryPerFlow)->Iterations(3);

}  // namespace dpi_bench
