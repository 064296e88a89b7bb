// MB/s of the pcap writer: flows of 50 packets of 1,514 bytes handed to the
// store and written to capture files in a temporary directory.
#include <marrowfin/senders/PacketSender.hpp>

#include <dssl/packet.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

using namespace ferrowind;

namespace {

DSSL_Pkt* pcapBenchChain(std::size_t packets, std::uint32_t length) {
    DSSL_Pkt* head = nullptr;
    DSSL_Pkt** link = &head;
    for (std::size_t i = 0; i < packets; ++i) {
        auto* packet = static_cast<DSSL_Pkt*>(std::calloc(1, sizeof(DSSL_Pkt) + length));
        packet->frame = reinterpret_cast<uint8_t*>(packet + 1);
        std::memset(packet->frame, static_cast<int>(i), length);
        packet->capture_time.tv_sec = 1700000000 + static_cast<long>(i);
        packet->captured_length = length;
        packet->wire_length = length;
        packet->link_type = 1;
        *link = packet;
        link = &packet->queue_next;
    }
    return head;
}

void BM_PcapWriter(benchmark::State& state) {
    const auto threads = static_cast<unsigned int>(state.range(0));
    constexpr std::size_t kPackets = 50;
    constexpr std::uint32_t kLength = 1514;
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("mf-pcap-bench-" + std::to_string(::getpid()));
    std::size_t flows = 0;
    {
        PacketWriterPool pool(threads, root.string(), 1000000);
        for (auto _ : state) {
            char flow_id[32];
            std::snprintf(flow_id, sizeof flow_id, "%08zx%04zx", flows, flows % 7);
            pool.send(flow_id, "bench", pcapBenchChain(kPackets, kLength), nullptr);
            ++flows;
            if (flows % 256 == 0) pool.drain();
        }
        pool.drain();
    }
    std::filesystem::remove_all(root);
    state.SetBytesProcessed(static_cast<std::int64_t>(flows * (24 + kPackets * (16 + kLength))));
    state.SetItemsProcessed(static_cast<std::int64_t>(flows * kPackets));
}
BENCHMARK(BM_PcapWriter)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
