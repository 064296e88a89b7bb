// The capture reactor's packet path: events per second through one
// processing thread (flow events only), the allocation rate of packet copies
// with and without the processor pool, and the memory of a live TCP flow
// (session, flow handler and metrics).
#include "shipped_vocabulary.hpp"

#include <sniffer/NetworkCaptureStrategy.hpp>
#include <sniffer/PacketDispatcher.hpp>
#include <sniffer/PacketProcessor.hpp>
#include <sniffer/SnifferReactor.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/VocabularyManager.hpp>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <pcap/pcap.h>
#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace ferrowind;

namespace {

struct Frame {
    timeval ts;
    uint32_t len;
    std::vector<u_char> bytes;
};

std::vector<Frame> readFrames(const std::string& file) {
    std::vector<Frame> out;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.c_str(), err);
    if (!p) return out;
    pcap_pkthdr* h;
    const u_char* b;
    while (pcap_next_ex(p, &h, &b) == 1)
        out.push_back({h->ts, h->len, std::vector<u_char>(b, b + h->caplen)});
    pcap_close(p);
    return out;
}

// Replays frames held in memory, a number of rounds, on one thread.
struct MemoryCapture : NetworkCaptureStrategy {
    static std::vector<Frame>* frames;
    static int rounds;
    static bool finish;  // end the reactor's run when the frames are out
    explicit MemoryCapture(SnifferReactor& r) : NetworkCaptureStrategy(r) {}
    ~MemoryCapture() override {
        if (thread.joinable()) thread.join();
    }
    // Hands every frame to the processors, as round `r` (a fresh flow each round).
    void dispatchRound(int r) {
        // The capture thread's own hand-over: every packet waits for room.
        PacketDispatcher dispatcher(m_reactor.getProcessorStrategy()->dispatchSettings(), true);
        const std::atomic<bool> never{false};
        std::vector<u_char> copy;
        for (Frame& f : *frames) {
            DSSL_Pkt pkt{};
            copy = f.bytes;
            pkt.capture_time = f.ts;
            pkt.capture_time.tv_sec += r * 1000;
            pkt.wire_length = f.len;
            if (m_packet_builder.decodeEthPacket(&pkt, DLT_EN10MB, copy.data(),
                                                 static_cast<uint32_t>(copy.size()))) {
                DSSLPktKeepSessionHash(&pkt);
                dispatcher.dispatch(&pkt, nullptr, never);
            }
        }
        dispatcher.flushWaiting(never);
    }
    void startCaptures() override {
        if (thread.joinable()) thread.join();
        running = true;
        m_reactor.setCaptureFinishedFlag(false);
        thread = std::thread([this] {
            for (int r = 0; r < rounds; ++r) dispatchRound(r);
            m_reactor.getProcessorStrategy()->drainProcessors();
            running = false;
            if (finish) m_reactor.captureFinished();
        });
    }
    void stopCaptures() override {
        m_reactor.setCaptureFinishedFlag(true);
        if (thread.joinable()) thread.join();
    }
    bool isCaptureFinished() const override { return !running; }
    void emitStats(YajlGen&) const override {}
    void query(std::ostream&) override {}
    std::thread thread;
    std::atomic<bool> running{false};
};
std::vector<Frame>* MemoryCapture::frames = nullptr;
int MemoryCapture::rounds = 1;
bool MemoryCapture::finish = true;

void configure(SnifferReactor& reactor, const std::string& options) {
    const std::string mode =
        "<FwConfig><ProcessingThreads>1</ProcessingThreads>"
        "<PacketProcessingSleepInterval>1000</PacketProcessingSleepInterval></FwConfig>";
    xmlDoc* m = xmlReadMemory(mode.data(), static_cast<int>(mode.size()), nullptr, nullptr, 0);
    reactor.setMode(xmlDocGetRootElement(m));
    xmlFreeDoc(m);
    const std::string text =
        "<Reactor><Workspace>w</Workspace><Protocol>none</Protocol><Capture/>"
        "<ProcessingThreads>1</ProcessingThreads>" +
        options + "</Reactor>";
    xmlDoc* d = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
    reactor.setConfig(benchsupport::shippedVocabulary(), xmlDocGetRootElement(d)->children);
    xmlFreeDoc(d);
}

// The reactor runs throughout: an iteration is one round of the frames handed
// to the processor and processed, without the cost of starting or stopping.
void BM_FlowEventsOneProcessor(benchmark::State& state) {
    std::vector<Frame> frames = readFrames(std::string(MF_SOURCE_DIR) + "/tests/dssl/captures/http.pcap");
    for (const char* f : {"/tests/dssl/captures/dns.pcap", "/tests/dssl/captures/nc.pcap"}) {
        auto more = readFrames(std::string(MF_SOURCE_DIR) + f);
        frames.insert(frames.end(), more.begin(), more.end());
    }
    NetworkCaptureStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, [](SnifferReactor& r) {
        return std::unique_ptr<NetworkCaptureStrategy>(new MemoryCapture(r));
    });
    MemoryCapture::frames = &frames;
    MemoryCapture::rounds = 0;
    MemoryCapture::finish = false;
    SnifferReactor reactor;
    reactor.setId("sniffer");
    std::atomic<std::uint64_t> events{0};
    reactor.addConnection("count", [&](EventPtr) { events.fetch_add(1, std::memory_order_relaxed); });
    configure(reactor,
              "<GenerateFlowEvents>true</GenerateFlowEvents>" +
                  std::string(state.range(0) ? "<UsePacketMemoryPool>true</UsePacketMemoryPool>" : ""));
    reactor.start();
    auto* capture = static_cast<MemoryCapture*>(reactor.getCaptureStrategy());
    while (capture->running) std::this_thread::sleep_for(std::chrono::microseconds(200));
    int round = 0;
    const std::uint64_t first = events.load();
    for (auto _ : state) {
        capture->dispatchRound(round++);
        reactor.getProcessorStrategy()->drainProcessors();
    }
    const std::uint64_t measured = events.load() - first;
    reactor.stop();
    state.SetItemsProcessed(static_cast<int64_t>(measured));
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(measured), benchmark::Counter::kIsRate);
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(frames.size() * state.iterations()),
                                                     benchmark::Counter::kIsRate);
    MemoryCapture::finish = true;
    NetworkCaptureStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, nullptr);
}
BENCHMARK(BM_FlowEventsOneProcessor)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("pool")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Packet copies as the capture side makes them and the processor frees them.
void BM_PacketAllocation(benchmark::State& state) {
    ProcessorPool pool;
    const bool pooled = state.range(0) != 0;
    const std::size_t sizes[] = {sizeof(DSSL_Pkt) + 60, sizeof(DSSL_Pkt) + 1514, sizeof(DSSL_Pkt) + 590};
    std::vector<void*> live(64);
    std::size_t i = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < live.size(); ++k) {
            const std::size_t n = sizes[(i + k) % 3];
            // Through a local: with DoNotOptimize on the element itself, g++
            // kept the block in a temporary and freed the stale element.
            void* block = pooled ? pool.allocate(n) : std::malloc(n);
            benchmark::DoNotOptimize(block);
            live[k] = block;
        }
        for (std::size_t k = 0; k < live.size(); ++k) {
            const std::size_t n = sizes[(i + k) % 3];
            pooled ? pool.deallocate(live[k], n) : std::free(live[k]);
        }
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * live.size()));
}
BENCHMARK(BM_PacketAllocation)->Arg(0)->Arg(1)->ArgName("pool");

// Heap held per idle TCP flow: SYN, SYN-ACK and ACK of 10000 connections go
// through a processor whose flows stay open.
void BM_MemoryPerIdleTcpFlow(benchmark::State& state) {
    std::vector<Frame> handshake;
    for (const Frame& f : readFrames(std::string(MF_SOURCE_DIR) + "/tests/dssl/captures/http.pcap")) {
        if (handshake.size() == 3) break;
        handshake.push_back(f);
    }
    const int flows = 10000;
    std::vector<Frame> frames;
    for (int c = 0; c < flows; ++c)
        for (const Frame& f : handshake) {
            Frame g = f;
            // Client port at offset 14 + 20 (from the client) or 14 + 22.
            const bool from_client = frames.size() % 3 != 1;
            const std::size_t off = 14 + 20 + (from_client ? 0 : 2);
            g.bytes[off] = static_cast<u_char>(0x80 | (c >> 8));
            g.bytes[off + 1] = static_cast<u_char>(c & 0xFF);
            frames.push_back(g);
        }
    NetworkCaptureStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, [](SnifferReactor& r) {
        return std::unique_ptr<NetworkCaptureStrategy>(new MemoryCapture(r));
    });
    MemoryCapture::frames = &frames;
    MemoryCapture::rounds = 1;
    MemoryCapture::finish = false;
    for (auto _ : state) {
        SnifferReactor reactor;
        reactor.setId("sniffer");
        configure(reactor, "");
        PacketProcessorStrategy* strategy = reactor.getProcessorStrategy();
        const auto before = mallinfo2().uordblks;
        reactor.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (static_cast<MemoryCapture*>(reactor.getCaptureStrategy())->running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        strategy->drainProcessors();
        PacketProcessorBase::MemoryUsageInfo info;
        strategy->getProcessors()[0]->getMemoryUsage(info);
        const auto after = mallinfo2().uordblks;
        state.counters["bytes/flow"] = static_cast<double>(after - before) / flows;
        state.counters["sessions"] = info.tcp_session_count;
        reactor.stop();
    }
    MemoryCapture::finish = true;
    NetworkCaptureStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, nullptr);
}
BENCHMARK(BM_MemoryPerIdleTcpFlow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
