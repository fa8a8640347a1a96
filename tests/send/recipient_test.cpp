// Recipients as spreadsheets and people write them: kept, made plain, or
// refused with a line that says why.
#include "recipient.h"

#include <gtest/gtest.h>

namespace {

// In each case one of sent and problem is empty: a kept recipient has no problem, and a refused
// one leaves no number that could be sent by mistake.
struct Form {
    const char* name;
    const char* written;
    const char* sent;     // "" when refused
    const char* problem;  // "" when kept
};

void PrintTo(const Form& c, std::ostream* out) { *out << c.name; }

// A plain TestWithParam is enough, since checkRecipient is called directly and needs no gateway or
// process.
class SendRecipient : public testing::TestWithParam<Form> {};

TEST_P(SendRecipient, IsKeptNormalisedOrRefused) {
    // Both halves of the result are compared exactly, so the wording of a refusal is fixed here
    // too.
    const auto checked = kq::send::checkRecipient(GetParam().written);
    EXPECT_EQ(checked.number, GetParam().sent);
    EXPECT_EQ(checked.problem, GetParam().problem);
}

// The limits apply to the digits without "+" or a leading "00": "0012" counts as 2 and is refused,
// while "112" just passes. Separators are dropped before sending, so "+49 (151) 123-45.67" becomes
// "+491511234567", but a "+" that is not in front is refused. A message quotes the recipient as
// written, less the white space around it, and an exponent gets the advice on spreadsheets instead
// of the general one.
INSTANTIATE_TEST_SUITE_P(, SendRecipient,
    testing::Values(
        Form{"International", "+4915112345678", "+4915112345678", ""},
        Form{"DoubleZero", "004915112345678", "004915112345678", ""},
        Form{"DigitsOnly", "015112345678", "015112345678", ""},
        Form{"ThreeDigitsAtLeast", "112", "112", ""},
        Form{"FifteenDigitsAtMost", "+123456789012345", "+123456789012345", ""},
        Form{"SurroundingWhiteSpaceTrimmed", " \t+491511234 \r\n", "+491511234", ""},
        Form{"SeparatorsInsideDropped", "+49 (151) 123-45.67", "+491511234567", ""},
        Form{"Empty", "   ", "", "empty recipient"},
        Form{"TwoDigits", "+12", "", "bad recipient \"+12\": 2 digits, at least 3"},
        Form{"SixteenDigits", "+1234567890123456", "",
             "bad recipient \"+1234567890123456\": 16 digits, at most 15"},
        Form{"DigitsCountedAfterDoubleZero", "0012", "", "bad recipient \"0012\": 2 digits, at least 3"},
        Form{"Letters", "+49 151 CALLME", "",
             "bad recipient \"+49 151 CALLME\": not a phone number (\"+\" or \"00\" and digits, or digits)"},
        Form{"PlusInside", "49+151234", "",
             "bad recipient \"49+151234\": not a phone number (\"+\" or \"00\" and digits, or digits)"},
        Form{"SlashIsNoSeparator", "0151/1234567", "",
             "bad recipient \"0151/1234567\": not a phone number (\"+\" or \"00\" and digits, or digits)"},
        Form{"SpreadsheetFloat", "4.91510000006E+12", "",
             "bad recipient \"4.91510000006E+12\": the spreadsheet turned the number into a float; "
             "format the column as text"},
        Form{"SpreadsheetFloatDecimalComma", " 4,9151E12 ", "",
             "bad recipient \"4,9151E12\": the spreadsheet turned the number into a float; "
             "format the column as text"},
        Form{"FloatWithoutFraction", "49E+12", "",
             "bad recipient \"49E+12\": the spreadsheet turned the number into a float; "
             "format the column as text"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
