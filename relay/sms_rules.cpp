/*
 * Hands recipients and texts to the sms rules and copies their answers into the relay's own result
 * types.
 */
#include "sms_rules.h"

#include "recipient.h"
#include "segments.h"

namespace kq::relay {

CheckedRecipient checkRecipient(std::string_view written) {
    const sms::Recipient checked = sms::checkRecipient(written);
    return {checked.number, checked.problem, checked.canonical};
}

CheckedText checkText(std::string_view text) {
    const sms::Segments segments = sms::segmentsOf(text);
    CheckedText checked;
    checked.segments = segments.parts;
    checked.problem = sms::textProblem(text, segments);
    // A problem in a text of at most MostParts parts leaves this false.
    checked.tooLong = !checked.problem.empty() && segments.parts > sms::MostParts;
    return checked;
}

}  // namespace kq::relay
