#include "sms_rules.h"

#include "recipient.h"
#include "segments.h"

namespace kq::relay {

namespace {

// A concatenated SMS numbers its parts in one octet.
constexpr int MostSegments = 255;

}  // namespace

CheckedRecipient checkRecipient(std::string_view written) {
    const auto checked = send::checkRecipient(written);
    return {checked.number, checked.problem};
}

CheckedText checkText(std::string_view text) {
    const auto segments = send::segmentsOf(text);
    CheckedText checked;
    checked.segments = segments.parts;
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        checked.problem = "the text is empty";
    } else if (segments.parts > MostSegments) {
        checked.tooLong = true;
        checked.problem = "the text takes " + std::to_string(segments.parts) + " SMS parts, at most " +
                          std::to_string(MostSegments);
    }
    return checked;
}

}  // namespace kq::relay
