// Single PDUs for tests that speak bytes: a body framed, a field of a framed
// PDU, the acknowledgement a client owes for it, and a plain SMS submission.
#pragma once

#include "protocol.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kq::test {

// A body between STX and ETX, as the wire carries it.
inline std::string framed(const std::string& body) { return protocol::STX + body + protocol::ETX; }

// The PDU without its STX and ETX.
inline std::string bodyOf(const std::string& pdu) { return pdu.size() >= 2 ? pdu.substr(1, pdu.size() - 2) : pdu; }

// The value of `key` as the wire has it (still encoded), or "" without one.
inline std::string field(const std::string& pdu, const std::string& key) {
    const auto fields = protocol::parseFields(bodyOf(pdu));
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

inline std::string ackOf(const std::string& pdu) {
    return protocol::acknowledgement(field(pdu, "transactionid"), field(pdu, "action"));
}

inline std::string submission(std::int32_t transactionId, std::string_view messageId,
                              std::string_view recipient = "0011111") {
    return protocol::sendMessageRequest(transactionId, {"", recipient, "SMS:TEXT", "Hello world", messageId, ""});
}

}  // namespace kq::test
