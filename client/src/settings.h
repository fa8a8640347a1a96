// The options of one client, copied out of kqc_options at open, so nothing
// the caller owns is read after kqc_open returns.
#pragma once

#include "kqClient.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kq::client {

struct Settings {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    int connections = 1;
    std::chrono::milliseconds keepalive{30000};
    std::chrono::milliseconds replyTimeout{10000};
    std::chrono::milliseconds handshakeTimeout{10000};
    int reconnectMinMs = 1000;
    int reconnectMaxMs = 60000;
    int loginRefusalsToStop = 3;
    std::chrono::milliseconds acceptTimeout{30000};
    std::chrono::milliseconds messageTtl{86400000};
    std::chrono::milliseconds closeDrain{5000};
    std::size_t maxQueued = 100000;
    kqc_callback callback = nullptr;
    void* context = nullptr;
};

// Defaults of every option.
void defaultOptions(kqc_options& options);

// KQC_OK and the settings, or KQC_ERR_INVALID for options that cannot work.
int readOptions(const kqc_options& options, Settings& settings);

// True when the text may go into a field written unchanged: no "&", STX or ETX.
bool safeUnchanged(const char* text);

}  // namespace kq::client
