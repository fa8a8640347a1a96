/*
 * Turns one JSON message of a submit into a completed CheckedMessage, or into a list of the
 * problems found in it. checkMessage() runs a Checker over the object: each step writes what it
 * accepts into the message and adds what it refuses to a shared list, so one bad field does not
 * hide the next. The order matters in two places: the defaults for sender and type need the
 * account, and the hash needs a message without problems.
 */
#include "message_check.h"

#include "recipient.h"
#include "segments.h"
#include "tokens.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace kq::relay {

using nlohmann::json;

namespace {

constexpr std::size_t MostKeyBytes = 64;
// 30 * 86400 is 2592000, the limit the error text in priorityAndValidity() spells out, so both
// change together.
constexpr std::int64_t MostTtlSeconds = 30LL * 86400;

const std::set<std::string> MessageFields = {"account", "to", "text", "from", "type", "priority", "ttl_seconds", "key"};

class Checker {
public:
    Checker(const json& item, CheckedMessage& message) : item(item), message(message) {}

    // Only collects: nothing is thrown, so a step that must not go on after a problem has to
    // return by itself.
    void fail(const std::string& code, const std::string& field, const std::string& text) {
        problems.push_back({code, field, text});
    }

    // A string field into `value` (left as it is when absent); false when it
    // is there but not a usable string, or required and absent.
    bool text(const char* name, std::string& value, bool required) {
        if (!item.contains(name)) {
            if (required) fail("invalid_field", name, std::string(name) + " is required");
            return !required;
        }
        if (!item[name].is_string()) {
            fail("invalid_field", name, std::string(name) + " must be a string");
            return false;
        }
        // Stored before the NUL test, so a refused string can still end up in `value`; callers go
        // by the result.
        value = item[name].get<std::string>();
        // kqClient takes C strings: a NUL inside would cut the field short.
        if (value.find('\0') != std::string::npos) {
            fail("invalid_field", name, std::string(name) + " holds a NUL character");
            return false;
        }
        return true;
    }

    void unknownFields() {
        for (const auto& [name, value] : item.items())
            if (!MessageFields.count(name)) fail("invalid_field", name, "unknown field " + name);
    }

    // A sole configured account is the default; with none or several the field is required. After
    // a problem message.account is null in a fresh message, which senderAndType() allows for.
    void account(const Accounts& accounts) {
        if (!item.contains("account")) {
            if (accounts.all().size() == 1) message.account = accounts.all().front().get();
            else fail("invalid_field", "account", "account is required with several accounts");
            return;
        }
        std::string name;
        if (!text("account", name, false)) return;
        message.account = accounts.find(name);
        if (!message.account) fail("unknown_account", "account", "no account named \"" + name + "\"");
    }

    void recipient() {
        std::string written;
        if (!text("to", written, true)) return;
        const sms::Recipient checked = sms::checkRecipient(written);
        if (checked.number.empty()) fail("invalid_recipient", "to", checked.problem);
        else {
            message.submission.to = checked.number;
            message.canonical = checked.canonical;
        }
    }

    void content() {
        if (!text("text", message.submission.text, true)) return;
        const sms::Segments segments = sms::segmentsOf(message.submission.text);
        // Set even when the text is then refused; the same count picks the error code below.
        message.segments = segments.parts;
        if (const std::string why = sms::textProblem(message.submission.text, segments); !why.empty())
            fail(segments.parts > sms::MostParts ? "too_many_segments" : "invalid_field", "text", why);
    }

    // The defaults go in first and text() replaces them only when a field is present, so the test
    // of the type covers a default type as well. Without an account "SMS:TEXT" stands in and
    // passes that test, adding no second problem.
    void senderAndType() {
        const AccountSettings* settings = message.account ? &message.account->settings() : nullptr;
        message.submission.from = settings ? settings->defaultFrom : "";
        message.submission.type = settings ? settings->defaultType : "SMS:TEXT";
        text("from", message.submission.from, false);
        const std::string& type = message.submission.type;
        if (text("type", message.submission.type, false) &&
            (type.empty() || type.find_first_of(std::string("&\x02\x03", 3)) != std::string::npos))
            fail("invalid_field", "type", "type must be a message type without '&', STX or ETX");
    }

    void priorityAndValidity() {
        if (text("priority", message.priority, false)) {
            if (message.priority != "normal" && message.priority != "high")
                fail("invalid_field", "priority", "priority is normal or high");
            message.submission.priority = message.priority == "high" ? KQC_PRIORITY_HIGH : KQC_PRIORITY_NORMAL;
        }
        if (!item.contains("ttl_seconds")) return;
        const json& ttl = item["ttl_seconds"];
        // The type is tested first, so 60.0 or "60" is refused before it is read as an integer. An
        // unsigned value too large for int64 turns negative in the conversion and fails the lower
        // limit.
        if (!ttl.is_number_integer() || ttl.get<std::int64_t>() < 1 || ttl.get<std::int64_t>() > MostTtlSeconds)
            return fail("invalid_field", "ttl_seconds", "ttl_seconds must be an integer from 1 to 2592000");
        message.ttlSeconds = ttl.get<int>();
        message.submission.ttlMs = message.ttlSeconds * 1000;
    }

    void key(const std::string* headerKey) {
        std::string key;
        if (!text("key", key, false)) return;
        if (headerKey) {
            // With both given they must be equal; an empty key field against a header "a1" is
            // refused, not ignored.
            if (item.contains("key") && key != *headerKey)
                return fail("invalid_field", "key", "the key field and the Idempotency-Key header differ");
            key = *headerKey;
        }
        // No key at all is fine, while a key given as "" goes on to be refused below.
        if (!item.contains("key") && !headerKey) return;
        // Bytes from 0x80 up fail whether char is signed (they are below ' ') or not (they are
        // above 0x7F).
        const bool printable = std::all_of(key.begin(), key.end(), [](char c) { return c >= ' ' && c < 0x7F; });
        if (key.empty() || key.size() > MostKeyBytes || !printable)
            return fail("invalid_field", "key", "a key is 1 to 64 printable ASCII characters");
        message.submission.key = key;
    }

    // Taken after the defaults are filled in, so naming the default type or leaving it out gives
    // the same hash. The JSON object sorts its names, which fixes the order; renaming or adding a
    // field would change the hash of messages already recorded.
    void hash() {
        message.bodyHash = sha256(json{{"account", message.account->settings().name},
                                       {"to", message.submission.to},
                                       {"text", message.submission.text},
                                       {"from", message.submission.from},
                                       {"type", message.submission.type},
                                       {"priority", message.priority},
                                       {"ttl", message.ttlSeconds}}
                                      .dump());
    }

    std::vector<FieldProblem> problems;

private:
    const json& item;
    CheckedMessage& message;
};

}  // namespace

std::vector<FieldProblem> checkMessage(const json& item, const Accounts& accounts, const std::string* headerKey,
                                       CheckedMessage& message) {
    Checker checker(item, message);
    if (!item.is_object()) {
        checker.fail("invalid_field", "", "a message must be a JSON object");
        return checker.problems;
    }
    checker.unknownFields();
    checker.account(accounts);
    checker.recipient();
    checker.content();
    checker.senderAndType();
    checker.priorityAndValidity();
    checker.key(headerKey);
    // hash() dereferences message.account, which is only certain to be set when no step failed.
    if (checker.problems.empty()) checker.hash();
    return checker.problems;
}

}  // namespace kq::relay
