// The process-wide resumption caches used by environments on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dssl/SSLSessionCaches.hpp"
#include "support/ssl_replay.hpp"

using namespace ssltest;

namespace {

ssltest::ReplayOptions shared(SSLSessionKeyCache& ids, TLSSessionTicketCache& tickets,
                              const DSSL_SessionCacheCallbacks& idcb, const DSSL_TicketCacheCallbacks& tcb) {
    (void)ids;
    (void)tickets;
    ssltest::ReplayOptions o;
    o.keys = {fixture("server.key")};
    o.session_cache = &idcb;
    o.ticket_cache = &tcb;
    return o;
}

}  // namespace

TEST(SslSharedCachesThreads, ResumptionOnAnotherThreadsEnvironment) {
    SSLSessionKeyCache ids(3600, 300);
    TLSSessionTicketCache tickets(3600, 300);
    const DSSL_SessionCacheCallbacks idcb = ids.callbacks();
    const DSSL_TicketCacheCallbacks tcb = tickets.callbacks();
    const ssltest::ReplayOptions o = shared(ids, tickets, idcb, tcb);

    // The full handshakes happen in one environment, on one thread ...
    std::thread first([&] {
        for (const char* name : {"sessid.pcap", "ticket.pcap"}) {
            Replay r = replay(fixture(name), o);
            for (const auto& c : r.connections) EXPECT_TRUE(c->established) << name;
        }
    });
    first.join();
    EXPECT_GE(ids.count(), 1u);

    // ... the resumptions alone in another environment on another thread.
    std::thread second([&] {
        for (const char* name : {"sessid-2nd", "ticket-2nd"}) {
            Replay r = replay(fixture(std::string(name) + ".pcap"), o);
            ASSERT_EQ(r.connections.size(), 1u) << name;
            EXPECT_TRUE(r.connections[0]->errors.empty()) << name;
            EXPECT_TRUE(r.connections[0]->established) << name;
            const std::string sent =
                read_file(fixture(std::string(name).substr(0, std::string(name).find('-')) + ".txt"));
            EXPECT_EQ(r.connections[0]->client, sent) << name;
        }
    });
    second.join();
}

TEST(SslSharedCachesThreads, EnvironmentsStoreAndResumeConcurrently) {
    SSLSessionKeyCache ids(3600, 300);
    TLSSessionTicketCache tickets(3600, 300);
    const DSSL_SessionCacheCallbacks idcb = ids.callbacks();
    const DSSL_TicketCacheCallbacks tcb = tickets.callbacks();
    const ssltest::ReplayOptions o = shared(ids, tickets, idcb, tcb);
    std::atomic<int> established{0}, total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (const char* name : {"reconnect.pcap", "ticket.pcap", "nginx-tickets.pcap", "sessid.pcap"}) {
                Replay r = replay(fixture(name), o);
                for (const auto& c : r.connections) {
                    ++total;
                    if (c->established && c->errors.empty()) ++established;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(established.load(), total.load());
    EXPECT_EQ(total.load(), 4 * (6 + 2 + 2 + 2));
}

TEST(SslSharedCachesThreads, ParallelLookupsSeeEveryStore) {
    SSLSessionKeyCache ids(3600, 300);
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    std::atomic<int> misses{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            DSSL_Session s;
            std::memset(&s, 0, sizeof(s));
            for (int i = 0; i < kPerThread; ++i) {
                s.session_id[0] = static_cast<u_char>(t);
                std::memcpy(s.session_id + 1, &i, sizeof(i));
                s.master_secret[0] = static_cast<u_char>(i);
                timeval now{1000 + i, 0};
                ids.store(&s, &now);
                DSSL_SessionKeyData out;
                if (!ids.lookup(s.session_id, out, &now) || out.master_secret[0] != static_cast<u_char>(i))
                    ++misses;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(ids.count(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(SslSharedCachesThreads, CertificatesDecodedOnSeveralThreadsAtOnce) {
    // One memo of decoded certificates serves every thread: threads meeting
    // the same new certificates at once, and again, each get the record a
    // decode gives. Bytes after a certificate are not read by its decode, so
    // a trailer of this test's own makes certificates no other test decoded.
    std::vector<std::vector<unsigned char>> ders = {der_of(fixture("server.crt")), der_of(fixture("ec.crt"))};
    for (auto& der : ders) {
        ASSERT_FALSE(der.empty());
        for (const char c : std::string("decoded on several threads"))
            der.push_back(static_cast<unsigned char>(c));
    }
    constexpr int THREADS = 4, ROUNDS = 20;
    std::vector<std::vector<DSSL_CertificateInfo>> seen(THREADS, std::vector<DSSL_CertificateInfo>(ROUNDS));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < THREADS) std::this_thread::yield();
            for (int round = 0; round < ROUNDS; ++round) {
                const auto& der = ders[static_cast<std::size_t>(round + t) % ders.size()];
                std::memset(&seen[t][round], 'x', sizeof(DSSL_CertificateInfo));
                EXPECT_EQ(
                    ssl_decode_certificate(der.data(), static_cast<uint32_t>(der.size()), &seen[t][round]),
                    0);
            }
        });
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < ders.size(); ++i) {
        DSSL_CertificateInfo again;
        std::memset(&again, 'x', sizeof(again));
        ASSERT_EQ(ssl_decode_certificate(ders[i].data(), static_cast<uint32_t>(ders[i].size()), &again), 0);
        EXPECT_NE(again.subject[0], 'x');
        for (int t = 0; t < THREADS; ++t)
            for (int round = 0; round < ROUNDS; ++round)
                if (static_cast<std::size_t>(round + t) % ders.size() == i)
                    EXPECT_EQ(std::memcmp(&seen[t][round], &again, sizeof(again)), 0) << t << " " << round;
    }
}
