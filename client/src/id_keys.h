// Message ids as 64-bit keys, and a flat table of them. The ids in use and
// the reports remembered against duplicates stay for a report wait and
// more, a million of them on a busy run, so each costs a slot of 12 bytes in one
// array instead of nodes and strings. Beside them, the idempotency keys of
// ended messages, kept as compactly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::client {

// Eight upper-case letters, the form this client draws, map one to one onto
// a key; any other id a gateway sends maps onto a hash of it, marked by bit
// 55, so that it never equals a drawn one. Every key fits in 56 bits, and
// none is 0.
std::uint64_t idKey(std::string_view id);
inline constexpr int IdKeyBits = 56;

namespace detail {

// Eight bytes: a million ids remembered with their final outcomes take a
// table of two million slots, 16 MiB, and 24 while it grows.
struct CountedSlot {
    std::uint64_t key : IdKeyBits = 0;  // 0: empty
    std::uint64_t count : 64 - IdKeyBits = 0;
};
// A key and the place of its entry elsewhere, in twelve bytes.
#pragma pack(push, 4)
struct PlacedSlot {
    std::uint64_t key = 0;  // 0: empty
    std::uint32_t place = 0;
};
#pragma pack(pop)
static_assert(sizeof(CountedSlot) == 8);
static_assert(sizeof(PlacedSlot) == 12);

// Open addressing with linear probing; a removal shifts the probe run back,
// so no tombstones pile up under a steady stream of adds and removals.
template <class Slot>
class KeyTable {
public:
    std::size_t size() const { return used; }
    bool contains(std::uint64_t key) const { return !slots.empty() && slots[find(key)].key == key; }

protected:
    // The slot holding `key`, or the empty one where it would go.
    std::size_t find(std::uint64_t key) const {
        std::size_t at = mix(key) & (slots.size() - 1);
        while (slots[at].key != 0 && slots[at].key != key) at = (at + 1) & (slots.size() - 1);
        return at;
    }
    // The slot of `key`, made when it is not there (`made` says so).
    Slot& slotFor(std::uint64_t key, bool& made) {
        if ((used + 1) * 4 > slots.size() * 3) grow();
        Slot& slot = slots[find(key)];
        made = slot.key == 0;
        if (made) {
            slot = Slot{};
            slot.key = key;
            ++used;
        }
        return slot;
    }
    Slot* slotOf(std::uint64_t key) {
        if (slots.empty()) return nullptr;
        Slot& slot = slots[find(key)];
        return slot.key == key ? &slot : nullptr;
    }
    const Slot* slotOf(std::uint64_t key) const {
        if (slots.empty()) return nullptr;
        const Slot& slot = slots[find(key)];
        return slot.key == key ? &slot : nullptr;
    }
    void erase(Slot& slot) {
        const std::size_t mask = slots.size() - 1;
        std::size_t hole = static_cast<std::size_t>(&slot - slots.data());
        slots[hole] = Slot{};
        --used;
        // Every key after the hole whose home lies at or before it moves in.
        for (std::size_t at = (hole + 1) & mask; slots[at].key != 0; at = (at + 1) & mask) {
            const std::size_t home = mix(slots[at].key) & mask;
            if (((at - home) & mask) >= ((at - hole) & mask)) {
                slots[hole] = slots[at];
                slots[at] = Slot{};
                hole = at;
            }
        }
    }

private:
    static std::size_t mix(std::uint64_t key) {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return static_cast<std::size_t>(key);
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots);
        slots.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        for (const Slot& slot : old)
            if (slot.key != 0) slots[find(slot.key)] = slot;
    }

    std::vector<Slot> slots;
    std::size_t used = 0;
};

}  // namespace detail

// Keys of idKey's 56 bits with how many holders each has (a few at most),
// and a mark of their own: a key is in the table while it has a holder or
// its mark.
class KeyCounts : public detail::KeyTable<detail::CountedSlot> {
public:
    // False when the key was in the table already (nothing changes then).
    bool addNew(std::uint64_t key) {
        bool made = false;
        detail::CountedSlot& slot = slotFor(key, made);
        if (made) slot.count = 1;
        return made;
    }
    void add(std::uint64_t key) {
        bool made = false;
        detail::CountedSlot& slot = slotFor(key, made);
        // Never into the mark: one id has a holder or two, not a hundred.
        if ((slot.count & ~Marked) < Marked - 1) ++slot.count;
    }
    void release(std::uint64_t key) {
        detail::CountedSlot* slot = slotOf(key);
        if (!slot || (slot->count & ~Marked) == 0) return;
        if (--slot->count == 0) erase(*slot);
    }
    // False when the key bore the mark already.
    bool mark(std::uint64_t key) {
        bool made = false;
        detail::CountedSlot& slot = slotFor(key, made);
        if (slot.count & Marked) return false;
        slot.count |= Marked;
        return true;
    }
    void unmark(std::uint64_t key) {
        detail::CountedSlot* slot = slotOf(key);
        if (!slot || (slot->count & Marked) == 0) return;
        slot->count &= ~Marked;
        if (slot->count == 0) erase(*slot);
    }
    bool marked(std::uint64_t key) const {
        const detail::CountedSlot* slot = slotOf(key);
        return slot && (slot->count & Marked) != 0;
    }

private:
    static constexpr unsigned Marked = 1u << (63 - IdKeyBits);
};

// An idempotency key as 128 bits. Two different keys share them with a
// chance of one in 2^128 a pair, so a key of up to 64 bytes need not be kept.
struct KeyPrint {
    std::uint64_t low = 0, high = 0;
    bool operator==(const KeyPrint&) const = default;
};
KeyPrint keyPrint(std::string_view key);

// The idempotency keys of ended messages, each with the id it names until
// its time ends: 32 bytes an entry and a 12-byte slot of its index. At most `bound`
// of them, the oldest going first beyond it, so a steady stream of keyed
// messages costs no more memory after the first `bound`.
class SpentKeys {
public:
    using Time = std::chrono::steady_clock::time_point;

    explicit SpentKeys(std::size_t bound) : bound(bound) {}

    // The id `key` names, unless it was never spent here, its time has come
    // by `now` or it was forgotten for the bound.
    std::optional<std::string> find(std::string_view key, Time now) const;
    // From here on `key` names `id` (8 bytes, as drawn), until `until`.
    void add(std::string_view key, std::string_view id, Time until);
    // Forgets those whose time has come, oldest first: keys are spent in
    // time order, so the front ends first.
    void forget(Time now);
    std::size_t size() const { return entries.size(); }

private:
    static constexpr std::size_t IdBytes = 8;
    struct Entry {
        KeyPrint print;
        Time until;
        char id[IdBytes];
    };
    class Index : public detail::KeyTable<detail::PlacedSlot> {
    public:
        using KeyTable::erase;
        using KeyTable::slotFor;
        using KeyTable::slotOf;
    };
    static std::uint64_t indexKey(const KeyPrint& print) { return print.low != 0 ? print.low : 1; }
    void dropFront();

    const std::size_t bound;
    std::deque<Entry> entries;
    // The place of the front entry; places count up from it, wrapping.
    std::uint32_t frontPlace = 0;
    Index index;
};

}  // namespace kq::client
