// Percent-encoding and decoding, the reserved-byte and UTF-8 checks and message-id letters.
#include "protocol.h"

#include <array>
#include <cstdint>

namespace kq::protocol {
namespace {

// Evaluated at compile time, so a lookup costs one array read per byte. ASCII digits and letters
// are the true entries; "-", "_", "." and "~" stay false and are escaped like other bytes.
constexpr std::array<bool, 256> makeUnreservedTable() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    return table;
}

constexpr std::array<bool, 256> Unreserved = makeUnreservedTable();
constexpr char HexDigits[] = "0123456789ABCDEF";

// The cast keeps bytes from 0x80 up from becoming a negative index where char is signed.
constexpr bool passes(char c) { return Unreserved[static_cast<unsigned char>(c)]; }

// Gives -1 for a character that is no hex digit; percentDecode relies on that to tell a malformed
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string urlEncode(std::string_view value) {
    // Sized exactly first, so the result is written with no reallocation.
    std::size_t size = value.size();
    // An escaped byte takes three characters instead of one, hence 2 more: "a&b" counts 3 + 2 = 5,
    // the length of "a%26b".
    for (const char c : value)
        if (!passes(c)) size += 2;

    std::string encoded(size, '\0');
    char* out = encoded.data();
    for (const char c : value) {
        if (passes(c)) {
            *out++ = c;
        } else {
            // Unsigned, so the shift yields an index from 0 to 15: 0xE9 gives 14 and 9, written as
            // %E9.
            const auto octet = static_cast<unsigned char>(c);
            *out++ = '%';
            *out++ = HexDigits[octet >> 4];
            *out++ = HexDigits[octet & 0x0F];
        }
    }
    return encoded;
}

std::string percentDecode(std::string_view value) {
    std::string decoded;
    decoded.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // The bound keeps both digits inside the value, so a "%4" at the very end is plain text.
        const int high = c == '%' && i + 2 < value.size() ? hexValue(value[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(value[i + 2]) : -1;
        if (low >= 0) {
            decoded.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            // After a malformed escape only the "%" is copied and the next byte is read afresh, so
            // "%%41" gives "%A". An escaped plus, "%2B", is taken above and stays a plus.
            decoded.push_back(c == '+' ? ' ' : c);
        }
    }
    return decoded;
}

bool holdsReservedByte(std::string_view value) {
    return value.find_first_of(std::string_view("&\x02\x03", 3)) != std::string_view::npos;
}

bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte, so a sequence that ends exactly with
        // the text passes.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        constexpr std::uint32_t Smallest[] = {0, 0x80, 0x800, 0x10000};
        // Smallest is indexed by the number of continuation bytes. C0 AF decodes to 0x2F, below
        // the 0x80 required of two bytes; ED A0 80 decodes to 0xD800, a surrogate.
        if (code < Smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

IdGenerator::IdGenerator() {
    // Several words of the device's entropy, so two generators made in the
    // same instant never share a sequence.
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    engine.seed(seed);
}

// A fixed seed makes the sequence of letters repeatable with the same standard library.
IdGenerator::IdGenerator(std::uint64_t seed) : engine(seed) {}

std::string IdGenerator::randomString(std::int32_t length, bool lowerCase) {
    // Must come before the cast below, which would turn a negative length into a huge size.
    if (length <= 0) return {};
    const char first = lowerCase ? 'a' : 'A';
    std::uniform_int_distribution<int> letter(0, 25);
    std::string result(static_cast<std::size_t>(length), '\0');
    for (char& c : result) c = static_cast<char>(first + letter(engine));
    return result;
}

std::string IdGenerator::generateMessageId() { return randomString(8, false); }

}  // namespace kq::protocol
