/*
 * Packs an id of eight capitals into 40 bits, or hashes any other id byte by byte.
 */
#include "id_keys.h"

namespace kq::client {
namespace {

constexpr std::size_t DrawnIdLength = 8;
constexpr int BitsPerLetter = 5;
constexpr std::uint64_t HashedMark = std::uint64_t{1} << 63;

}  // namespace

std::uint64_t idKey(std::string_view id) {
    if (id.size() == DrawnIdLength) {
        std::uint64_t key = 0;
        bool letters = true;
        for (std::size_t i = 0; i < id.size() && letters; ++i) {
            // Any other character ends the loop, and the partly packed key is dropped for the
            // hash.
            letters = id[i] >= 'A' && id[i] <= 'Z';
            // 1 to 26, so that no letter packs to nothing.
            key |= static_cast<std::uint64_t>(id[i] - 'A' + 1) << (BitsPerLetter * i);
        }
        // Letter i starts at bit 5 * i, so "BA" at the front gives 2 + (1 << 5) = 34. The top bit
        // stays clear.
        if (letters) return key;
    }
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : id) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash | HashedMark;
}

}  // namespace kq::client
