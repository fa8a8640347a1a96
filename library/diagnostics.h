// The library's diagnostics: one line on the standard error stream, written
// whole and flushed, so lines of different threads never interleave.
#pragma once

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace kq {

inline void report(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
}

// Ends the host process: the library's answer to a connection it can no
// longer serve.
[[noreturn]] inline void endProcess(std::string_view line, int status) {
    report(line);
    std::exit(status);
}

}  // namespace kq
