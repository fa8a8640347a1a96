// The compact tables behind the ids in use, the remembered reports and the
// keys of ended messages: against plain containers under long random
// streams of changes (the removal's backward shift is where an
// open-addressing table goes wrong), and the keys ids map onto.
#include "id_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using kq::client::idKey;
using kq::client::KeyCounts;
using kq::client::SpentKeys;
using Time = SpentKeys::Time;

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

    // Many marked keys of every width idKey makes, half let go: the rest
    // are still found after the shifts.
    const auto spread = [](std::uint64_t key) { return (key * 0x9E3779B97F4A7C15ULL >> 8) | 1; };
    for (std::uint64_t key = 1; key <= 50000; ++key) EXPECT_TRUE(table.mark(spread(key)));
    for (std::uint64_t key = 1; key <= 50000; key += 2) table.unmark(spread(key));
    EXPECT_EQ(table.size(), 25000u);
    for (std::uint64_t key = 1; key <= 50000; ++key) EXPECT_EQ(table.marked(spread(key)), key % 2 == 0) << key;

    // Holders beyond what one id ever has never reach into its mark.
    for (int i = 0; i < 1000; ++i) table.add(13);
    EXPECT_FALSE(table.marked(13));
    EXPECT_TRUE(table.mark(13));
    EXPECT_TRUE(table.marked(13));
}

TEST(ClientIdKeys, DrawnIdsMapOneToOneAndOthersNeverMeetThem) {
    // Ids that differ in one letter, or only in the place of their letters.
    const std::vector<std::string> drawn = {"AAAAAAAA", "AAAAAAAB", "BAAAAAAA", "ZZZZZZZZ", "ABCDEFGH", "HGFEDCBA"};
    std::unordered_map<std::uint64_t, std::string> seen;
    for (const std::string& id : drawn) {
        const std::uint64_t key = idKey(id);
        EXPECT_NE(key, 0u) << id;
        EXPECT_EQ(key >> (kq::client::IdKeyBits - 1), 0u) << id;
        EXPECT_TRUE(seen.emplace(key, id).second) << id << " meets " << seen[key];
    }
    // What a gateway may send for a message this client never had.
    for (const std::string id : {"", "abcdefgh", "AAAAAAA", "AAAAAAAAA", "1234-5678", "AAAAAAA@"}) {
        const std::uint64_t key = idKey(id);
        EXPECT_EQ(key >> (kq::client::IdKeyBits - 1), 1u) << id << ": above the drawn ones, within the bits";
        EXPECT_EQ(key, idKey(std::string(id))) << id;
    }
    EXPECT_NE(idKey("abcdefgh"), idKey("abcdefgi"));
}

// What SpentKeys must answer, kept the plain way: every entry in the order
// spent, the oldest past the bound dropped.
class SpentModel {
public:
    explicit SpentModel(std::size_t bound) : bound(bound) {}
    void add(const std::string& key, const std::string& id, Time until) {
        entries.push_back({key, id, until});
        if (entries.size() > bound) entries.pop_front();
    }
    void forget(Time now) {
        while (!entries.empty() && entries.front().until <= now) entries.pop_front();
    }
    std::optional<std::string> find(const std::string& key, Time now) const {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->key == key) return it->until > now ? std::optional(it->id) : std::nullopt;
        return std::nullopt;
    }

private:
    struct Entry {
        std::string key, id;
        Time until;
    };
    std::size_t bound;
    std::deque<Entry> entries;
};

TEST(ClientIdKeys, SpentKeysAgreeWithAPlainListThroughTheBoundAndTheirTimes) {
    constexpr std::size_t Bound = 500;
    SpentKeys spent(Bound);
    SpentModel model(Bound);
    std::mt19937_64 random(11);
    // Few distinct keys, spent again and again, so entries leave the index
    // while a later one of the same key stays.
    std::uniform_int_distribution<int> pick(0, 1500);
    Time now{};
    for (int step = 0; step < 100000; ++step) {
        const std::string key = "order-" + std::to_string(pick(random));
        switch (random() % 4) {
        case 0:
        case 1: {
            const std::string id = "ID" + std::to_string(100000 + step % 900000);
            const Time until = now + std::chrono::milliseconds(random() % 5000);
            spent.add(key, id, until);
            model.add(key, id, until);
            break;
        }
        case 2:
            now += std::chrono::milliseconds(random() % 20);
            spent.forget(now);
            model.forget(now);
            break;
        default:
            ASSERT_EQ(spent.find(key, now), model.find(key, now)) << key << " at step " << step;
        }
        ASSERT_LE(spent.size(), Bound);
    }
    for (int n = 0; n <= 1500; ++n) {
        const std::string key = "order-" + std::to_string(n);
        EXPECT_EQ(spent.find(key, now), model.find(key, now)) << key;
    }
}

TEST(ClientIdKeys, ASpentKeyIsKnownByItsBytesAlone) {
    SpentKeys spent(10);
    const Time now{};
    const Time later = now + std::chrono::hours(24);
    const std::string longest(64, '~');
    spent.add("order-1", "AAAAAAAA", later);
    spent.add(longest, "BBBBBBBB", later);
    struct Case {
        std::string key;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"order-1", "AAAAAAAA"},
        {longest, "BBBBBBBB"},
        {"order-2", std::nullopt},    // one byte apart
        {"Order-1", std::nullopt},    // case matters
        {"order-1 ", std::nullopt},   // a longer key with the same start
        {longest.substr(1), std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(spent.find(c.key, now), c.id) << "'" << c.key << "'";
    EXPECT_EQ(spent.find("order-1", later), std::nullopt) << "known past its time";
    // Prints of a million keys made alike never meet.
    std::unordered_map<std::uint64_t, std::string> lows;
    for (int i = 0; i < 1000000; ++i) {
        const std::string key = "kqSend:0123456789abcdef0123456789abcdef:" + std::to_string(i);
        ASSERT_TRUE(lows.emplace(kq::client::keyPrint(key).low, key).second) << key;
    }
}

}  // namespace
