// The recipient and text rules of sms/, which kqSend applies too: the one
// place the relay calls them.
#pragma once

#include <string>
#include <string_view>

namespace kq::relay {

struct CheckedRecipient {
    std::string number;     // as it goes to the gateway; empty when refused
    std::string problem;    // why it was refused
    std::string canonical;  // for comparing: "+49151...", "0049151..." and "49151..." are one
};

CheckedRecipient checkRecipient(std::string_view written);

struct CheckedText {
    int segments = 1;
    std::string problem;   // "" when it can go
    bool tooLong = false;  // the problem is its length, not its emptiness
};

CheckedText checkText(std::string_view text);

}  // namespace kq::relay
