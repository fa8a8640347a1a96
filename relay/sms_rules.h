// The recipient and text rules kqSend applies, for the relay's submits: the
// one place the relay calls them.
#pragma once

#include <string>
#include <string_view>

namespace kq::relay {

struct CheckedRecipient {
    std::string number;   // as it goes to the gateway; empty when refused
    std::string problem;  // why it was refused
};

CheckedRecipient checkRecipient(std::string_view written);

struct CheckedText {
    int segments = 1;
    std::string problem;   // "" when it can go
    bool tooLong = false;  // the problem is its length, not its emptiness
};

CheckedText checkText(std::string_view text);

}  // namespace kq::relay
