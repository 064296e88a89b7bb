// Session engine benchmarks: sessions created and torn down per second, TCP
// reassembly throughput over many concurrent connections, and the memory held
// per 10,000 live TCP sessions.
#include <dssl/capenv.h>
#include <dssl/DsslPktBuilder.hpp>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

// Ethernet/IPv4/TCP frame; client 10.0.x.y:port, server 10.1.0.1:80.
Bytes tcpFrame(uint32_t conn, bool fromClient, uint32_t seq, uint32_t ack, uint8_t flags, size_t len) {
    Bytes f(12, 0);
    put16(f, 0x0800);
    f.insert(f.end(), {0x45, 0});
    put16(f, static_cast<uint16_t>(40 + len));
    f.insert(f.end(), {0, 1, 0x40, 0, 64, 6, 0, 0});
    uint8_t client[4] = {10, 0, static_cast<uint8_t>(conn >> 16), static_cast<uint8_t>(conn >> 8)};
    uint8_t server[4] = {10, 1, 0, 1};
    const uint8_t* src = fromClient ? client : server;
    const uint8_t* dst = fromClient ? server : client;
    f.insert(f.end(), src, src + 4);
    f.insert(f.end(), dst, dst + 4);
    uint16_t cport = static_cast<uint16_t>(1024 + (conn & 0xFF));
    put16(f, fromClient ? cport : 80);
    put16(f, fromClient ? 80 : cport);
    put32(f, seq);
    put32(f, ack);
    f.push_back(5 << 4);
    f.push_back(flags);
    put16(f, 65535);
    put32(f, 0);
    f.insert(f.end(), len, 'x');
    return f;
}

constexpr uint8_t SYN = DSSL_TCP_SYN, ACK = DSSL_TCP_ACK, FIN = DSSL_TCP_FIN, PSH = DSSL_TCP_PSH;

// Frames kept with their decoded records; records are reset before reuse.
struct Trace {
    std::vector<Bytes> frames;
    std::vector<DSSL_Pkt> pkts;
    uint64_t payload = 0;

    void add(Bytes f) {
        payload += f.size() - 54;
        frames.push_back(std::move(f));
    }
    void decode() {
        DsslPktBuilder builder;
        pkts.resize(frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            pkts[i] = DSSL_Pkt{};
            pkts[i].capture_time.tv_sec = 1700000000 + static_cast<time_t>(i / 100000);
            pkts[i].capture_time.tv_usec = static_cast<suseconds_t>(i % 100000) * 10;
            pkts[i].wire_length = static_cast<uint32_t>(frames[i].size());
            builder.decodeEthPacket(&pkts[i], 1, frames[i].data(), static_cast<uint32_t>(frames[i].size()));
        }
    }
    void replay(CapEnv* env) {
        for (DSSL_Pkt& p : pkts) {
            p.acked_at = timeval{};
            p.pkt_flags = 0;
            CapEnvProcessPacket(env, &p);
        }
    }
};

void handshake(Trace& t, uint32_t c, uint32_t cisn, uint32_t sisn) {
    t.add(tcpFrame(c, true, cisn, 0, SYN, 0));
    t.add(tcpFrame(c, false, sisn, cisn + 1, SYN | ACK, 0));
    t.add(tcpFrame(c, true, cisn + 1, sisn + 1, ACK, 0));
}

uint64_t g_delivered;
void onData(NM_PacketDir, void*, u_char*, uint32_t len, DSSL_Pkt*) { g_delivered += len; }
int onMissing(NM_PacketDir, void*, uint32_t, uint32_t) { return 1; }
void onSession(CapEnv*, TcpSession* s, char event) {
    if (event != SESSION_EVENT_NEW) return;
    SessionSetCallback(s, onData, nullptr, nullptr);
    SessionSetMissingPacketCallback(s, onMissing, 100, 5);
}

CapEnv* makeEnv() {
    CapEnv* env = nullptr;
    CapEnvCreate(nullptr, 262144, 0, 0, 0, 0, 0, nullptr, nullptr, &env);
    CapEnvSetSessionCallback(env, onSession, nullptr);
    CapEnvSetSessionCleanupLimit(env, 500);
    return env;
}

// Each session: handshake, one request and response, both FINs, last ACK.
void BM_SessionCreateTeardown(benchmark::State& state) {
    const uint32_t sessions = 10000;
    Trace t;
    for (uint32_t c = 0; c < sessions; ++c) {
        uint32_t ci = 1000, si = 9000;
        handshake(t, c, ci, si);
        t.add(tcpFrame(c, true, ci + 1, si + 1, PSH | ACK, 100));
        t.add(tcpFrame(c, false, si + 1, ci + 101, PSH | ACK, 200));
        t.add(tcpFrame(c, true, ci + 101, si + 201, FIN | ACK, 0));
        t.add(tcpFrame(c, false, si + 201, ci + 102, FIN | ACK, 0));
        t.add(tcpFrame(c, true, ci + 102, si + 202, ACK, 0));
    }
    t.decode();
    CapEnv* env = makeEnv();
    for (auto _ : state) {
        t.replay(env);
        if (env->session_table->session_count != 0) state.SkipWithError("sessions left open");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * sessions);
    CapEnvDestroy(env);
}
BENCHMARK(BM_SessionCreateTeardown)->Unit(benchmark::kMillisecond);

// Many concurrent connections, interleaved segment by segment: each sends a
// request and receives a 64-segment response with an ACK every two segments.
void BM_ReassemblyThroughput(benchmark::State& state) {
    const uint32_t conns = static_cast<uint32_t>(state.range(0));
    const size_t seg = 1448;
    const uint32_t segments = 64;
    Trace t;
    for (uint32_t c = 0; c < conns; ++c) handshake(t, c, 1000, 9000);
    for (uint32_t c = 0; c < conns; ++c) t.add(tcpFrame(c, true, 1001, 9001, PSH | ACK, 300));
    for (uint32_t i = 0; i < segments; ++i) {
        for (uint32_t c = 0; c < conns; ++c) {
            uint32_t seq = 9001 + i * static_cast<uint32_t>(seg);
            t.add(tcpFrame(c, false, seq, 1301, ACK, seg));
            if (i % 2 == 1) t.add(tcpFrame(c, true, 1301, seq + static_cast<uint32_t>(seg), ACK, 0));
        }
    }
    for (uint32_t c = 0; c < conns; ++c) {
        uint32_t end = 9001 + segments * static_cast<uint32_t>(seg);
        t.add(tcpFrame(c, true, 1301, end, FIN | ACK, 0));
        t.add(tcpFrame(c, false, end, 1302, FIN | ACK, 0));
        t.add(tcpFrame(c, true, 1302, end + 1, ACK, 0));
    }
    t.decode();
    CapEnv* env = makeEnv();
    g_delivered = 0;
    for (auto _ : state) t.replay(env);
    if (g_delivered != t.payload * state.iterations()) state.SkipWithError("payload not fully delivered");
    state.SetBytesProcessed(static_cast<int64_t>(t.payload * state.iterations()));
    state.counters["packets_per_s"] = benchmark::Counter(
        static_cast<double>(t.pkts.size() * state.iterations()), benchmark::Counter::kIsRate);
    CapEnvDestroy(env);
}
BENCHMARK(BM_ReassemblyThroughput)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Heap held by 10,000 live TCP sessions: after the handshake only, and with a
// 500-byte request each waiting in its queue for the server's acknowledgement.
void BM_MemoryPer10kSessions(benchmark::State& state) {
    const uint32_t sessions = 10000;
    const bool waiting = state.range(0) != 0;
    Trace t;
    for (uint32_t c = 0; c < sessions; ++c) {
        handshake(t, c, 1000, 9000);
        if (waiting) t.add(tcpFrame(c, true, 1001, 9001, PSH | ACK, 500));
    }
    t.decode();
    double held = 0;
    for (auto _ : state) {
        CapEnv* env = makeEnv();
        size_t before = mallinfo2().uordblks;
        t.replay(env);
        held = static_cast<double>(mallinfo2().uordblks - before);
        if (env->session_table->session_count != static_cast<int32_t>(sessions))
            state.SkipWithError("sessions lost");
        state.PauseTiming();
        CapEnvDestroy(env);
        state.ResumeTiming();
    }
    state.counters["bytes_per_10k_sessions"] = held;
    state.counters["bytes_per_session"] = held / sessions;
}
BENCHMARK(BM_MemoryPer10kSessions)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
