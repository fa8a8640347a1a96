#include "reasons.h"

namespace kq::send {

namespace {

// substr() clamps the length, so a text shorter than the prefix just compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// "Connection refused" reads "connection refused" after a colon; "TLS
// handshake failed" and "X509 ..." keep their capitals.
std::string lowerFirst(std::string_view text) {
    std::string out(text);
    if (out.size() >= 2 && isUpper(out[0]) && isLower(out[1])) out[0] = static_cast<char>(out[0] - 'A' + 'a');
    return out;
}

}  // namespace

std::string connectionEnded(const std::string& gateway, std::string_view reason,
                            std::string_view statusMessage, bool wasUp) {
    if (reason.empty() || reason == "closed") return "";
    if (reason == "login refused") {
        std::string line = "login refused by " + gateway;
        if (!statusMessage.empty()) line += ": " + std::string(statusMessage);
        return line;
    }
    constexpr std::string_view ConnectFailed = "connect failed: ";
    // Both connect cases are tested before wasUp, so they read the same whatever its value.
    // "connect failed: Connection refused" ends as ": connection refused".
    if (startsWith(reason, ConnectFailed))
        return "cannot connect to " + gateway + ": " + lowerFirst(reason.substr(ConnectFailed.size()));
    constexpr std::string_view ConnectTimedOut = "no connect within ";
    if (startsWith(reason, ConnectTimedOut))
        return "cannot connect to " + gateway + ": no answer within " +
               std::string(reason.substr(ConnectTimedOut.size()));
    if (!wasUp) return "no login at " + gateway + ": " + lowerFirst(reason);
    return "lost the connection to " + gateway + ": " + lowerFirst(reason);
}

std::string certificateWarning(const std::string& gateway, std::string_view reason) {
    constexpr std::string_view VerifyFailed = "certificate verify failed: ";
    if (!startsWith(reason, VerifyFailed)) return "";
    return "the certificate of " + gateway + " failed verification (" +
           lowerFirst(reason.substr(VerifyFailed.size())) +
           "): no login was written to it. A certificate that does not verify may mean that someone "
           "intercepts the connection: have it checked before trusting that gateway";
}

std::string shellQuoted(const std::string& word) {
    // An empty word must be quoted, or the shell would see no argument at all.
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_-+=/.,:@%") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    for (const char c : word) {
        // Nothing can be escaped within single quotes, so the quote is closed, an escaped one is
        // added and a new quote opens: it's becomes 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

std::string windowsQuoted(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_-+=/.,:@\\") == std::string::npos;
    if (plain) return word;
    std::string quoted = "\"";
    // Counts a run of backslashes until the character after it decides how they are written. In
    // a\"b the run of 1 stands before a quote and becomes 2 * 1 + 1 = 3; in "C:\my dir\" the first
    // stays single and the last is doubled.
    std::size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are taken as written unless a quote follows them.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // Before the closing quote, each is doubled so that none escapes it.
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

std::string resumeHint(const std::vector<std::string>& argv, bool journal, Shell shell) {
    if (!journal)
        return "without --journal this run cannot be resumed; with --journal FILE, running again "
               "sends only what did not get through";
    std::string command;
    // Starts with argv[0], so the result is the whole command; the separating space is left out
    // before the first word.
    for (const std::string& word : argv)
        command += (command.empty() ? "" : " ") + (shell == Shell::Windows ? windowsQuoted(word) : shellQuoted(word));
    return "to send what did not get through, run the same command again: " + command;
}

}  // namespace kq::send
