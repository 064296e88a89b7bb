// Sessions and TCP reassembly: orientation, the acknowledgement-ordering
// rule, retransmissions, keep-alives, gaps, limits and closing.
#include "support/conn.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace dssltest;

namespace {

constexpr int64_t REASSEMBLY_T0 = 1700000000;

TEST(TcpReassembly, RequestWaitsForItsAcknowledgementAndResponseForTheRequest) {
    Harness h;
    Conn c{h};
    c.handshake();
    Recorded& r = *h.sessions[0];
    c.send(true, PSH_ACK, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.payload[0], "");  // not acknowledged yet
    // The response arrives before the server's separate acknowledgement: it
    // acknowledges the request, so the request goes first, then it waits.
    c.send(false, PSH_ACK, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(r.payload[0], "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.payload[1], "");
    c.send(true, ACK);
    EXPECT_EQ(r.payload[1], "HTTP/1.1 200 OK\r\n\r\n");
    TcpSession* s = r.session;
    EXPECT_EQ(s->client_stream.data_packet_count, 1u);
    EXPECT_EQ(s->server_stream.data_packet_count, 1u);
    EXPECT_EQ(s->client_stream.initial_seq, 1000u);
    EXPECT_EQ(s->server_stream.syn_acked_time.tv_usec, 30);  // the client's ACK of the SYN+ACK
}

TEST(TcpReassembly, DeadlockedHeadsAreResolvedByTheirAcknowledgingPackets) {
    Harness h;
    Conn c{h};
    c.handshake();
    Recorded& r = *h.sessions[0];
    // Both sides send data that acknowledges nothing new; each one's
    // acknowledgement is queued behind the other side's head.
    c.sendAt(true, c.cseq, PSH_ACK, "client-1", c.sseq);
    c.sendAt(false, c.sseq, PSH_ACK, "server-1", c.cseq);
    uint32_t c1 = c.cseq + 8, s1 = c.sseq + 8;
    c.sendAt(true, c1, PSH_ACK, "client-2", s1);
    c.sendAt(false, s1, PSH_ACK, "server-2", c1);
    // server-1 is acknowledged by client-2, captured before server-2 that
    // acknowledges client-1: server-1 goes first, then client-1 follows.
    ASSERT_GE(r.deliveries.size(), 2u);
    EXPECT_EQ(r.deliveries[0], "s:server-1");
    EXPECT_EQ(r.deliveries[1], "c:client-1");
}

TEST(TcpReassembly, RetransmissionsAreCountedNotRedelivered) {
    Harness h;
    Conn c{h};
    c.handshake();
    uint32_t start = c.cseq;
    c.send(true, PSH_ACK, "abcdef");
    c.send(false, ACK);
    c.sendAt(true, start, PSH_ACK, "abcdef");  // wholly before next_seq
    c.sendAt(true, start + 3, PSH_ACK,
             "defXYZ");  // starts before: not queued, its new bytes count as missing
    c.send(false, ACK, "", start + 6);
    Recorded& r = *h.sessions[0];
    EXPECT_EQ(r.payload[0], "abcdef");
    EXPECT_EQ(r.session->client_stream.retransmission_count, 2u);
    EXPECT_EQ(r.session->client_stream.next_seq, start + 6);
}

TEST(TcpReassembly, KeepAliveLeavesTheSequenceWhereItWas) {
    Harness h;
    Conn c{h};
    c.handshake();
    c.send(true, PSH_ACK, "x");
    c.send(false, ACK);
    TcpSession* s = h.sessions[0]->session;
    uint32_t next = s->client_stream.next_seq;
    int seen = h.sessions[0]->packets_seen[0];
    c.sendAt(true, next - 1, ACK);
    EXPECT_EQ(s->client_stream.next_seq, next);
    EXPECT_EQ(h.sessions[0]->packets_seen[0], seen + 1);
    EXPECT_EQ(h.sessions[0]->payload[0], "x");
}

TEST(TcpReassembly, SynAckWithoutSynSetsUpTheClient) {
    Harness h;
    Conn c{h};
    c.send(false, DSSL_TCP_SYN | DSSL_TCP_ACK, "", c.cseq + 1);
    c.cseq += 1;
    ASSERT_EQ(h.sessions.size(), 1u);
    TcpSession* s = h.sessions[0]->session;
    EXPECT_EQ(s->client_stream.port, 40000);  // the receiver of the SYN+ACK
    EXPECT_EQ(s->client_stream.next_seq, 1001u);
    EXPECT_EQ(s->client_stream.initial_seq, 1000u);
    c.send(true, ACK);
    c.send(true, PSH_ACK, "hello");
    c.send(false, ACK);
    EXPECT_EQ(h.sessions[0]->payload[0], "hello");
}

TEST(TcpReassembly, SessionOrientation) {
    {
        Harness h;  // mid-stream: the port-80 end is the server
        h.feed(tcpFrame("10.0.0.2", 80, "10.0.0.1", 50000, 1, 1, ACK, "data"), REASSEMBLY_T0);
        EXPECT_EQ(h.sessions[0]->session->server_stream.port, 80);
        EXPECT_TRUE(h.sessions[0]->session->server_stream.state_flags & STREAM_MID_START);
    }
    {
        Harness h;  // UDP: the first sender is the client
        h.feed(udpFrame("10.0.0.2", 53, "10.0.0.1", 5000, "b-to-a"), REASSEMBLY_T0);
        h.feed(udpFrame("10.0.0.1", 5000, "10.0.0.2", 53, "a-to-b"), REASSEMBLY_T0);
        Recorded& r = *h.sessions[0];
        EXPECT_EQ(r.session->client_stream.port, 53);
        EXPECT_EQ(r.payload[0], "b-to-a");
        EXPECT_EQ(r.payload[1], "a-to-b");
    }
    {
        Harness h;  // a Client Hello from the end taken for the server swaps the streams
        Conn c{h};
        c.handshake();
        std::string hello =
            std::string("\x16\x03\x01\x00\x2f\x01\x00\x00\x2b\x03\x03", 11) + std::string(40, 'r');
        c.send(false, PSH_ACK, hello);
        c.send(true, ACK);
        TcpSession* s = h.sessions[0]->session;
        EXPECT_EQ(s->client_stream.port, 80);
        EXPECT_EQ(s->server_stream.port, 40000);
    }
    {
        Harness h;
        Bytes f(12, 0);
        f.insert(f.end(), {0x86, 0xDD, 0x60, 0, 0, 0, 0, 8, 17, 64});
        ip_addr a = ipv6("2001:db8::1"), b = ipv6("2001:db8::2");
        f.insert(f.end(), a.addr, a.addr + 16);
        f.insert(f.end(), b.addr, b.addr + 16);
        f.insert(f.end(), {0x13, 0x88, 0, 53, 0, 8, 0, 0});
        h.feed(f, REASSEMBLY_T0);
        char buf[128];
        EXPECT_STREQ(
            SessionToString(h.sessions[0]->session, buf),
            "[2001:0DB8:0000:0000:0000:0000:0000:0002]:53<->[2001:0DB8:0000:0000:0000:0000:0000:0001]:5000");
    }
}

TEST(TcpReassembly, GapsAreSkippedOnlyWithTheLayerAbovesConsent) {
    for (int answer : {1, 0}) {
        Harness h;
        h.missing_answer = answer;
        h.missing_count = 2;
        Conn c{h};
        c.handshake();
        uint32_t start = c.cseq;
        c.sendAt(true, start + 4, PSH_ACK, "5678");  // bytes start..start+3 never captured
        c.sendAt(true, start + 8, PSH_ACK, "9abc");
        c.send(false, ACK, "", start + 12);
        Recorded& r = *h.sessions[0];
        ASSERT_EQ(r.gaps[0].size(), 1u);
        EXPECT_EQ(r.gaps[0][0], std::make_pair(start + 4, 4u));
        if (answer) {
            // An undecided session that meets a gap becomes plain TCP.
            EXPECT_EQ(r.session->type, SESSION_TYPE_TCP);
            EXPECT_EQ(r.payload[0], "56789abc");
            EXPECT_TRUE(r.errors.empty());
        } else {
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_EQ(r.errors[0], DSSL_E_TCP_MISSING_PACKET_DETECTED);
            EXPECT_EQ(r.session->type, SESSION_TYPE_NONE);
            EXPECT_EQ(r.payload[0], "");
        }
    }
}

TEST(TcpReassembly, GapDueByAgeIsResolvedByTheCleanupPass) {
    Harness h;
    Conn c{h};
    c.sec = REASSEMBLY_T0;
    c.handshake();
    uint32_t start = c.cseq;
    c.sendAt(true, start + 1, PSH_ACK, "later");
    EXPECT_TRUE(h.sessions[0]->gaps[0].empty());
    h.cleanup(REASSEMBLY_T0 + 5);
    EXPECT_TRUE(h.sessions[0]->gaps[0].empty());
    h.cleanup(REASSEMBLY_T0 + 6);
    ASSERT_EQ(h.sessions[0]->gaps[0].size(), 1u);
    EXPECT_EQ(h.sessions[0]->payload[0], "later");
}

TEST(TcpReassembly, QueueLimits) {
    {
        Harness h;
        h.missing_count = 0;
        h.missing_timeout = 0;
        Conn c{h};
        c.handshake();
        for (uint32_t i = 0; i < 1023; ++i) c.sendAt(true, c.cseq + 1 + i, PSH_ACK, "x");
        EXPECT_TRUE(h.sessions[0]->errors.empty());
        EXPECT_EQ(h.sessions[0]->session->client_stream.queue_length, 1023);
        c.sendAt(true, c.cseq + 2000, PSH_ACK, "x");
        ASSERT_EQ(h.sessions[0]->errors.size(), 1u);
        EXPECT_EQ(h.sessions[0]->errors[0], DSSL_E_TCP_REASSEMBLY_QUEUE_FULL);
        EXPECT_EQ(h.sessions[0]->session->type, SESSION_TYPE_NONE);
        EXPECT_EQ(h.env->session_table->queued_packets, 0);
    }
    {
        Harness h;
        CapEnvSetMaxReassemblyPacketCount(h.env, 1);
        Conn c{h};
        c.handshake();
        c.sendAt(true, c.cseq + 1, PSH_ACK, "x");
        c.sendAt(true, c.cseq + 2, PSH_ACK, "y");
        ASSERT_EQ(h.sessions[0]->errors.size(), 1u);
        EXPECT_EQ(h.sessions[0]->errors[0], DSSL_E_TCP_GLOBAL_REASSEMBLY_QUEUE_LIMIT);
    }
}

TEST(TcpReassembly, HeldBytesPastTheBoundReleaseTheOldestSegments) {
    // Sessions whose first byte never comes, each holding what follows: far
    // fewer segments than the packet bound, far more bytes than the byte
    // bound. The oldest segments go; no session ends for it, and the newest
    // sessions keep all they hold. Both ownership modes link queued records
    // differently (the packet itself or a copy).
    for (int own : {0, 1}) {
        SCOPED_TRACE(own);
        Harness h(own, 4096);
        h.missing_count = 0;
        h.missing_timeout = 0;
        SessionTable* tbl = h.env->session_table;
        EXPECT_EQ(tbl->max_queued_bytes, DSSL_DEFAULT_MAX_QUEUED_BYTES);
        const uint64_t bound = 8 * 1024 * 1024;
        CapEnvSetMaxReassemblyBytes(h.env, bound);
        const std::string segment(1400, 'x');
        constexpr int SESSIONS = 4000, SEGMENTS = 10;
        uint64_t most = 0;
        for (int i = 0; i < SESSIONS; ++i) {
            Conn c{h};
            c.cport = static_cast<uint16_t>(20000 + i);
            c.handshake();
            for (uint32_t k = 0; k < SEGMENTS; ++k) c.sendAt(true, c.cseq + 1 + k * 1400, PSH_ACK, segment);
            most = std::max(most, tbl->queued_bytes);
        }
        EXPECT_LE(most, bound);
        EXPECT_GT(most, bound - 2 * 1600);
        EXPECT_EQ(tbl->reassembly_limit_drops, 0u);
        ASSERT_EQ(h.sessions.size(), static_cast<std::size_t>(SESSIONS));
        for (const auto& s : h.sessions) EXPECT_TRUE(s->errors.empty());
        const uint64_t held = static_cast<uint64_t>(tbl->queued_packets);
        EXPECT_GT(tbl->reassembly_released_segments, 0u);
        EXPECT_EQ(tbl->reassembly_released_segments + held, static_cast<uint64_t>(SESSIONS) * SEGMENTS);
        EXPECT_EQ(h.sessions.front()->session->client_stream.queue_length, 0);
        EXPECT_EQ(h.sessions.back()->session->client_stream.queue_length, SEGMENTS);
        // Released segments still count as captured.
        EXPECT_EQ(h.sessions.front()->session->client_stream.packet_count, 2u + SEGMENTS);
    }
}

TEST(TcpReassembly, ASessionThatLostHeldSegmentsMeetsAGapThere) {
    Harness h;
    h.missing_count = 0;
    SessionTable* tbl = h.env->session_table;
    Conn a{h};
    a.sec = REASSEMBLY_T0;
    a.handshake();
    const uint32_t start = a.cseq;
    a.sendAt(true, start + 1, PSH_ACK, "AAAA");  // byte `start` is still to come
    a.sendAt(true, start + 5, PSH_ACK, "BBBB");
    const uint64_t block = tbl->queued_bytes / 2;
    CapEnvSetMaxReassemblyBytes(h.env, 3 * block);

    Conn b{h};
    b.cport = 40001;
    b.sec = REASSEMBLY_T0;
    b.handshake();
    b.sendAt(true, b.cseq + 1, PSH_ACK, "CCCC");
    EXPECT_EQ(tbl->reassembly_released_segments, 0u);
    b.sendAt(true, b.cseq + 5, PSH_ACK, "DDDD");  // AAAA, the oldest, goes
    EXPECT_EQ(tbl->reassembly_released_segments, 1u);
    EXPECT_EQ(tbl->queued_bytes, 3 * block);
    CapEnvSetMaxReassemblyBytes(h.env, DSSL_DEFAULT_MAX_QUEUED_BYTES);

    Recorded& r = *h.sessions[0];
    a.sendAt(true, start, PSH_ACK, "h");
    a.send(false, ACK, "", start + 9);
    EXPECT_EQ(r.payload[0], "h");  // BBBB waits behind the hole AAAA left
    EXPECT_TRUE(r.gaps[0].empty());
    h.cleanup(REASSEMBLY_T0 + 6);
    ASSERT_EQ(r.gaps[0].size(), 1u);
    EXPECT_EQ(r.gaps[0][0], std::make_pair(start + 5, 4u));
    EXPECT_EQ(r.payload[0], "hBBBB");
    ASSERT_GE(r.deliveries.size(), 2u);
    EXPECT_EQ(r.deliveries[0], "c:h");
    EXPECT_EQ(r.deliveries[1], "c:BBBB");
    EXPECT_TRUE(r.errors.empty());
}

TEST(TcpReassembly, ASegmentLargerThanTheByteBoundEndsItsSession) {
    Harness h;
    h.missing_count = 0;
    h.missing_timeout = 0;
    CapEnvSetMaxReassemblyBytes(h.env, 256);
    Conn c{h};
    c.handshake();
    c.sendAt(true, c.cseq + 1, PSH_ACK, std::string(400, 'x'));
    ASSERT_EQ(h.sessions[0]->errors.size(), 1u);
    EXPECT_EQ(h.sessions[0]->errors[0], DSSL_E_TCP_GLOBAL_REASSEMBLY_QUEUE_LIMIT);
    EXPECT_EQ(h.env->session_table->reassembly_limit_drops, 1u);
    EXPECT_EQ(h.env->session_table->queued_bytes, 0u);
}

TEST(TcpReassembly, ClosingAfterBothFinsAndAfterReset) {
    {
        Harness h;
        Conn c{h};
        c.handshake();
        c.send(true, PSH_ACK, "bye");
        c.send(false, ACK);
        c.send(true, FIN_ACK);
        c.send(false, FIN_ACK);
        EXPECT_FALSE(h.sessions[0]->closed);
        c.send(true, ACK);  // acknowledges the second FIN
        EXPECT_TRUE(h.sessions[0]->closed);
        EXPECT_EQ(h.env->session_table->session_count, 0);
        EXPECT_EQ(h.sessions[0]->client.packet_count, 5u);
        EXPECT_EQ(h.sessions[0]->server.packet_count, 3u);
    }
    {
        Harness h;
        Conn c{h};
        c.handshake();
        c.send(false, DSSL_TCP_RST | ACK);
        EXPECT_TRUE(h.sessions[0]->closed);
    }
}

TEST(TcpReassembly, SequenceNumbersAcrossTheWrap) {
    Harness h;
    Conn c{h};
    c.cseq = 0xFFFFFFF0u;
    c.sseq = 0xFFFFFFFEu;
    c.handshake();
    c.send(true, PSH_ACK, "0123456789abcdefghij");  // crosses 2^32
    c.send(false, PSH_ACK, "response crossing zero");
    c.send(true, ACK);
    c.send(true, PSH_ACK, "second");
    c.send(false, ACK);
    Recorded& r = *h.sessions[0];
    EXPECT_EQ(r.payload[0], "0123456789abcdefghijsecond");
    EXPECT_EQ(r.payload[1], "response crossing zero");
    EXPECT_TRUE(r.gaps[0].empty() && r.gaps[1].empty());
}

}  // namespace
