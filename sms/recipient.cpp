/*
 * Turns a phone number as typed or exported into the form sent to the gateway and the form used
 * for comparing, or into a refusal that says why. checkRecipient trims the value and tests for
 * spreadsheet formats while the dots and commas are still there; only then are separators stripped
 * and the prefix, "(0)" and digit count checked on what remains. A refusal is returned as a
 * Recipient with an empty number and its problem set. No state is kept between calls.
 */
#include "recipient.h"

#include <vector>

namespace kq::sms {

namespace {

constexpr std::size_t FewestDigits = 3;
constexpr std::size_t MostDigits = 15;  // the longest international number
constexpr std::size_t LongestCountryCode = 3;
constexpr std::string_view TrunkZero = "(0)";
constexpr std::string_view AsText = "format the column as text";
constexpr std::string_view NotANumber = "not a phone number (\"+\" or \"00\" and digits, or digits)";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '(' || c == ')'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// "4.91510000006E+12", "4,9151E12": what a spreadsheet writes for a long
// number in a cell formatted as a number.
bool looksLikeFloat(std::string_view text) {
    std::size_t i = 0;
    // Moves the shared index past one run of digits; false when there is none, so "4.E12" does not
    // match.
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        return i > from;
    };
    if (!digits()) return false;
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        ++i;
        if (!digits()) return false;
    }
    if (i >= text.size() || (text[i] != 'E' && text[i] != 'e')) return false;
    ++i;
    if (i < text.size() && text[i] == '+') ++i;
    return digits() && i == text.size();
}

// "4915112345678.00", "4915112345678,0": a whole number in a cell with a
// number format, or a float column. Read as separators, the zeros would
// become digits of the number.
bool hasSpreadsheetDecimals(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    const std::size_t point = text.find_first_of(".,");
    // A point needs something on both sides, and only zeros may follow it: "4915.00" matches,
    // while "+49.151" and "1.000.000" do not and keep their dots as separators.
    if (point == 0 || point == std::string_view::npos || point + 1 == text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i < point ? !isDigit(text[i]) : i > point && text[i] != '0') return false;
    return true;
}

Recipient refused(std::string_view written, std::string_view why) {
    return Recipient{"", "bad recipient \"" + std::string(written) + "\": " + std::string(why), "", false};
}

// The value without its separators; where each "(0)" stood goes to
// `trunkZeros`, as a position in what is returned.
std::string withoutSeparators(std::string_view value, std::vector<std::size_t>& trunkZeros) {
    std::string number;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Tested before the single separators, which would otherwise drop the parentheses and
        // leave the 0 in the number.
        if (value.substr(i, TrunkZero.size()) == TrunkZero) {
            trunkZeros.push_back(number.size());
            i += TrunkZero.size() - 1;
        } else if (!isSeparator(value[i])) {
            number += value[i];
        }
    }
    // "(0)151 ...": a national number with its trunk prefix, which it needs.
    if (trunkZeros.size() == 1 && trunkZeros[0] == 0) {
        // "(0)151 234" is collected as "151234" and becomes "0151234"; clearing the list keeps the
        // caller from treating the zero as dropped.
        number.insert(0, "0");
        trunkZeros.clear();
    }
    return number;
}

std::size_t internationalPrefix(std::string_view number) {
    if (number.starts_with('+')) return 1;
    if (number.starts_with("00")) return 2;
    return 0;
}

}  // namespace

Recipient checkRecipient(std::string_view written, Rules rules) {
    // Not even trimmed here, so a lone space passes.
    if (rules == Rules::AsWritten) {
        if (written.empty()) return Recipient{"", "empty recipient", "", false};
        return Recipient{std::string(written), "", std::string(written), false};
    }
    const std::string_view value = trimmed(written);
    if (value.empty()) return Recipient{"", "empty recipient", "", false};
    if (looksLikeFloat(value))
        return refused(value, "the spreadsheet turned the number into a float; " + std::string(AsText));
    // Must run before the separators go: "4915112345678.00" would turn into 15 digits and pass the
    // length check.
    if (hasSpreadsheetDecimals(value))
        return refused(value, "the spreadsheet wrote the number with decimals; " + std::string(AsText));

    std::vector<std::size_t> trunkZeros;
    const std::string number = withoutSeparators(value, trunkZeros);
    const std::size_t prefix = internationalPrefix(number);
    if (trunkZeros.size() > 1) return refused(value, "\"(0)\" more than once");
    const bool trunkDropped = !trunkZeros.empty();
    // "+49 (0) 151" gives position 3 and prefix 1, so a country code of 2 digits. The `<=` test
    // comes first because the unsigned subtraction would wrap around.
    if (trunkDropped && (prefix == 0 || trunkZeros[0] <= prefix || trunkZeros[0] - prefix > LongestCountryCode))
        return refused(value, "a \"(0)\" is dropped right after the country code only (+49 (0) 151 ...); "
                              "elsewhere write the number without it");
    const std::string_view digits = std::string_view(number).substr(prefix);
    for (const char c : digits)
        if (!isDigit(c)) return refused(value, NotANumber);
    // Catches "+0151" and "000151"; a national "0151" has prefix 0 and passes.
    if (prefix > 0 && digits.starts_with('0'))
        return refused(value, "no country code starts with 0 (after \"+\" or \"00\" comes the country code: "
                              "+49 151 ... or 0049 151 ...)");
    // The prefix does not count. A lone "+" or "--" gets through the digit loop with nothing to
    // check and ends here with 0 digits.
    if (digits.size() < FewestDigits)
        return refused(value, std::to_string(digits.size()) + " digits, at least " + std::to_string(FewestDigits));
    if (digits.size() > MostDigits)
        return refused(value, std::to_string(digits.size()) + " digits, at most " + std::to_string(MostDigits));
    // The number keeps its prefix as written, "+" or "00"; only the canonical form loses it.
    return Recipient{number, "", std::string(digits), trunkDropped};
}

}  // namespace kq::sms
