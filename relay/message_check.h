// One message of a submit, as the JSON of a request gives it: checked field
// by field and completed with its account's defaults, or every problem it has.
#pragma once

#include "accounts.h"
#include "records.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kq::relay {

struct CheckedMessage {
    Account* account = nullptr;
    Submission submission;
    std::string canonical;  // the recipient's, for comparing
    std::string priority = "normal";
    int ttlSeconds = 0;  // 0: the account's
    int segments = 1;
    // Of what is sent (account, recipient as normalised, text, sender, type,
    // priority, validity), not of how the JSON was written.
    std::string bodyHash;
    std::optional<MessageRecord> existing;  // its key was recorded with this message already
};

struct FieldProblem {
    std::string code;   // invalid_field, invalid_recipient, too_many_segments, unknown_account
    std::string field;  // "" when the message is no object
    std::string message;
};

// `headerKey`: the request's Idempotency-Key for a single message, else
// nullptr. Empty result: `message` is complete.
std::vector<FieldProblem> checkMessage(const nlohmann::json& item, const Accounts& accounts,
                                       const std::string* headerKey, CheckedMessage& message);

}  // namespace kq::relay
