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

// Ends the host process: the library's answer to a connection it can no
// longer serve.
[[noreturn]] inline void endProcess(std::string_view line, int status) {
    report(line);
    std::exit(status);
}

}  // namespace kq
