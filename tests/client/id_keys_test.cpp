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
using kq::client::KeySet;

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

TEST(ClientIdKeys, SetForgetsWhatItErasesAndKeepsTheRest) {
    KeySet set;
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 1; i <= 50000; ++i) keys.push_back(i * 0x9E3779B97F4A7C15ULL | 1);
    for (const std::uint64_t key : keys) EXPECT_TRUE(set.insert(key));
    for (const std::uint64_t key : keys) EXPECT_FALSE(set.insert(key));
    for (std::size_t i = 0; i < keys.size(); i += 2) set.erase(keys[i]);
    EXPECT_EQ(set.size(), keys.size() / 2);
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(set.contains(keys[i]), i % 2 == 1) << i;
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
