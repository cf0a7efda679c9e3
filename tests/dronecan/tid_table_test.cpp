// The transfer-id counters that publishers and clients share: one per interface, data type,
// kind and destination, found the same from every sending thread.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "lib/dronecan/object.h"

namespace {

constexpr uint8_t ROUNDS = 8;
constexpr uint8_t KEYS_PER_ROUND = 8;

// Both threads claim the same new keys at once, in opposite orders, round after round.
std::vector<uint8_t *> claim(uint8_t round, bool backwards, std::atomic<int> &ready)
{
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    std::vector<uint8_t *> got(KEYS_PER_ROUND);
    for (uint8_t k = 0; k < KEYS_PER_ROUND; k++) {
        const uint8_t i = backwards ? uint8_t(KEYS_PER_ROUND - 1 - k) : k;
        got[i] = Canard::get_tid_ptr(1, uint16_t(30000 + round * KEYS_PER_ROUND + i), CanardTransferTypeRequest,
                                     uint8_t(10 + i));
    }
    return got;
}

} // namespace

TEST(TransferIdTable, SendersOnTwoThreadsShareOneCounterPerKey)
{
    std::set<uint8_t *> counters;
    for (uint8_t round = 0; round < ROUNDS; round++) {
        std::atomic<int> ready{0};
        std::vector<uint8_t *> a, b;
        std::thread main_thread([&] { a = claim(round, false, ready); });
        std::thread node_thread([&] { b = claim(round, true, ready); });
        main_thread.join();
        node_thread.join();
        for (uint8_t i = 0; i < KEYS_PER_ROUND; i++) {
            ASSERT_NE(a[i], nullptr) << "round " << int(round) << " key " << int(i);
            EXPECT_EQ(a[i], b[i]) << "round " << int(round) << " key " << int(i);
            counters.insert(a[i]);
        }
    }
    // No two keys ended up on one counter.
    EXPECT_EQ(counters.size(), size_t(ROUNDS) * KEYS_PER_ROUND);
}

TEST(TransferIdTable, EachFieldOfTheKeyCountsAndAFullTableRefusesOnlyNewKeys)
{
    struct Key {
        uint8_t index;
        uint16_t type;
        CanardTransferType kind;
        uint8_t node;
    };
    const Key base{0, 1030, CanardTransferTypeBroadcast, 0};
    const Key variants[] = {
        {1, 1030, CanardTransferTypeBroadcast, 0},
        {0, 1031, CanardTransferTypeBroadcast, 0},
        {0, 1030, CanardTransferTypeRequest, 0},
        {0, 1030, CanardTransferTypeBroadcast, 7},
    };
    uint8_t *first = Canard::get_tid_ptr(base.index, base.type, base.kind, base.node);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Canard::get_tid_ptr(base.index, base.type, base.kind, base.node), first);
    for (const Key &k : variants) {
        uint8_t *p = Canard::get_tid_ptr(k.index, k.type, k.kind, k.node);
        EXPECT_NE(p, nullptr);
        EXPECT_NE(p, first) << "type " << k.type << " kind " << int(k.kind) << " node " << int(k.node);
    }

    // Fill what is left; then a new key gets none, and a known one still gets its own.
    uint16_t type = 40000;
    while (Canard::get_tid_ptr(0, type, CanardTransferTypeBroadcast, 0) != nullptr) {
        ASSERT_LT(type, 40200) << "the table never filled";
        type++;
    }
    EXPECT_EQ(Canard::get_tid_ptr(0, uint16_t(type + 1), CanardTransferTypeBroadcast, 0), nullptr);
    EXPECT_EQ(Canard::get_tid_ptr(base.index, base.type, base.kind, base.node), first);
}
