// A recipient as a spreadsheet or a person hands it over, checked and made
// plain: "+49 (151) 123-45.67" goes to the gateway as "+491511234567". No
// digit is added, dropped or moved but the trunk "(0)" after a country code;
// whatever else would change the number is refused, with a hint.
#pragma once

#include <string>
#include <string_view>

namespace kq::sms {

struct Recipient {
    std::string number;   // as it goes to the gateway; empty when refused
    std::string problem;  // why it was refused, e.g. "bad recipient \"12\": 2 digits, at least 3"
    // For comparing recipients: the digits without the international
    // prefix, so "+49151...", "0049151..." and "49151..." are one
    // recipient. A national "0151..." keeps its 0.
    std::string canonical;
    // "+49 (0) 151 ...": the trunk prefix written for humans was dropped.
    bool trunkZeroDropped = false;
};

enum class Rules {
    Normalise,  // checked and made plain, as below
    AsWritten,  // sent as written and compared as written, unchecked
};

// White space around it is trimmed; spaces, dashes, dots and parentheses
// inside are dropped, and a "(0)" right after the country code (+CC or
// 00CC) too. What remains must be "+" or "00" and digits, or digits, 3 to
// 15 of them; a country code never starts with 0. A spreadsheet's number
// formats ("4.91511E+12", "4915112345678.00") are refused.
Recipient checkRecipient(std::string_view written, Rules rules = Rules::Normalise);

}  // namespace kq::sms
