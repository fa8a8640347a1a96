/*
 * Builds framed PDUs from key and value pairs, and renders received or sent bytes for the log. On
 * the way out, the two PDU builders encode free text and pass it to one framing function. On the
 * way in, a body is split into pieces, each value is decoded, and whatever is not one short plain
 * word is quoted and escaped, so control bytes cannot break a log line. The functions keep no
 * state between calls.
 */
#include "text.h"

#include "protocol.h"
#include "wire.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kq::sim {
namespace {

constexpr char Masked[] = "***";

// Space counts as not plain, so a value of two words gets quoted. Empty text passes, which is why
// callers test for emptiness themselves.
bool plain(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

// A decoded value as it reads best: bare when it is one plain word.
std::string shown(std::string_view value) {
    // Plainness and length are judged on the decoded bytes, so a line break that was
    // percent-encoded on the wire still comes out escaped.
    const std::string decoded = percentDecode(value);
    return !decoded.empty() && plain(decoded) && decoded.size() <= 200 ? decoded : readable(decoded);
}

}  // namespace

std::string gatewayPdu(const std::vector<Field>& fields) {
    std::string pdu(1, STX);
    for (const auto& [key, value] : fields) {
        // The STX already takes one byte, so a size above 1 means a field came before.
        if (pdu.size() > 1) pdu += '&';
        pdu.append(key).append("=").append(value);
    }
    pdu += ETX;
    return pdu;
}

std::string formEncode(std::string_view value) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (const char c : value) {
        // Without the unsigned cast a byte above 0x7F could be negative and index outside Hex. The
        // byte 0xE9 becomes %E9.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '*') {
            encoded += c;
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += Hex[byte >> 4];
            encoded += Hex[byte & 0xF];
        }
    }
    return encoded;
}

std::string deliveryReportPdu(const std::string& transactionId, const std::string& messageId,
                              const std::string& statusCode, const std::string& statusMessage) {
    // Field holds views, and the encoded temporaries live only until this full expression ends;
    // gatewayPdu copies them before that. The transaction id and status code go in unencoded, so
    // they must not contain "&" or the framing bytes.
    return gatewayPdu({{"transactionid", transactionId},
                       {"action", "deliveryreport"},
                       {"messageid", formEncode(messageId)},
                       {"statuscode", statusCode},
                       {"statusmessage", formEncode(statusMessage)}});
}

std::string messageReceivedPdu(const std::string& transactionId, const std::string& originator,
                               const std::string& recipient, const std::string& text,
                               const std::string& messageId) {
    using protocol::urlEncode;
    return gatewayPdu({{"transactionid", transactionId},
                       {"action", "messagereceived"},
                       {"originator", urlEncode(originator)},
                       {"recipient", urlEncode(recipient)},
                       {"messagetype", urlEncode("SMS:TEXT")},
                       {"messagedata", urlEncode(text)},
                       {"messageid", urlEncode(messageId)}});
}

// The limit counts input bytes, not output characters, since one byte may become four. With a
// limit of 200, 250 bytes show the first 200 and then "... (250 bytes)".
std::string readable(std::string_view bytes, std::size_t limit) {
    std::string text = "\"";
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < ' ' || byte >= 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else {
            if (byte == '"' || byte == '\\') text += '\\';
            text += static_cast<char>(byte);
        }
    }
    text += '"';
    if (bytes.size() > limit) text += "... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

std::string printable(std::string_view value) {
    return !value.empty() && plain(value) && value.size() <= 200 ? std::string(value) : readable(value);
}

// The last unmasked action wins and is moved to the front. For
// "action=login&password=a&b&responseformat=x" the result is "login password=*** ***
// responseformat=x". If no responseformat follows the password, everything up to the end stays
// masked, an action included.
std::string describeBody(std::string_view body, bool withAction) {
    std::string action = "(no action)";
    std::string fields;
    // A password holding "&" spans several pieces; everything up to the
    // field that follows it in a login request is masked.
    bool masking = false;
    forEachPiece(body, [&](std::string_view piece) {
        const auto equals = piece.find('=');
        const std::string_view key = piece.substr(0, equals);
        if (key == "password") masking = true;
        else if (key == "responseformat") masking = false;

        std::string text;
        if (masking) {
            text = key == "password" ? std::string("password=") + Masked : Masked;
        } else if (equals == std::string_view::npos) {
            text = readable(piece);
        } else if (key == "action") {
            action = shown(piece.substr(equals + 1));
            return;
        } else {
            text = (plain(key) ? std::string(key) : readable(key)) + "=" + shown(piece.substr(equals + 1));
        }
        fields += ' ';
        fields += text;
    });
    // Each field was added with a leading space, which is dropped here; substr(1) on an empty
    // string would throw.
    if (!withAction) return fields.empty() ? fields : fields.substr(1);
    return action + fields;
}

std::string wallClockTime() {
    // Seconds and milliseconds come from the same reading, so they cannot disagree at a second's
    // turn.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

}  // namespace kq::sim
