// Line input and output on the standard streams through C stdio, shared by
// both platform files. The library stays free of <iostream>, whose static
// initialiser would run code when the library is loaded.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kq::platform::detail {

// One line of standard input without its line end; false at end of input
// when nothing was read.
inline bool readStandardLine(std::string& line) {
    line.clear();
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return c != EOF || !line.empty();
}

// Writes `text` whole and flushes, so lines from different threads never mix.
inline void writeStandard(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace kq::platform::detail
