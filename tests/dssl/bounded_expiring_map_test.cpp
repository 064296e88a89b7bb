#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "dssl/BoundedExpiringMap.hpp"

namespace {

struct Secret {
    int value;
};

// Records the values the map frees instead of wiping them.
struct RecordFreed {
    static std::vector<int>& freed() {
        static std::vector<int> values;
        return values;
    }
    static void release(Secret& s) noexcept {
        freed().push_back(s.value);
        s.value = 0;
    }
};

using Map = dssl::BoundedExpiringMap<int, Secret, std::hash<int>, RecordFreed>;

}  // namespace

TEST(BoundedExpiringMap, ExpiresRefusesAndFreesEveryValueThroughThePolicy) {
    RecordFreed::freed().clear();
    {
        Map map({/*timeout*/ 10, /*pruneInterval*/ 100, /*maxEntries*/ 2, /*maxBytes*/ 50});
        EXPECT_TRUE(map.store(1, {11}, 20, 1000));
        EXPECT_TRUE(map.store(2, {22}, 20, 1005));
        EXPECT_FALSE(map.store(3, {33}, 1, 1005)) << "full, nothing expired yet";
        EXPECT_EQ(map.refused(), 1u);

        // Replacing frees the old value and keeps the byte count.
        EXPECT_TRUE(map.store(2, {23}, 20, 1006));
        EXPECT_EQ(RecordFreed::freed(), std::vector<int>{22});
        EXPECT_EQ(map.bytes(), 40u);

        // Full: the store drops the expired entry (1000 + 10 < 1011) and fits.
        EXPECT_TRUE(map.store(3, {33}, 10, 1011));
        EXPECT_EQ(map.find(1), nullptr);
        EXPECT_EQ(RecordFreed::freed(), (std::vector<int>{22, 11}));
        EXPECT_EQ(map.bytes(), 30u);

        // A touched entry lives from its last use.
        ASSERT_NE(map.findAndTouch(2, 1020), nullptr);
        EXPECT_EQ(map.find(2)->value, 23);
    }
    // The map's end frees what it still holds.
    std::vector<int> freed = RecordFreed::freed();
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, (std::vector<int>{11, 22, 23, 33}));

    // Too many bytes is refused like too many entries.
    Map bytes({10, 100, 5, 10});
    EXPECT_TRUE(bytes.store(1, {1}, 10, 1));
    EXPECT_FALSE(bytes.store(2, {2}, 1, 1));
    EXPECT_EQ(bytes.refused(), 1u);
    EXPECT_TRUE(bytes.store(1, {3}, 0, 1)) << "replacing needs no room";
}

TEST(BoundedExpiringMap, WipePolicyClearsTheBytes) {
    struct Key {
        unsigned char bytes[48];
    } key;
    for (unsigned char& b : key.bytes) b = 0xA5;
    dssl::WipeFreedValues::release(key);
    for (unsigned char b : key.bytes) ASSERT_EQ(b, 0);
}

TEST(BoundedExpiringMap, OptionsOfTablesWhoseOwnersSetTheRules) {
    // A sweep for room restarts the regular schedule only when asked: the
    // entry stored at 1050 has expired by 1120, but with the option the next
    // regular sweep is not due before 1150.
    for (auto [restarts, sizeAt1120] : {std::pair{false, 1u}, std::pair{true, 2u}}) {
        Map::Limits limits{/*timeout*/ 10, /*pruneInterval*/ 100, /*maxEntries*/ 2};
        limits.sweepRestartsSchedule = restarts;
        Map map(limits);
        map.store(1, {1}, 1, 1000);  // schedule starts: next regular sweep after 1100
        map.store(2, {2}, 1, 1050);
        EXPECT_TRUE(map.store(3, {3}, 1, 1050)) << "full: the sweep for room drops entry 1";
        EXPECT_EQ(map.find(1), nullptr);
        map.store(3, {4}, 1, 1120);  // a replacement: only the regular sweep may run
        EXPECT_EQ(map.size(), sizeAt1120) << restarts;
    }

    // A timeout of 0 keeps everything unless an explicit sweep is asked for.
    Map::Limits limits{0, 100, 1, 10};
    limits.zeroTimeoutKeepsAll = true;
    Map keep(limits);
    EXPECT_TRUE(keep.store(1, {1}, 4, 1000));
    EXPECT_FALSE(keep.store(2, {2}, 1, 5000)) << "nothing expires: refused";
    EXPECT_NE(keep.find(1), nullptr);
    keep.limits().maxEntries = 2;  // bounds may change between stores
    EXPECT_FALSE(keep.store(2, {2}, 7, 5000)) << "4 + 7 bytes exceed 10";
    EXPECT_TRUE(keep.insertNew(2, {2}, 6, 5000));
    EXPECT_EQ(keep.bytes(), 10u);
    EXPECT_TRUE(keep.erase(2));
    EXPECT_EQ(keep.bytes(), 4u);
    keep.sweep(5001);
    EXPECT_EQ(keep.size(), 0u);
    EXPECT_EQ(keep.bytes(), 0u);
}
