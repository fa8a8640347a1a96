// The library's diagnostics: one line on the standard error stream, written
// whole and flushed, so lines of different threads never interleave.
#pragma once

#include "stdio_lines.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace kq {

inline void report(std::string_view line) {
    std::string text(line);
    text += '\n';
    platform::detail::writeStandard(stderr, text);
}

// Why the library ends its host process: a connection it can no longer serve.
enum class Fatal {
    SendFailed,         // a send failed or was short
    ConnectionError,    // waiting for the socket failed; detail: the result
    ConnectionLost,     // the gateway closed the connection, or recv failed
    WriteStepFailed,    // an exception in the I/O worker's write step; detail: its text
    SplitPduFailed,     // an exception while cutting PDUs; detail: its text
    SplitStringFailed,  // an exception while cutting fields; detail: its text
};

// Each reason's line (its detail appended) and exit status, in one place.
[[noreturn]] inline void endProcess(Fatal reason, std::string_view detail = {}) {
    struct Ending {
        std::string_view text;
        int status;
    };
    const Ending ending = [reason]() -> Ending {
        switch (reason) {
            case Fatal::SendFailed: return {"send() failed.", -1};
            case Fatal::ConnectionError: return {"Connection error: ", -1};
            case Fatal::ConnectionLost: return {"Connection lost.", 1};
            case Fatal::WriteStepFailed: return {"Exception@receiveThread(Write): ", -1};
            case Fatal::SplitPduFailed: return {"Exception@SplitPdu(): ", -1};
            case Fatal::SplitStringFailed: return {"Exception@SplitString(): ", -1};
        }
        return {"Connection error: ", -1};
    }();
    report(std::string(ending.text) + std::string(detail));
    std::exit(ending.status);
}

}  // namespace kq
