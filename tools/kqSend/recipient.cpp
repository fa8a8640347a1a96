/*
 * Checks one recipient and reduces it to an optional prefix and digits. checkRecipient() trims the
 * text, looks for a spreadsheet float, drops the separators and then tests characters and length.
 * The first test that fails decides the message; an empty problem marks success.
 */
#include "recipient.h"

namespace kq::send {

namespace {

constexpr std::size_t FewestDigits = 3;
constexpr std::size_t MostDigits = 15;  // the longest international number

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// A tab or line break is not among these, so one inside a number gets it refused.
bool isSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '(' || c == ')'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// "4.91510000006E+12", "4,9151E12": what a spreadsheet writes for a long
// number in a cell formatted as a number.
bool looksLikeFloat(std::string_view text) {
    // The index moves through the text as each piece matches, and the end must be reached. The
    // exponent is required, so 151.123 is no float and its dot counts as a separator.
    std::size_t i = 0;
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

Recipient refused(std::string_view written, const std::string& why) {
    // Quotes the text with its separators, so that it can be found again in the input.
    return Recipient{"", "bad recipient \"" + std::string(written) + "\": " + why};
}

}  // namespace

Recipient checkRecipient(std::string_view written) {
    const std::string_view value = trimmed(written);
    if (value.empty()) return Recipient{"", "empty recipient"};
    // Must come before the general check, which would also refuse the E but without telling the
    // user how to mend the column.
    if (looksLikeFloat(value))
        return refused(value, "the spreadsheet turned the number into a float; format the column as text");
    std::string number;
    for (const char c : value)
        if (!isSeparator(c)) number += c;
    // The prefix stays in the number but is not counted: "0049 151 1234567" has 12 digits, not 14.
    // A lone "+" passes the character test and is refused for having 0 digits.
    std::size_t prefix = 0;
    if (number.starts_with('+')) prefix = 1;
    else if (number.starts_with("00")) prefix = 2;
    const std::string_view digits = std::string_view(number).substr(prefix);
    for (const char c : digits)
        if (!isDigit(c))
            return refused(value, "not a phone number (\"+\" or \"00\" and digits, or digits)");
    if (digits.size() < FewestDigits)
        return refused(value, std::to_string(digits.size()) + " digits, at least " + std::to_string(FewestDigits));
    if (digits.size() > MostDigits)
        return refused(value, std::to_string(digits.size()) + " digits, at most " + std::to_string(MostDigits));
    return Recipient{number, ""};
}

}  // namespace kq::send
