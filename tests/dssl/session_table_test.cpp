// Session table: lookups, the session limit, idle time-outs and clean-up passes.
#include "support/conn.hpp"

#include <dssl/session_table.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace dssltest;

namespace {

constexpr int64_t T = 1700000000;

TEST(SessionTable, IdleTimeoutsEndSessionsAsTheClockAdvances) {
    Harness h;
    h.feed(udpFrame("10.0.0.1", 5000, "10.0.0.2", 53, "q"), T);
    h.feed(icmpFrame("10.0.0.1", "10.0.0.2"), T);
    h.feed(arpFrame(1, "10.0.0.1", "10.0.0.2"), T);
    Conn c{h};
    c.sec = T;
    c.handshake();
    ASSERT_EQ(h.sessions.size(), 4u);
    // Exactly the time-out: kept. One second more: UDP, IP and ARP go (10 s each);
    // TCP stays for its 180 s. No packet is needed, only the clock.
    h.cleanup(T + 10);
    EXPECT_EQ(h.env->session_table->session_count, 4);
    h.cleanup(T + 11);
    EXPECT_EQ(h.env->session_table->session_count, 1);
    EXPECT_TRUE(h.sessions[0]->closed && h.sessions[1]->closed && h.sessions[2]->closed);
    EXPECT_EQ(h.env->session_table->next_cleanup_time, T + 21);
    h.cleanup(T + 180);
    EXPECT_FALSE(h.sessions[3]->closed);
    h.cleanup(T + 181);
    EXPECT_TRUE(h.sessions[3]->closed);
    EXPECT_EQ(h.sessions[3]->client.packet_count, 2u);
}

TEST(SessionTable, BothSidesFinishedTimesOutAfterFiveSeconds) {
    Harness h;
    Conn c{h};
    c.sec = T;
    c.handshake();
    TcpSession* s = h.sessions[0]->session;
    s->client_stream.state_flags |= STREAM_FIN_SEEN;
    s->server_stream.state_flags |= STREAM_FIN_SEEN;
    h.cleanup(T + 5);
    EXPECT_FALSE(h.sessions[0]->closed);
    h.cleanup(T + 6);
    EXPECT_TRUE(h.sessions[0]->closed);
}

TEST(SessionTable, CreatingASessionRunsADueCleanupOnlyWithoutLimit) {
    for (int limit : {0, 500}) {
        Harness h;
        CapEnvSetSessionCleanupLimit(h.env, limit);
        h.feed(udpFrame("10.0.0.1", 5000, "10.0.0.2", 53, "q"), T);
        EXPECT_EQ(h.env->session_table->next_cleanup_time, T + 10);
        h.feed(udpFrame("10.0.0.3", 5000, "10.0.0.2", 53, "q"), T + 20);
        EXPECT_EQ(h.sessions[0]->closed, limit == 0) << limit;
    }
}

// A pass cut short goes on where it stopped, also in the middle of a bucket
// (one bucket: every session shares it), and ends only when the table is through.
TEST(SessionTable, CleanupLimitStopsAPassAndKeepsTheSchedule) {
    for (int buckets : {1024, 1}) {
        Harness h(0, buckets);
        CapEnvSetSessionCleanupLimit(h.env, 2);
        for (int i = 0; i < 5; ++i)
            h.feed(udpFrame("10.0.0.1", static_cast<uint16_t>(5000 + i), "10.0.0.2", 53, "q"), T);
        int64_t scheduled = h.env->session_table->next_cleanup_time;
        for (int left : {3, 1}) {
            h.cleanup(T + 100);
            EXPECT_EQ(h.env->session_table->session_count, left) << buckets;
            EXPECT_EQ(h.env->session_table->next_cleanup_time, scheduled) << buckets;
        }
        h.cleanup(T + 100);
        EXPECT_EQ(h.env->session_table->session_count, 0) << buckets;
        EXPECT_EQ(h.env->session_table->next_cleanup_time, T + 110) << buckets;
        for (const auto& s : h.sessions) EXPECT_TRUE(s->closed) << buckets;
    }
}

TEST(SessionTable, SessionLimitRaisesTableFull) {
    Harness h;
    CapEnvSetMaxSessionCount(h.env, 1);
    EXPECT_EQ(CapEnvGetMaxSessionCount(h.env), 1);
    h.feed(udpFrame("10.0.0.1", 5000, "10.0.0.2", 53, "q"), T);
    h.feed(udpFrame("10.0.0.1", 5001, "10.0.0.2", 53, "q"), T);
    h.feed(udpFrame("10.0.0.2", 53, "10.0.0.1", 5000, "a"), T);  // the existing one still works
    EXPECT_EQ(h.table_full, 1);
    ASSERT_EQ(h.sessions.size(), 1u);
    EXPECT_EQ(h.sessions[0]->packets_seen[1], 1);
}

TEST(SessionTable, ReusedPortsGoToTheSessionWhoseSequenceFits) {
    Harness h;
    Conn old{h};
    old.sec = T;
    old.handshake();
    old.send(true, PSH_ACK, "first");
    // The same ports again with a new initial sequence number: a second session.
    Conn fresh{h};
    fresh.sec = T;
    fresh.cseq = 900000;
    fresh.sseq = 700000;
    fresh.handshake();
    ASSERT_EQ(h.sessions.size(), 2u);
    EXPECT_EQ(h.env->session_table->session_count, 2);
    fresh.send(true, PSH_ACK, "second");
    fresh.send(false, ACK);
    old.send(false, ACK);
    EXPECT_EQ(h.sessions[0]->payload[0], "first");
    EXPECT_EQ(h.sessions[1]->payload[0], "second");
}

TEST(SessionTable, ArpRequestAndReplyShareASession) {
    Harness h;
    h.feed(arpFrame(1, "10.0.0.1", "10.0.0.2"), T);
    h.feed(arpFrame(2, "10.0.0.2", "10.0.0.1"), T);
    ASSERT_EQ(h.sessions.size(), 1u);
    EXPECT_EQ(h.sessions[0]->packets_seen[0], 1);
    EXPECT_EQ(h.sessions[0]->packets_seen[1], 1);
    // A reply sent by the session's client side does not belong to it.
    h.feed(arpFrame(2, "10.0.0.1", "10.0.0.2"), T);
    EXPECT_EQ(h.sessions.size(), 2u);
}

// An Ethernet frame around an IPv6 UDP datagram.
Bytes udp6Frame(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                const std::string& payload) {
    Bytes f(12, 0);
    const auto len = static_cast<uint16_t>(8 + payload.size());
    f.insert(f.end(),
             {0x86, 0xDD, 0x60, 0, 0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 17, 64});
    const ip_addr a = ipv6(src), b = ipv6(dst);
    f.insert(f.end(), a.addr, a.addr + 16);
    f.insert(f.end(), b.addr, b.addr + 16);
    f.insert(f.end(),
             {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport), static_cast<uint8_t>(dport >> 8),
              static_cast<uint8_t>(dport), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0});
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A packet belongs to a session only when both whole addresses (either
// family) and both ports match, in one direction or the other. One bucket:
// every session shares a chain, so each lookup compares against all of them.
TEST(SessionTable, PacketsFindTheirSessionByWholeAddressesOfEitherFamily) {
    Harness h(0, 1);
    ASSERT_TRUE(h.feed(udp6Frame("2001:db8::1", 5000, "2001:db8::2", 53, "q"), T));
    ASSERT_TRUE(h.feed(udp6Frame("2001:db8::2", 53, "2001:db8::1", 5000, "r"), T));
    ASSERT_EQ(h.sessions.size(), 1u);
    EXPECT_EQ(h.sessions[0]->packets_seen[0], 1);
    EXPECT_EQ(h.sessions[0]->packets_seen[1], 1);
    struct Case {
        bool v6;
        const char *src, *dst;
        uint16_t sport, dport;
        size_t session;  // index of the session it must count in
        int packets;     // that session's packets then
    } cases[] = {
        {true, "2001:db8::1", "2001:db8::3", 5000, 53, 1, 1},  // last byte differs
        {true, "2001:db9::1", "2001:db8::2", 5000, 53, 2, 1},  // a middle byte differs
        {false, "10.0.0.1", "10.0.0.2", 5000, 53, 3, 1},
        // Same first four bytes as the IPv4 pair above, but IPv6.
        {true, "a00:1::", "a00:2::", 5000, 53, 4, 1},
        {false, "10.0.0.2", "10.0.0.1", 53, 5000, 3, 2},
        {true, "2001:db8::2", "2001:db8::1", 53, 5001, 5, 1},  // a port differs
        {true, "2001:db8::2", "2001:db8::1", 53, 5000, 0, 3},
    };
    for (const Case& c : cases) {
        const Bytes f = c.v6 ? udp6Frame(c.src, c.sport, c.dst, c.dport, "x")
                             : udpFrame(c.src, c.sport, c.dst, c.dport, "x");
        ASSERT_TRUE(h.feed(f, T)) << c.src;
        ASSERT_GT(h.sessions.size(), c.session) << c.src;
        const Recorded& r = *h.sessions[c.session];
        EXPECT_EQ(r.packets_seen[0] + r.packets_seen[1], c.packets) << c.src;
    }
    EXPECT_EQ(h.sessions.size(), 6u);
    EXPECT_EQ(h.sessions[3]->packets_seen[1], 1);
}

TEST(SessionTable, IteratorVisitsEverySession) {
    Harness h(0, 4);
    for (int i = 0; i < 9; ++i)
        h.feed(udpFrame("10.0.0.1", static_cast<uint16_t>(6000 + i), "10.0.0.2", 53, "q"), T);
    SessionTableIterator it;
    EXPECT_EQ(SessionTableInitIterator(nullptr), DSSL_E_INVALID_PARAMETER);
    ASSERT_EQ(SessionTableInitIterator(&it), 0);
    int n = 0;
    while (SessionTableGetNextSession(h.env->session_table, &it)) ++n;
    EXPECT_EQ(n, 9);
    EXPECT_EQ(SessionTableGetNextSession(h.env->session_table, &it), nullptr);
}

// The walks over the table (clean-up passes cut short, iteration, removing all)
// find every session as buckets empty and fill again, in tables of one bucket,
// of a few words of buckets and of the processors' size.
TEST(SessionTable, WalksFindTheSessionsAsBucketsEmptyAndFillAgain) {
    for (int buckets : {1, 130, 262144}) {
        Harness h(0, buckets);
        SessionTable* tbl = h.env->session_table;
        const auto walked = [&] {
            SessionTableIterator it;
            EXPECT_EQ(SessionTableInitIterator(&it), 0);
            int n = 0;
            while (SessionTableGetNextSession(tbl, &it)) ++n;
            return n;
        };
        CapEnvSetSessionCleanupLimit(h.env, 7);
        for (int i = 0; i < 150; ++i)
            h.feed(udpFrame("10.0.0.1", static_cast<uint16_t>(7000 + i), "10.0.0.2", 53, "q"), T);
        for (int i = 0; i < 50; ++i)
            h.feed(udpFrame("10.0.0.3", static_cast<uint16_t>(8000 + i), "10.0.0.2", 53, "q"), T + 8);
        EXPECT_EQ(walked(), 200) << buckets;
        // Passes of seven end the 150 idle ones; the 50 later ones stay.
        for (int pass = 0; pass < 40 && tbl->next_cleanup_time <= T + 15; ++pass) h.cleanup(T + 15);
        EXPECT_EQ(tbl->session_count, 50) << buckets;
        EXPECT_EQ(walked(), 50) << buckets;
        for (int i = 0; i < 200; ++i) EXPECT_EQ(h.sessions[i]->closed, i < 150) << buckets << " " << i;
        for (int i = 0; i < 150; ++i)
            h.feed(udpFrame("10.0.0.1", static_cast<uint16_t>(7000 + i), "10.0.0.2", 53, "q"), T + 16);
        EXPECT_EQ(walked(), 200) << buckets;
        SessionTableRemoveAll(tbl);
        EXPECT_EQ(walked(), 0) << buckets;
        for (const auto& s : h.sessions) EXPECT_TRUE(s->closed) << buckets;
    }
}

// However far the table grew, its walks go in the order of its buckets (a
// hash's bucket, then the order the sessions came in): the iteration, the
// clean-up passes cut short and so the order sessions end in. Every session
// is found again after each growth, and each route group counts its live
// sessions exactly. Tables below the first size, of a count that is not a
// power of two, and of the processors' size.
TEST(SessionTable, GrowsWithItsSessionsAndWalksInTheOrderOfItsBuckets) {
    constexpr int kSessions = 3000;
    for (uint32_t buckets : {130u, 5000u, 262144u}) {
        Harness h(0, static_cast<int>(buckets));
        SessionTable* tbl = h.env->session_table;
        CapEnvSetSessionCleanupLimit(h.env, 97);
        std::vector<std::atomic<uint8_t>> live(DSSL_ROUTE_GROUPS);
        SessionTableCountGroups(tbl, live.data());
        const auto address = [](int i) {
            return "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
        };
        for (int i = 0; i < kSessions; ++i)
            ASSERT_TRUE(h.feed(
                udpFrame(address(i).c_str(), static_cast<uint16_t>(1000 + i % 7), "10.99.0.1", 53, "q"), T));
        ASSERT_EQ(h.sessions.size(), static_cast<size_t>(kSessions)) << buckets;
        std::vector<int> expected(DSSL_ROUTE_GROUPS);
        for (const auto& r : h.sessions) ++expected[DSSLRouteGroup(SessionTableHashSession(r->session))];
        for (uint32_t g = 0; g < DSSL_ROUTE_GROUPS; ++g) ASSERT_EQ(live[g].load(), expected[g]) << buckets;
        // A quarter full at most, and far below the processors' 2 MiB.
        EXPECT_EQ(tbl->slot_count, std::min(buckets, 16384u)) << buckets;

        std::vector<int> order(kSessions);
        for (int i = 0; i < kSessions; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return SessionTableHashSession(h.sessions[a]->session) % buckets <
                   SessionTableHashSession(h.sessions[b]->session) % buckets;
        });
        SessionTableIterator it;
        ASSERT_EQ(SessionTableInitIterator(&it), 0);
        for (int i : order)
            ASSERT_EQ(SessionTableGetNextSession(tbl, &it), h.sessions[i]->session) << buckets;
        EXPECT_EQ(SessionTableGetNextSession(tbl, &it), nullptr) << buckets;

        for (int i = 0; i < kSessions; ++i)
            ASSERT_TRUE(h.feed(
                udpFrame("10.99.0.1", 53, address(i).c_str(), static_cast<uint16_t>(1000 + i % 7), "a"),
                T + 1));
        ASSERT_EQ(h.sessions.size(), static_cast<size_t>(kSessions)) << buckets;
        for (int i = 0; i < kSessions; ++i)
            EXPECT_EQ(h.sessions[i]->packets_seen[1], 1) << buckets << " " << i;

        for (int pass = 0; pass < 100 && tbl->session_count > 0; ++pass) h.cleanup(T + 15);
        EXPECT_EQ(tbl->session_count, 0) << buckets;
        for (int rank = 0; rank < kSessions; ++rank)
            ASSERT_EQ(h.sessions[order[rank]]->close_rank, rank) << buckets;
        for (uint32_t g = 0; g < DSSL_ROUTE_GROUPS; ++g) ASSERT_EQ(live[g].load(), 0) << buckets;
        SessionTableCountGroups(tbl, nullptr);
    }
}

// Removing all ends every session, whether they share a bucket's chain or lie
// far apart in a large table, and leaves the table empty and usable.
TEST(SessionTable, RemoveAllEndsEverySession) {
    for (int buckets : {1, 4, 262144}) {
        Harness h(0, buckets);
        for (int i = 0; i < 9; ++i)
            h.feed(udpFrame("10.0.0.1", static_cast<uint16_t>(6000 + i), "10.0.0.2", 53, "q"), T);
        SessionTable* tbl = h.env->session_table;
        SessionTableRemoveAll(tbl);
        EXPECT_EQ(tbl->session_count, 0) << buckets;
        for (const auto& s : h.sessions) EXPECT_TRUE(s->closed) << buckets;
        SessionTableIterator it;
        ASSERT_EQ(SessionTableInitIterator(&it), 0);
        EXPECT_EQ(SessionTableGetNextSession(tbl, &it), nullptr) << buckets;
        h.feed(udpFrame("10.0.0.1", 6000, "10.0.0.2", 53, "q"), T);
        EXPECT_EQ(tbl->session_count, 1) << buckets;
        ASSERT_EQ(h.sessions.size(), 10u) << buckets;
        SessionTableRemoveAll(tbl);
        EXPECT_TRUE(h.sessions[9]->closed) << buckets;
    }
}

}  // namespace

// Two captures of different times read at once: a session waits and idles
// by its own source's clock, not by the newer one the table is cleaned with.
TEST(SessionTable, SessionsOfAnOlderSourceIdleByTheirOwnClock) {
    Harness h;
    h.missing_count = 0;  // gaps wait for the 5 s time-out
    int64_t older = T, newer = T + 1250;
    h.env->packet_clock = &older;
    Conn a{h};
    a.sec = older;
    a.handshake();
    const uint32_t start = a.cseq;
    a.sendAt(true, start + 1, PSH_ACK, "BBBB");  // byte `start` is still to come
    h.env->packet_clock = &newer;
    Conn b{h};
    b.cport = 40001;
    b.sec = newer;
    b.handshake();
    ASSERT_EQ(h.sessions.size(), 2u);
    Recorded& r = *h.sessions[0];

    h.cleanup(newer);
    EXPECT_FALSE(r.closed);
    EXPECT_TRUE(r.gaps[0].empty());
    older = T + 6;  // its own source moves on: the gap is given up
    h.cleanup(newer + 10);
    ASSERT_EQ(r.gaps[0].size(), 1u);
    EXPECT_FALSE(r.closed);
    older = T + 181;  // and then it idles out
    h.cleanup(newer + 20);
    EXPECT_TRUE(r.closed);
    EXPECT_FALSE(h.sessions[1]->closed);

    // A source whose clock is not known yet: the table's clock holds.
    int64_t unknown = 0;
    h.env->packet_clock = &unknown;
    Conn c{h};
    c.cport = 40002;
    c.sec = newer + 20;
    c.handshake();
    h.env->packet_clock = nullptr;
    h.cleanup(newer + 20 + 181);
    EXPECT_TRUE(h.sessions[2]->closed);
}

// A dispatcher moves a route group only while the table counts no session in
// it: each session is counted in the group of its packets' own hash, from its
// creation to its end, whichever way it ends.
TEST(SessionTable, CountsLiveSessionsInTheRouteGroupOfTheirPackets) {
    Harness h;
    std::vector<std::atomic<uint8_t>> live(DSSL_ROUTE_GROUPS);
    SessionTableCountGroups(h.env->session_table, live.data());
    const auto group_of = [&](const Bytes& frame) {
        DSSL_Pkt p{};
        Bytes copy = frame;
        p.captured_length = p.wire_length = static_cast<uint32_t>(copy.size());
        EXPECT_TRUE(h.builder.decodeEthPacket(&p, 1, copy.data(), p.captured_length));
        return DSSLRouteGroup(DSSLPktSessionHash(&p));
    };
    const auto counted = [&] {
        uint64_t n = 0;
        for (const auto& c : live) n += c.load();
        return n;
    };
    const std::vector<Bytes> frames = {
        udpFrame("10.0.0.1", 5000, "10.0.0.2", 53, "q"),
        udpFrame("10.0.0.9", 5000, "10.0.0.2", 53, "q", {7, 8}),  // two VLAN tags
        icmpFrame("10.0.0.3", "10.0.0.4"),
        arpFrame(1, "10.0.0.5", "10.0.0.6"),
        tcpFrame("10.0.1.1", 40000, "10.0.1.2", 80, 1000, 0, DSSL_TCP_SYN),
    };
    for (const Bytes& frame : frames) ASSERT_TRUE(h.feed(frame, T));
    // The answers find the same sessions, counted once.
    ASSERT_TRUE(h.feed(udpFrame("10.0.0.2", 53, "10.0.0.1", 5000, "a"), T));
    ASSERT_TRUE(h.feed(arpFrame(2, "10.0.0.6", "10.0.0.5"), T));
    ASSERT_EQ(h.sessions.size(), frames.size());
    for (const Bytes& frame : frames) EXPECT_EQ(live[group_of(frame)].load(), 1u);
    EXPECT_EQ(counted(), frames.size());

    // Ended by a reset at once, by the idle time-out, and all at the end.
    Conn c{h};
    c.sec = T;
    c.handshake();
    EXPECT_EQ(counted(), frames.size() + 1);
    c.send(true, DSSL_TCP_RST | DSSL_TCP_ACK);
    ASSERT_TRUE(h.sessions.back()->closed);
    EXPECT_EQ(counted(), frames.size());
    h.cleanup(T + 11);
    EXPECT_EQ(counted(), 1u);
    EXPECT_EQ(live[group_of(frames.back())].load(), 1u);
    SessionTableRemoveAll(h.env->session_table);
    EXPECT_EQ(counted(), 0u);

    // A group that counted too many sessions for its byte stays busy.
    const Bytes more = udpFrame("10.0.2.1", 5000, "10.0.2.2", 53, "q");
    live[group_of(more)].store(DSSL_ROUTE_GROUP_STUCK);
    ASSERT_TRUE(h.feed(more, T + 20));
    SessionTableRemoveAll(h.env->session_table);
    EXPECT_EQ(live[group_of(more)].load(), DSSL_ROUTE_GROUP_STUCK);
    SessionTableCountGroups(h.env->session_table, nullptr);
}
