// The simulator's text work: building the gateway's PDUs and turning PDUs
// into readable log lines. Byte strings in, byte strings out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kq::sim {

// ---- The gateway's PDUs -------------------------------------------------------

using Field = std::pair<std::string_view, std::string_view>;

// STX, the fields as key=value joined by "&", ETX. Values go in as given:
// callers percent-encode free text first.
std::string gatewayPdu(const std::vector<Field>& fields);

// Form-encoded as the gateway writes its values: letters, digits and "-._*"
// stay, a space is "+", every other byte %XX.
std::string formEncode(std::string_view value);
std::string deliveryReportPdu(const std::string& transactionId, const std::string& messageId,
                              const std::string& statusCode, const std::string& statusMessage);
std::string messageReceivedPdu(const std::string& transactionId, const std::string& originator,
                               const std::string& recipient, const std::string& text,
                               const std::string& messageId);

// ---- Log lines ----------------------------------------------------------------

// Bytes for a log line, quoted: bytes outside printable ASCII as \xNN, a quote or a
// backslash escaped, and anything beyond `limit` bytes cut off.
std::string readable(std::string_view bytes, std::size_t limit = 200);

// A value for a log line: bare when it is one plain printable word, else
// quoted as readable() quotes it.
std::string printable(std::string_view value);

// One PDU body as a log line: its action first (unless left out), then
// every other field in wire order with its value decoded; the password is
// always "***".
std::string describeBody(std::string_view body, bool withAction = true);

// The local time of day as HH:MM:SS.mmm.
std::string wallClockTime();

}  // namespace kq::sim
