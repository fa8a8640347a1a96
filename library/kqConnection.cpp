// Construction and the text helpers that the connection exposes.
#include "kqConnection.h"

#include "diagnostics.h"

#include <exception>

namespace protocol = kq::protocol;

kqConnection::kqConnection() : kqConnection(Settings{}) {}

// The member `settings` is declared before `inbound`, so it is set first; both read the parameter,
// which hides the member here.
kqConnection::kqConnection(const Settings& settings)
    : settings(settings), inbound(settings.maxInboundPduBytes) {}

// Destroying a std::thread that is still joinable terminates the process, so close must have
// joined both workers before the members go.
kqConnection::~kqConnection() { close(); }

std::string kqConnection::urlEncode(std::string value) { return protocol::urlEncode(value); }

std::string kqConnection::randomString(std::int32_t length, bool lowerCase) {
    try {
        // The engine is shared by every caller of sendMessage.
        std::lock_guard lock(idsLock);
        return ids.randomString(length, lowerCase);
    } catch (const std::exception& failure) {
        // An exception ends here as a report and an empty string, so callers get no id rather than
        // a throw.
        kq::report(std::string("Exception@randomString(): ") + failure.what());
        return {};
    }
}

std::string kqConnection::generateMessageId() { return randomString(8, false); }

void kqConnection::SplitString(std::string text, std::string delimiters,
                               std::vector<std::string>& tokens) {
    try {
        protocol::SplitString(text, delimiters, tokens);
    } catch (const std::exception& failure) {
        // endProcess never returns, so no caller goes on with a half-filled `tokens`.
        kq::endProcess(kq::Fatal::SplitStringFailed, failure.what());
    }
}

void kqConnection::SplitPdu(std::string text, std::vector<std::string>& pdus) {
    try {
        protocol::SplitPdu(text, pdus);
    } catch (const std::exception& failure) {
        // Ends the process with status -1, as a failed cut in handleInbound does.
        kq::endProcess(kq::Fatal::SplitPduFailed, failure.what());
    }
}
