// The shared table of announced endpoints and its two uses: the engine's FTP data connections
// (taken once by the right address and port, replaced by a second announcement, bounded,
// expiring by packet time) and the process-wide media endpoints of calls (found through either
// end of a flow, refreshed by re-announcement, a full set giving up its oldest, counted). Built
// in the ThreadSanitizer tree too, for the threads case.
#include "../../dpi/src/endpoint_table.hpp"
#include "../../dpi/src/expectations.hpp"
#include "../../dpi/src/protocols/media_table.hpp"

#include <gtest/gtest.h>
#include <dpi/protocol.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace endpoint_table_test {

using dpi::engine::Expectations;

const uint8_t kA[16] = {10, 0, 0, 1}, kB[16] = {10, 0, 0, 2};
const uint8_t kA6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};

// One set of four ways: the bound, the eviction order, refreshing and the clock are all visible.
TEST(EndpointTableTest, FullSetGivesUpItsOldestAndReannouncingRefreshes) {
    constexpr int64_t kLife = 1000;
    dpi::EndpointTable<int, 1, 4> t(kLife);
    auto value = [&t](uint16_t port, int64_t now) {
        int v = -1;
        t.lookUp({{kB, false, 1}, {kA, false, port}}, now, [&v](int x) { return v = x, true; });
        return v;
    };
    for (uint16_t port = 1; port <= 6; ++port) EXPECT_EQ(t.add({kA, false, port}, port, port), port > 4);
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(t.counters().added, 6u);
    EXPECT_EQ(t.counters().replaced, 2u);
    EXPECT_EQ(value(1, 10), -1);
    EXPECT_EQ(value(2, 10), -1);
    EXPECT_EQ(value(3, 10), 3);  // found through the second end given
    // Announced again: a new value and a new time, so it outlives the others and is not the
    // oldest when the set is full again.
    EXPECT_FALSE(t.add({kA, false, 3}, 30, 20));
    EXPECT_TRUE(t.add({kA, false, 7}, 7, 21));
    EXPECT_EQ(value(3, 21), 30);
    EXPECT_EQ(value(4, 21), -1);
    EXPECT_EQ(value(3, 20 + kLife), 30);
    EXPECT_EQ(value(5, 20 + kLife), -1);  // expired
    // A clock that went back further than the lifetime finds nothing either.
    EXPECT_EQ(value(3, 20 - kLife - 1), -1);
    // A dead endpoint's slot is reused without counting a replacement.
    EXPECT_FALSE(t.add({kA, false, 8}, 8, 30 + kLife));
    t.clear();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(value(7, 21), -1);
}

std::shared_ptr<void> note(const std::string& text) { return std::make_shared<std::string>(text); }

std::string taken(Expectations& t, const uint8_t* address, bool ip6, uint16_t port, long seconds) {
    int16_t registered = -1;
    std::shared_ptr<void> n;
    if (!t.take(address, ip6, port, {seconds, 0}, registered, n)) return "-";
    return std::to_string(registered) + ":" + *std::static_pointer_cast<std::string>(n);
}

TEST(ExpectationsTest, TakenOnceByItsAddressAndPort) {
    Expectations t;
    t.add(kA, false, 2000, 3, note("x"), {100, 0});
    EXPECT_EQ(taken(t, kB, false, 2000, 100), "-");  // another address
    EXPECT_EQ(taken(t, kA, false, 2001, 100), "-");  // another port
    EXPECT_EQ(taken(t, kA6, true, 2000, 100), "-");  // another family, same first bytes
    EXPECT_EQ(taken(t, kA, false, 2000, 100), "3:x");
    EXPECT_EQ(taken(t, kA, false, 2000, 100), "-");  // once
    t.add(kA, false, 2000, 3, note("old"), {100, 0});
    t.add(kA, false, 2000, 4, note("new"), {100, 0});
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(taken(t, kA, false, 2000, 100), "4:new");
    t.add(kA6, true, 2000, 5, note("v6"), {100, 0});
    EXPECT_EQ(taken(t, kA6, true, 2000, 100), "5:v6");
}

TEST(ExpectationsTest, BoundedAndExpiring) {
    // More announcements than the table holds: it stays bounded, each announcement is either
    // kept or counted as pushed out, and the newest stays.
    Expectations t;
    constexpr unsigned kMany = Expectations::kMax + 2;
    for (uint16_t port = 0; port < kMany; ++port) t.add(kA, false, port, 1, note("p"), {100, 0});
    EXPECT_LE(t.size(), Expectations::kMax);
    EXPECT_EQ(t.size() + t.evicted(), kMany);
    EXPECT_EQ(taken(t, kA, false, kMany - 1, 100), "1:p");
    unsigned kept = 1;
    for (uint16_t port = 0; port < kMany - 1; ++port) kept += taken(t, kA, false, port, 100) != "-";
    EXPECT_EQ(kept + t.evicted(), kMany);
    EXPECT_EQ(t.size(), 0u);

    Expectations u;
    const long life = Expectations::kLifetimeUs / 1000000;
    auto early = note("early");
    std::weak_ptr<void> earlyNote = early;
    u.add(kA, false, 1, 1, std::move(early), {100, 0});
    u.add(kA, false, 2, 1, note("late"), {100 + life, 0});
    EXPECT_EQ(taken(u, kA, false, 1, 100 + life + 1), "-");  // expired
    EXPECT_EQ(u.size(), 1u);
    EXPECT_TRUE(earlyNote.expired());  // its note is not kept for the slot's next use
    EXPECT_EQ(taken(u, kA, false, 2, 100 + life), "1:late");
}

// The media table: endpoints found through either end of a flow, in their own traffic's time,
// forgotten after their lifetime, and a full set gives up its oldest endpoint, counted.
TEST(MediaTableTest, BoundedExpiringAndFoundThroughEitherEnd) {
    namespace media = dpi::media;
    media::clear();
    const uint8_t a[4] = {192, 0, 2, 1}, b[4] = {192, 0, 2, 2};
    media::learn(a, false, 4000, media::Kind::rtp, 1000000);
    media::learn(a, false, 4001, media::Kind::rtcp, 1000000);
    dpi::Packet p;
    p.clientAddr = b, p.serverAddr = a, p.clientPort = 50000, p.serverPort = 4000, p.time = {2, 0};
    EXPECT_TRUE(media::announced(p, media::Kind::rtp));
    EXPECT_FALSE(media::announced(p, media::Kind::rtcp));
    std::swap(p.clientAddr, p.serverAddr), std::swap(p.clientPort, p.serverPort);
    EXPECT_TRUE(media::announced(p, media::Kind::rtp));  // the announced end sends first
    p.serverPort = 4001;
    EXPECT_FALSE(media::announced(p, media::Kind::rtcp));  // the other end's address does not match
    std::swap(p.clientAddr, p.serverAddr);
    p.clientPort = 4001;
    EXPECT_TRUE(media::announced(p, media::Kind::rtcp));
    p.time = {1 + media::kLifetimeUs / 1000000 + 1, 0};
    EXPECT_FALSE(media::announced(p, media::Kind::rtcp));  // expired
    // Many more endpoints than the table holds: it stays bounded and counts what it pushed out.
    const auto before = media::counters();
    const unsigned many = media::kSets * media::kWays * 2;
    unsigned replacedHere = 0;
    for (unsigned i = 0; i < many; ++i) {
        uint8_t host[4] = {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        replacedHere += media::learn(host, false, 5004, media::Kind::rtp, 10000000 + i);
    }
    const auto after = media::counters();
    EXPECT_EQ(after.learnt - before.learnt, many);
    EXPECT_GE(after.replaced - before.replaced, many - media::kSets * media::kWays);
    EXPECT_EQ(after.replaced - before.replaced, replacedHere);  // each one said to its caller
    uint8_t last[4] = {10, uint8_t((many - 1) >> 16), uint8_t((many - 1) >> 8), uint8_t(many - 1)};
    p.clientAddr = b, p.serverAddr = last, p.clientPort = 1, p.serverPort = 5004, p.time = {11, 0};
    EXPECT_TRUE(media::announced(p, media::Kind::rtp));  // the newest stays
    media::clear();
}

// Signalling and media threads at once: every announcement is counted once, and an endpoint a
// thread announced is found by another.
TEST(MediaTableTest, SharedBetweenThreads) {
    namespace media = dpi::media;
    media::clear();
    const auto before = media::counters();
    constexpr unsigned kThreads = 4, kEach = 2000;
    std::atomic<unsigned> found{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &found] {
            const uint8_t peer[4] = {198, 51, 100, 1};
            for (unsigned i = 0; i < kEach; ++i) {
                const uint8_t host[4] = {10, uint8_t(t), uint8_t(i >> 8), uint8_t(i)};
                media::learn(host, false, static_cast<uint16_t>(20000 + i % 64), media::Kind::rtp, 1000000);
                // Another thread's endpoint of the same round, maybe not announced yet.
                const uint8_t other[4] = {10, uint8_t((t + 1) % kThreads), uint8_t(i >> 8), uint8_t(i)};
                dpi::Packet p;
                p.clientAddr = peer, p.serverAddr = other, p.clientPort = 1, p.time = {1, 0};
                p.serverPort = static_cast<uint16_t>(20000 + i % 64);
                found += media::announced(p, media::Kind::rtp);
            }
        });
    for (auto& t : threads) t.join();
    const auto after = media::counters();
    EXPECT_EQ(after.learnt - before.learnt, kThreads * kEach);
    EXPECT_EQ(after.matched - before.matched, found.load());
    media::clear();
}

}  // namespace endpoint_table_test
