#include "log.h"

#include <cstdio>
#include <mutex>

namespace kq::relay {

void logLine(LogLevel level, const std::string& text) {
    static std::mutex lock;
    const char* word = level == LogLevel::Error ? "error" : level == LogLevel::Warning ? "warning" : "info";
    std::string line = std::string(word) + ": ";
    // A line break inside would split one event into two lines of the journal.
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    std::lock_guard<std::mutex> guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace kq::relay
