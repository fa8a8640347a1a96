// The compact tables behind the ids in use and the remembered reports:
// against a plain map under a long random stream of adds and removals (the
// removal's backward shift is where an open-addressing table goes wrong),
// and the keys ids map onto.
#include "id_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using kq::client::idKey;
using kq::client::KeyCounts;

TEST(ClientIdKeys, CountsAgreeWithAMapThroughGrowthAndRemovals) {
    KeyCounts table;
    std::unordered_map<std::uint64_t, int> expected;
    std::mt19937_64 random(7);
    // Few distinct keys, so runs collide and removals shift them back.
    std::uniform_int_distribution<std::uint64_t> pick(1, 3000);
    for (int step = 0; step < 200000; ++step) {
        const std::uint64_t key = pick(random);
        switch (random() % 3) {
        case 0:
            EXPECT_EQ(table.addNew(key), expected.count(key) == 0) << "step " << step;
            if (!expected.count(key)) expected[key] = 1;
            break;
        case 1:
            table.add(key);
            ++expected[key];
            break;
        default:
            table.release(key);
            if (const auto it = expected.find(key); it != expected.end() && --it->second == 0) expected.erase(it);
            break;
        }
    }
    EXPECT_EQ(table.size(), expected.size());
    for (std::uint64_t key = 1; key <= 3000; ++key) EXPECT_EQ(table.contains(key), expected.count(key) == 1) << key;
}

TEST(ClientIdKeys, AMarkKeepsAKeyInUseApartFromItsHolders) {
    KeyCounts table;
    // A message holds its id, then its report is remembered: the id stays
    // in use until both let go, in either order.
    EXPECT_TRUE(table.addNew(11));
    EXPECT_TRUE(table.mark(11));
    EXPECT_FALSE(table.mark(11));  // remembered once
    table.release(11);
    EXPECT_TRUE(table.contains(11));
    EXPECT_FALSE(table.addNew(11));
    table.unmark(11);
    EXPECT_FALSE(table.contains(11));

    EXPECT_TRUE(table.mark(12));  // a report of an id nobody holds
    table.release(12);            // a holder it never had changes nothing
    EXPECT_TRUE(table.marked(12));
    table.add(12);
    table.unmark(12);
    EXPECT_TRUE(table.contains(12));
    EXPECT_FALSE(table.marked(12));
    table.release(12);
    EXPECT_EQ(table.size(), 0u);

    // Many marked keys, half let go: the rest are still found after the shifts.
    for (std::uint64_t key = 1; key <= 50000; ++key) EXPECT_TRUE(table.mark(key * 0x9E3779B97F4A7C15ULL | 1));
    for (std::uint64_t key = 1; key <= 50000; key += 2) table.unmark(key * 0x9E3779B97F4A7C15ULL | 1);
    EXPECT_EQ(table.size(), 25000u);
    for (std::uint64_t key = 1; key <= 50000; ++key)
        EXPECT_EQ(table.marked(key * 0x9E3779B97F4A7C15ULL | 1), key % 2 == 0) << key;
}

TEST(ClientIdKeys, DrawnIdsMapOneToOneAndOthersNeverMeetThem) {
    // Ids that differ in one letter, or only in the place of their letters.
    const std::vector<std::string> drawn = {"AAAAAAAA", "AAAAAAAB", "BAAAAAAA", "ZZZZZZZZ", "ABCDEFGH", "HGFEDCBA"};
    std::unordered_map<std::uint64_t, std::string> seen;
    for (const std::string& id : drawn) {
        const std::uint64_t key = idKey(id);
        EXPECT_NE(key, 0u) << id;
        EXPECT_EQ(key >> 63, 0u) << id;
        EXPECT_TRUE(seen.emplace(key, id).second) << id << " meets " << seen[key];
    }
    // What a gateway may send for a message this client never had.
    for (const std::string id : {"", "abcdefgh", "AAAAAAA", "AAAAAAAAA", "1234-5678", "AAAAAAA@"}) {
        const std::uint64_t key = idKey(id);
        EXPECT_EQ(key >> 63, 1u) << id;
        EXPECT_EQ(key, idKey(std::string(id))) << id;
    }
    EXPECT_NE(idKey("abcdefgh"), idKey("abcdefgi"));
}

}  // namespace
