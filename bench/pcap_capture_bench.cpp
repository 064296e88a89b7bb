// libpcap capture of a file into flow events through the real strategies,
// with 1, 2 and 4 processing threads, without and with the processors'
// memory pool, replay rate unlimited. The file is
// MF_CAPTURE_FILE (for example the large capture bench/capture_throughput.sh
// builds), else tests/captures/demo.pcap.
#include "shipped_vocabulary.hpp"

#include <sniffer/PcapNetworkCapture.hpp>
#include <sniffer/SnifferReactor.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/VocabularyManager.hpp>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <pcap/pcap.h>
#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace ferrowind;

namespace {

std::string pcapBenchFile() {
    const char* file = std::getenv("MF_CAPTURE_FILE");
    return file != nullptr ? file : std::string(MF_SOURCE_DIR) + "/tests/captures/demo.pcap";
}

std::uint64_t pcapBenchFrames(const std::string& file) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.c_str(), error);
    if (p == nullptr) return 0;
    std::uint64_t n = 0;
    pcap_pkthdr* h;
    const u_char* b;
    while (pcap_next_ex(p, &h, &b) == 1) ++n;
    pcap_close(p);
    return n;
}

void BM_PcapFileToFlowEvents(benchmark::State& state) {
    registerPcapCaptureStrategies();
    const std::string file = pcapBenchFile();
    const std::uint64_t frames = pcapBenchFrames(file);
    const auto bytes = boost::filesystem::file_size(file);
    std::atomic<std::uint64_t> events{0};
    for (auto _ : state) {
        SnifferReactor reactor;
        reactor.setId("sniffer");
        reactor.addConnection("sink", [&](EventPtr) { events.fetch_add(1, std::memory_order_relaxed); });
        const std::string text =
            "<Reactor><Workspace>w</Workspace><Protocol>none</Protocol>"
            "<GenerateFlowEvents>true</GenerateFlowEvents>" +
            std::string(state.range(1) != 0 ? "<UsePacketMemoryPool>true</UsePacketMemoryPool>" : "") +
            "<ProcessingThreads>" + std::to_string(state.range(0)) +
            "</ProcessingThreads><Capture><Interface>" + file +
            "</Interface><Offline>true</Offline><BitsPerSecond>18446744073709551615"
            "</BitsPerSecond></Capture></Reactor>";
        xmlDoc* d = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
        reactor.setMode(xmlDocGetRootElement(d));
        reactor.setConfig(benchsupport::shippedVocabulary(), xmlDocGetRootElement(d)->children);
        xmlFreeDoc(d);
        reactor.start();
        while (reactor.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["events"] = static_cast<double>(events.load()) / static_cast<double>(state.iterations());
    NetworkCaptureStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, nullptr);
    PacketProcessorStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, nullptr);
}

}  // namespace

BENCHMARK(BM_PcapFileToFlowEvents)
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->ArgNames({"threads", "pool"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
