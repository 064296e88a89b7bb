// Flow metrics on the packet path: the per-packet update, the flow terms of
// one event, and a whole flow (reset, packets, summary terms).
#include <ferrowind/FlowMetrics.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace ferrowind;

namespace {

struct FlowFixture {
    TcpSession session{};
    uint8_t eth[14] = {0xaa, 0xbb, 0xcc, 0, 0, 2, 0x0a, 0x0b, 0x0c, 0, 0, 1, 0x08, 0x00};
    uint8_t tcp[20] = {};
    std::vector<DSSL_Pkt> packets;
    FlowTerms terms;
    Vocabulary vocabulary;

    explicit FlowFixture(std::size_t count) {
        for (unsigned i = 0; i < FlowTerms::TERM_COUNT; ++i)
            vocabulary.addTerm(Vocabulary::Term(FlowTerms::TERM_NAMES[i], Vocabulary::TYPE_UINT32));
        terms.loadTerms(vocabulary);
        session.type = SESSION_TYPE_TCP;
        session.client_stream.endpoint = {{10, 0, 0, 1}, 4};
        session.server_stream.endpoint = {{10, 0, 0, 2}, 4};
        session.client_stream.port = 40000;
        session.server_stream.port = 443;
        session.client_stream.state_flags = session.server_stream.state_flags = STREAM_SYN_SEEN;
        session.client_stream.first_packet_time = {1700000000, 0};
        session.server_stream.first_packet_time = {1700000000, 100};
        session.server_stream.syn_acked_time = {1700000000, 150};
        tcp[13] = DSSL_TCP_ACK;
        packets.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            DSSL_Pkt& p = packets[i];
            p.owner_session = &session;
            p.capture_time = {1700000000, static_cast<suseconds_t>(1000 + i * 100)};
            p.acked_at = {1700000000, static_cast<suseconds_t>(1050 + i * 100)};
            p.pkt_flags = PKT_FLAG_ACKED_EXACTLY;
            p.link_type = 1;
            p.eth_hdr = eth;
            p.tcp_hdr = tcp;
            p.payload_length = i % 2 ? 0 : 1400;
            p.captured_length = 1460;
            p.source_name = "eth0";
        }
    }
};

void BM_FlowMetricsUpdatePerPacket(benchmark::State& state) {
    FlowFixture f(1024);
    FullFlowMetrics m;
    m.reset(f.session);
    std::size_t i = 0;
    for (auto _ : state) {
        const DSSL_Pkt& p = f.packets[i++ & 1023];
        m.updateStats(i & 1, &p);
        benchmark::DoNotOptimize(m.m_cs_packets);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowMetricsUpdatePerPacket);

void BM_AddFlowFieldsPerEvent(benchmark::State& state) {
    FlowFixture f(16);
    FullFlowMetrics m;
    m.reset(f.session);
    for (const DSSL_Pkt& p : f.packets) m.updateStats(true, &p);
    EventFactory factory;
    EventPtr event;
    for (auto _ : state) {
        factory.create(event, f.terms.m_flow_tcp_event);
        m.addFlowFields(*event, f.terms);
        benchmark::DoNotOptimize(event.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddFlowFieldsPerEvent);

// A flow of N packets: reset, N updates and the summary's flow terms.
void BM_FlowPerFlow(benchmark::State& state) {
    FlowFixture f(static_cast<std::size_t>(state.range(0)));
    EventFactory factory;
    EventPtr event;
    for (auto _ : state) {
        FullFlowMetrics m;
        m.reset(f.session);
        bool from_client = true;
        for (const DSSL_Pkt& p : f.packets) {
            m.updateStats(from_client, &p);
            from_client = !from_client;
        }
        factory.create(event, f.terms.m_flow_tcp_event);
        m.addFlowFields(*event, f.terms);
        benchmark::DoNotOptimize(event.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowPerFlow)->Arg(10)->Arg(100);

}  // namespace
