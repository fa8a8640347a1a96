/*
 * Packs message ids into 56-bit keys and remembers which id a spent idempotency key names. add()
 * puts an entry at the back of a deque and its place in the index; find() goes from the key's
 * print through the index to that entry. Entries leave only from the front, and frontPlace moves
 * on with each, so a place in the index stays right while the deque shrinks.
 */
#include "id_keys.h"

#include <cstring>

namespace kq::client {
namespace {

constexpr std::size_t DrawnIdLength = 8;
constexpr int BitsPerLetter = 5;
constexpr std::uint64_t HashedMark = std::uint64_t{1} << (IdKeyBits - 1);

}  // namespace

std::uint64_t idKey(std::string_view id) {
    if (id.size() == DrawnIdLength) {
        std::uint64_t key = 0;
        bool letters = true;
        for (std::size_t i = 0; i < id.size() && letters; ++i) {
            letters = id[i] >= 'A' && id[i] <= 'Z';
            // 1 to 26, so that no letter packs to nothing.
            key |= static_cast<std::uint64_t>(id[i] - 'A' + 1) << (BitsPerLetter * i);
        }
        // Letters take the low 40 bits, the first lowest: an id starting with "BA" has 2 | 1 << 5
        // = 34 in its low ten bits.
        if (letters) return key;
    }
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : id) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    // Shifting by 64 - 56 + 1 = 9 leaves 55 bits, so bit 55 is free for the mark.
    return (hash >> (64 - IdKeyBits + 1)) | HashedMark;
}

namespace {

std::uint64_t finish(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace

KeyPrint keyPrint(std::string_view key) {
    // Two hashes of different kinds over the bytes, each finished apart.
    std::uint64_t a = 0xcbf29ce484222325ULL;
    std::uint64_t b = 0x9e3779b97f4a7c15ULL ^ key.size();
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        a = (a ^ byte) * 0x100000001b3ULL;
        b = (b + byte) * 0xbf58476d1ce4e5b9ULL;
        b ^= b >> 29;
    }
    return {finish(a), finish(b ^ (a >> 7))};
}

std::optional<std::string> SpentKeys::find(std::string_view key, Time now) const {
    const KeyPrint print = keyPrint(key);
    const detail::PlacedSlot* slot = index.slotOf(indexKey(print));
    if (!slot) return std::nullopt;
    // Unsigned 32-bit subtraction stays right across the wrap: with frontPlace 4294967295, place 0
    // is entry 1.
    const Entry& entry = entries[static_cast<std::uint32_t>(slot->place - frontPlace)];
    // The index knows only the low half of the print, so the whole print is compared here.
    if (entry.print != print || entry.until <= now) return std::nullopt;
    return std::string(entry.id, IdBytes);
}

void SpentKeys::add(std::string_view key, std::string_view id, Time until) {
    if (bound == 0 || id.size() != IdBytes) return;
    Entry& entry = entries.emplace_back();
    entry.print = keyPrint(key);
    entry.until = until;
    std::memcpy(entry.id, id.data(), IdBytes);
    bool made = false;
    // A key spent again names its later id; the earlier entry leaves the
    // index and waits at its place for its turn to go.
    index.slotFor(indexKey(entry.print), made).place =
        frontPlace + static_cast<std::uint32_t>(entries.size() - 1);
    while (entries.size() > bound) dropFront();
}

void SpentKeys::forget(Time now) {
    while (!entries.empty() && entries.front().until <= now) dropFront();
}

void SpentKeys::dropFront() {
    detail::PlacedSlot* slot = index.slotOf(indexKey(entries.front().print));
    // A key spent again has its slot pointing at the later entry, which must stay findable when
    // the earlier one goes.
    if (slot && slot->place == frontPlace) index.erase(*slot);
    entries.pop_front();
    ++frontPlace;
}

}  // namespace kq::client
