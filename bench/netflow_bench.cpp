// Flow decoders: records per second on one decoder thread for NetFlow v5,
// v9 and IPFIX with a stored template and sFlow v5 sampled headers, and the time
// from a queued datagram to its events after the decoder thread sat idle.
#include <netflow/NetflowDecoder.hpp>
#include <netflow/sflowDecoder.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using ferrowind::Vocabulary;

Vocabulary benchVocabulary() {
    Vocabulary v;
    const std::pair<const char*, Vocabulary::DataType> terms[] = {
        {"netflow.event", Vocabulary::TYPE_OBJECT},
        {"sflow.event", Vocabulary::TYPE_OBJECT},
        {"time.iso8601", Vocabulary::TYPE_DATE_TIME},
        {"time.end-time", Vocabulary::TYPE_DATE_TIME},
        {"flow.c-ip", Vocabulary::TYPE_STRING},
        {"flow.s-ip", Vocabulary::TYPE_STRING},
        {"flow.c-port", Vocabulary::TYPE_UINT32},
        {"flow.s-port", Vocabulary::TYPE_UINT32},
        {"ip.protoid", Vocabulary::TYPE_UINT32},
        {"netflow.cs-bytes", Vocabulary::TYPE_UINT64},
        {"netflow.cs-packets", Vocabulary::TYPE_UINT64},
        {"flow.bytes", Vocabulary::TYPE_UINT64},
        {"flow.packets", Vocabulary::TYPE_UINT64},
        {"netflow.bytes", Vocabulary::TYPE_UINT64},
        {"netflow.exporterIPAddress", Vocabulary::TYPE_STRING},
        {"flow.event-name", Vocabulary::TYPE_STRING},
        {"netflow.tcp-flags", Vocabulary::TYPE_UINT32},
        {"flow.c-mac", Vocabulary::TYPE_STRING},
        {"flow.s-mac", Vocabulary::TYPE_STRING},
        {"netflow.flowStartMilliseconds", Vocabulary::TYPE_UINT64},
        {"netflow.flowEndMilliseconds", Vocabulary::TYPE_UINT64},
        {"netflow.flow-start-rel-time", Vocabulary::TYPE_UINT32},
        {"netflow.flow-end-rel-time", Vocabulary::TYPE_UINT32},
    };
    for (const auto& [id, type] : terms) v.addTerm(Vocabulary::Term(id, type));
    return v;
}

struct Out {
    std::vector<unsigned char> b;
    void u8(unsigned v) { b.push_back(static_cast<unsigned char>(v)); }
    void u16(unsigned v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(std::uint32_t v) {
        u16(v >> 16);
        u16(v & 0xffff);
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
};

constexpr unsigned kRecords = 30;

std::vector<unsigned char> v5Datagram() {
    Out o;
    o.u16(5), o.u16(kRecords), o.u32(100000), o.u32(1700000000), o.u32(0), o.u32(1), o.u32(0);
    for (unsigned i = 0; i < kRecords; ++i) {
        o.u32(0x0a000001 + i), o.u32(0x0a000101), o.u32(0), o.u16(1), o.u16(2), o.u32(10), o.u32(1500);
        o.u32(1000), o.u32(2000), o.u16(40000 + i), o.u16(443), o.u8(0), o.u8(0x1b), o.u8(6), o.u8(0);
        o.u16(0), o.u16(0), o.u8(24), o.u8(24), o.u16(0);
    }
    return o.b;
}

std::vector<unsigned char> ipfixDatagram(bool withTemplate) {
    Out o;
    o.u16(10), o.u16(0), o.u32(1700000000), o.u32(1), o.u32(0);
    if (withTemplate) {
        o.u16(2), o.u16(4 + 4 + 9 * 4), o.u16(256), o.u16(9);
        for (unsigned f : {8u, 4u, 12u, 4u, 7u, 2u, 11u, 2u, 4u, 1u, 1u, 8u, 2u, 8u, 152u, 8u, 153u, 8u})
            o.u16(f);
    } else {
        const unsigned record = 4 + 4 + 2 + 2 + 1 + 8 + 8 + 8 + 8;
        o.u16(256), o.u16(4 + kRecords * record);
        for (unsigned i = 0; i < kRecords; ++i) {
            o.u32(0x0a000001 + i), o.u32(0x0a000101), o.u16(40000 + i), o.u16(443), o.u8(6);
            o.u64(1500), o.u64(10), o.u64(1700000000000ULL), o.u64(1700000001000ULL);
        }
    }
    return o.b;
}

// softflowd's v9 layout: addresses, up-times, 32-bit counters, ports, protocol.
std::vector<unsigned char> v9Datagram(bool withTemplate) {
    Out o;
    o.u16(9), o.u16(withTemplate ? 1 : kRecords), o.u32(100000), o.u32(1700000000), o.u32(1), o.u32(0);
    const unsigned fields[] = {8, 4,  12, 4, 22, 4,  21, 4, 1, 4, 2, 4, 10,
                               4, 14, 4,  7, 2,  11, 2,  4, 1, 6, 1, 5, 1};
    if (withTemplate) {
        o.u16(0), o.u16(4 + 4 + sizeof fields / sizeof fields[0] * 2), o.u16(256),
            o.u16(sizeof fields / sizeof fields[0] / 2);
        for (unsigned f : fields) o.u16(f);
    } else {
        o.u16(256), o.u16(4 + kRecords * 39);
        for (unsigned i = 0; i < kRecords; ++i) {
            o.u32(0x0a000001 + i), o.u32(0x0a000101), o.u32(90000), o.u32(99000), o.u32(1500), o.u32(10);
            o.u32(1), o.u32(2), o.u16(40000 + i), o.u16(443), o.u8(6), o.u8(0x1b), o.u8(0);
        }
    }
    return o.b;
}

std::vector<unsigned char> sflowDatagram() {
    Out o;
    o.u32(5), o.u32(1), o.u32(0xc0000209), o.u32(0), o.u32(1), o.u32(0), o.u32(kRecords);
    for (unsigned i = 0; i < kRecords; ++i) {
        // Flow sample with one sampled header: Ethernet, IPv4, TCP (54 bytes, padded to 56).
        o.u32(1), o.u32(32 + 8 + 16 + 56);
        o.u32(i), o.u32(3), o.u32(512), o.u32(10000), o.u32(0), o.u32(1), o.u32(2), o.u32(1);
        o.u32(1), o.u32(16 + 56), o.u32(1), o.u32(1514), o.u32(4), o.u32(54);
        for (unsigned k = 0; k < 12; ++k) o.u8(k);
        o.u16(0x0800);
        o.u8(0x45), o.u8(0), o.u16(1500), o.u32(0), o.u8(64), o.u8(6), o.u16(0), o.u32(0x0a000001 + i),
            o.u32(0x0a000101);
        o.u16(40000), o.u16(443), o.u32(1), o.u32(0), o.u8(0x50), o.u8(0x10), o.u16(1024), o.u32(0);
        o.u16(0);
    }
    return o.b;
}

template <typename Decoder>
void runDecoder(benchmark::State& state, Decoder& decoder, const std::vector<unsigned char>& datagram) {
    ferrowind::EventContainer events;
    std::size_t records = 0;
    for (auto _ : state) {
        events.clear();
        decoder.generateEvents("192.0.2.1", datagram.data(), static_cast<std::uint32_t>(datagram.size()),
                               events);
        records += events.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(records));
}

void BM_NetflowV5(benchmark::State& state) {
    AsyncNetFlowDecoder decoder(log4cplus::Logger::getInstance("bench"), 1);
    decoder.setConfig(benchVocabulary(), nullptr);
    runDecoder(state, decoder, v5Datagram());
}
BENCHMARK(BM_NetflowV5);

void BM_Ipfix(benchmark::State& state) {
    AsyncNetFlowDecoder decoder(log4cplus::Logger::getInstance("bench"), 1);
    decoder.setConfig(benchVocabulary(), nullptr);
    ferrowind::EventContainer events;
    const auto tpl = ipfixDatagram(true);
    decoder.generateEvents("192.0.2.1", tpl.data(), static_cast<std::uint32_t>(tpl.size()), events);
    runDecoder(state, decoder, ipfixDatagram(false));
}
BENCHMARK(BM_Ipfix);

void BM_NetflowV9(benchmark::State& state) {
    AsyncNetFlowDecoder decoder(log4cplus::Logger::getInstance("bench"), 1);
    decoder.setConfig(benchVocabulary(), nullptr);
    ferrowind::EventContainer events;
    const auto tpl = v9Datagram(true);
    decoder.generateEvents("192.0.2.1", tpl.data(), static_cast<std::uint32_t>(tpl.size()), events);
    runDecoder(state, decoder, v9Datagram(false));
}
BENCHMARK(BM_NetflowV9);

void BM_SFlow(benchmark::State& state) {
    AsyncsFlowDecoder decoder(log4cplus::Logger::getInstance("bench"), 1);
    decoder.setConfig(benchVocabulary(), nullptr);
    runDecoder(state, decoder, sflowDatagram());
}
BENCHMARK(BM_SFlow);

// Queued datagram to delivered events, after the decoder thread was idle
// long enough for its pause to have grown to the longest.
void BM_NetflowLatencyAfterIdle(benchmark::State& state) {
    AsyncNetFlowDecoder decoder(log4cplus::Logger::getInstance("bench"), 16);
    decoder.setConfig(benchVocabulary(), nullptr);
    std::atomic<bool> delivered{false};
    decoder.setEventsOutCallBack([&](ferrowind::EventContainer) {
        delivered.store(true, std::memory_order_release);
        return true;
    });
    decoder.start();
    const auto datagram = v5Datagram();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
        delivered.store(false);
        const auto start = std::chrono::steady_clock::now();
        decoder.queueData("192.0.2.1",
                          std::make_shared<FlowData>("192.0.2.1", datagram.data(),
                                                     static_cast<std::uint32_t>(datagram.size())));
        while (!delivered.load(std::memory_order_acquire)) std::this_thread::yield();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    decoder.stop();
}
BENCHMARK(BM_NetflowLatencyAfterIdle)
    ->Arg(500)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
