// Recipients as spreadsheets and people write them: kept, made plain, or
// refused with a line that says why; the rules kqSend and the relay share.
// No case may reach the gateway as a number the writer did not mean.
#include "recipient.h"

#include <gtest/gtest.h>

namespace {

using kq::sms::Rules;

// Runs a table of written recipients through kq::sms::checkRecipient and compares all four parts
// of the result with the row. A row flows from the value list at the end through GetParam() into
// the one test body, so a new case is a new row and no new code. Kept rows have an empty problem;
// refused rows have an empty number and canonical form, so a refusal may not leave a partly
// cleaned number behind. The rows share no state and can run in any order.
struct Form {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores, as GoogleTest demands.
    const char* name;
    const char* written;
    // Keeps the prefix as the writer chose it: "+49 (0) 151 12345678" gives "+4915112345678",
    // while "0049(0)15112345678" gives "004915112345678".
    const char* sent;       // "" when refused
    // The form without "+" or "00", so that "+4915112345678", "004915112345678" and
    // "4915112345678" all compare equal. A national "015112345678" keeps its 0, since nothing in
    // it names a country.
    const char* canonical;  // "" when refused
    // Compared word for word, so a change to a message in the checker must be made here too. The
    // recipient is quoted after trimming: " 4915112345678,00 " appears without its outer spaces.
    const char* problem;    // "" when kept
    // Rows that leave this out still check it: the flag must stay false when a "(0)" is kept, as
    // in "(0)151 12345678", and when the recipient is refused.
    bool trunkZeroDropped = false;
    // Comes last because the rows are filled by position; a row that sets it has to spell out
    // trunkZeroDropped first.
    Rules rules = Rules::Normalise;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Form.
// Without it a failure would show the struct as raw bytes instead of the case name.
void PrintTo(const Form& c, std::ostream* out) { *out << c.name; }

class SmsRecipient : public testing::TestWithParam<Form> {};

TEST_P(SmsRecipient, IsKeptNormalisedOrRefused) {
    const auto& c = GetParam();
    const auto checked = kq::sms::checkRecipient(c.written, c.rules);
    // EXPECT rather than ASSERT, so one failing case reports every part that differs and not just
    // the first.
    EXPECT_EQ(checked.number, c.sent);
    EXPECT_EQ(checked.canonical, c.canonical);
    // Tells refusals apart: a recipient turned down for the wrong reason would still pass the two
    // checks above, as both strings are empty either way.
    EXPECT_EQ(checked.problem, c.problem);
    EXPECT_EQ(checked.trunkZeroDropped, c.trunkZeroDropped);
}

// The empty first argument leaves out the instantiation prefix, giving names such as
// SmsRecipient.IsKeptNormalisedOrRefused/International. Some rows guard against a wrong number
// that looks right: with its dot merely dropped, "4915112345678.00" would become 491511234567800,
// 15 digits and within the length limit. Dots between groups, as in "0151.1234.5600", must still
// pass. The length counts digits after the prefix, so "0012" has 2 and is refused.
INSTANTIATE_TEST_SUITE_P(, SmsRecipient,
    testing::Values(
        // Kept, and one canonical form for each way of writing the prefix.
        Form{"International", "+4915112345678", "+4915112345678", "4915112345678", ""},
        Form{"DoubleZero", "004915112345678", "004915112345678", "4915112345678", ""},
        Form{"DigitsOnly", "4915112345678", "4915112345678", "4915112345678", ""},
        Form{"NationalKeepsItsZero", "015112345678", "015112345678", "015112345678", ""},
        Form{"ThreeDigitsAtLeast", "112", "112", "112", ""},
        Form{"FifteenDigitsAtMost", "+123456789012345", "+123456789012345", "123456789012345", ""},
        // Separators.
        Form{"SurroundingWhiteSpaceTrimmed", " \t+491511234 \r\n", "+491511234", "491511234", ""},
        Form{"SeparatorsInsideDropped", "+49 (151) 123-45.67", "+491511234567", "491511234567", ""},
        Form{"DotGroupsAreSeparators", "0151.1234.5600", "015112345600", "015112345600", ""},
        Form{"ParenthesisedPlus", "(+49) 151-11", "+4915111", "4915111", ""},
        // The trunk "(0)": dropped after a country code, kept where it is the number's.
        Form{"TrunkZeroAfterPlus", "+49 (0) 151 12345678", "+4915112345678", "4915112345678", "", true},
        Form{"TrunkZeroTwoDigitArea", "+44 (0)20 7946 0958", "+442079460958", "442079460958", "", true},
        Form{"TrunkZeroAfterDoubleZero", "0049(0)15112345678", "004915112345678", "4915112345678", "", true},
        Form{"TrunkZeroThreeDigitCode", "+353 (0)87 1234567", "+353871234567", "353871234567", "", true},
        Form{"TrunkZeroOfANationalNumber", "(0)151 12345678", "015112345678", "015112345678", ""},
        Form{"AreaCodeInParenthesesKeepsItsZero", "(0151) 12345678", "015112345678", "015112345678", ""},
        Form{"TrunkZeroInsideTheNumber", "+49 151 (0) 12345678", "", "",
             "bad recipient \"+49 151 (0) 12345678\": a \"(0)\" is dropped right after the country code only "
             "(+49 (0) 151 ...); elsewhere write the number without it"},
        Form{"TrunkZeroBeforeTheCountryCode", "+(0)49 151 12345678", "", "",
             "bad recipient \"+(0)49 151 12345678\": a \"(0)\" is dropped right after the country code only "
             "(+49 (0) 151 ...); elsewhere write the number without it"},
        Form{"TrunkZeroAfterDigitsOnly", "49 (0) 151 12345678", "", "",
             "bad recipient \"49 (0) 151 12345678\": a \"(0)\" is dropped right after the country code only "
             "(+49 (0) 151 ...); elsewhere write the number without it"},
        Form{"TrunkZeroTwice", "+49 (0) (0) 151 1234", "", "",
             "bad recipient \"+49 (0) (0) 151 1234\": \"(0)\" more than once"},
        // No country code starts with 0.
        Form{"PlusDoubleZero", "+0049 151 12345678", "", "",
             "bad recipient \"+0049 151 12345678\": no country code starts with 0 (after \"+\" or \"00\" comes "
             "the country code: +49 151 ... or 0049 151 ...)"},
        Form{"PlusBeforeANationalNumber", "+0151 12345678", "", "",
             "bad recipient \"+0151 12345678\": no country code starts with 0 (after \"+\" or \"00\" comes the "
             "country code: +49 151 ... or 0049 151 ...)"},
        Form{"TripleZero", "00049151234", "", "",
             "bad recipient \"00049151234\": no country code starts with 0 (after \"+\" or \"00\" comes the "
             "country code: +49 151 ... or 0049 151 ...)"},
        // A spreadsheet's number formats.
        Form{"TwoDecimals", "4915112345678.00", "", "",
             "bad recipient \"4915112345678.00\": the spreadsheet wrote the number with decimals; format the "
             "column as text"},
        Form{"FloatColumn", "4915112345678.0", "", "",
             "bad recipient \"4915112345678.0\": the spreadsheet wrote the number with decimals; format the "
             "column as text"},
        Form{"DecimalComma", " 4915112345678,00 ", "", "",
             "bad recipient \"4915112345678,00\": the spreadsheet wrote the number with decimals; format the "
             "column as text"},
        Form{"DecimalsAfterPlus", "+4915112345678.00", "", "",
             "bad recipient \"+4915112345678.00\": the spreadsheet wrote the number with decimals; format the "
             "column as text"},
        Form{"SpreadsheetFloat", "4.91510000006E+12", "", "",
             "bad recipient \"4.91510000006E+12\": the spreadsheet turned the number into a float; "
             "format the column as text"},
        Form{"SpreadsheetFloatDecimalComma", " 4,9151E12 ", "", "",
             "bad recipient \"4,9151E12\": the spreadsheet turned the number into a float; "
             "format the column as text"},
        Form{"FloatWithoutFraction", "49E+12", "", "",
             "bad recipient \"49E+12\": the spreadsheet turned the number into a float; "
             "format the column as text"},
        // Not a number, or not its length.
        Form{"Empty", "   ", "", "", "empty recipient"},
        Form{"TwoDigits", "+12", "", "", "bad recipient \"+12\": 2 digits, at least 3"},
        Form{"SixteenDigits", "+1234567890123456", "", "",
             "bad recipient \"+1234567890123456\": 16 digits, at most 15"},
        Form{"DigitsCountedAfterDoubleZero", "0012", "", "", "bad recipient \"0012\": 2 digits, at least 3"},
        Form{"Letters", "+49 151 CALLME", "", "",
             "bad recipient \"+49 151 CALLME\": not a phone number (\"+\" or \"00\" and digits, or digits)"},
        Form{"PlusInside", "49+151234", "", "",
             "bad recipient \"49+151234\": not a phone number (\"+\" or \"00\" and digits, or digits)"},
        Form{"SlashIsNoSeparator", "0151/1234567", "", "",
             "bad recipient \"0151/1234567\": not a phone number (\"+\" or \"00\" and digits, or digits)"},
        Form{"ThousandsSeparators", "4,915,112,345,678", "", "",
             "bad recipient \"4,915,112,345,678\": not a phone number (\"+\" or \"00\" and digits, or digits)"},
        // As written (kqSend's --raw-recipients): neither checked nor changed.
        Form{"AsWrittenKeepsEverything", " +49 (0) 151 ab ", " +49 (0) 151 ab ", " +49 (0) 151 ab ", "", false,
             Rules::AsWritten},
        Form{"AsWrittenKeepsDecimals", "4915112345678.00", "4915112345678.00", "4915112345678.00", "", false,
             Rules::AsWritten},
        Form{"AsWrittenEmpty", "", "", "", "empty recipient", false, Rules::AsWritten}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
