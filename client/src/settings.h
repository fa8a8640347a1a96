// The options of one client, copied out of kqc_options at open, so nothing
// the caller owns is read after kqc_open returns. Every default is set once,
// by kqc_options_init; a Settings holds only what readOptions found valid.
#pragma once

#include "kqClient.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kq::client {

struct Settings {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    int connections = 0;
    std::chrono::milliseconds keepalive{};
    std::chrono::milliseconds replyTimeout{};
    std::chrono::milliseconds handshakeTimeout{};
    int reconnectMinMs = 0;
    int reconnectMaxMs = 0;
    int loginRefusalsToStop = 0;
    std::chrono::milliseconds acceptTimeout{};
    std::chrono::milliseconds messageTtl{};
    std::chrono::milliseconds closeDrain{};
    std::size_t maxQueued = 0;
    std::optional<std::string> storePath;  // none: the outbox lives in memory
    bool storeSynchronousFull = false;
    int maxAttempts = 0;
    std::size_t maxAwaiting = 0;
    bool holdAfterDrop = false;  // after_drop KQC_HOLD
    kqc_callback callback = nullptr;
    void* context = nullptr;
};

// Defaults of every option.
void defaultOptions(kqc_options& options);

// KQC_OK and the settings, or KQC_ERR_INVALID for options that cannot work.
int readOptions(const kqc_options& options, Settings& settings);

// True when the text may go into a field written unchanged: no "&", STX or ETX.
bool safeUnchanged(const char* text);

// Below these a timer leaves no slot for an SMS (a keep-alive every few
// writes) or gives up before any gateway can answer.
inline constexpr int MinKeepAliveMs = 40;
inline constexpr int MinReplyTimeoutMs = 20;

}  // namespace kq::client
