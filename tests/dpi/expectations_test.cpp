// The engine's table of announced connections: taken once by the right address and port, replaced
// by a second announcement, bounded (the oldest goes), expiring by packet time.
#include "../../dpi/src/expectations.hpp"

#include <gtest/gtest.h>

#include <string>

namespace expectations_test {

using dpi::engine::Expectations;

const uint8_t kA[16] = {10, 0, 0, 1}, kB[16] = {10, 0, 0, 2};
const uint8_t kA6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};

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
    Expectations t;
    for (uint16_t port = 0; port < Expectations::kMax + 2; ++port)
        t.add(kA, false, port, 1, note("p"), {100, 0});
    EXPECT_EQ(t.size(), Expectations::kMax);
    EXPECT_EQ(taken(t, kA, false, 0, 100), "-");
    EXPECT_EQ(taken(t, kA, false, 1, 100), "-");
    EXPECT_EQ(taken(t, kA, false, 2, 100), "1:p");

    Expectations u;
    const long life = Expectations::kLifetimeUs / 1000000;
    u.add(kA, false, 1, 1, note("early"), {100, 0});
    u.add(kA, false, 2, 1, note("late"), {100 + life, 0});
    EXPECT_EQ(taken(u, kA, false, 1, 100 + life + 1), "-");  // expired
    EXPECT_EQ(u.size(), 1u);
    EXPECT_EQ(taken(u, kA, false, 2, 100 + life), "1:late");
}

}  // namespace expectations_test
