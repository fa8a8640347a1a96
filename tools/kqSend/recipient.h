// A recipient as a spreadsheet hands it over, checked and made plain:
// "+49 (151) 123-45.67" goes to the gateway as "+491511234567".
#pragma once

#include <string>
#include <string_view>

namespace kq::send {

struct Recipient {
    std::string number;   // as it goes to the gateway; empty when refused
    std::string problem;  // why it was refused, e.g. "bad recipient \"12\": 2 digits, at least 3"
};

// White space around it is trimmed and spaces, dashes, dots and parentheses
// inside are dropped; what remains must be "+" or "00" and digits, or
// digits, 3 to 15 of them.
Recipient checkRecipient(std::string_view written);

}  // namespace kq::send
