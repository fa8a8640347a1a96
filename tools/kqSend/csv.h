// kqSend's input and results files: CSV with a header row, quoted the usual
// way (fields in double quotes may hold commas, quotes doubled, line ends),
// CRLF or LF, UTF-8 with an optional byte order mark.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::send {

// One SMS of the input. Empty optional cells fall back to the command line.
struct InputRow {
    int line = 0;  // the line the row starts on; the header is line 1
    std::string recipient;
    std::string text;
    std::optional<std::string> originator;
    std::optional<std::string> type;
    std::optional<std::string> serviceProvider;
};

struct InputError {
    int line = 0;
    std::string message;  // "line 7: 3 fields, the header has 2"
};

// Reads the whole input; the first error found ends the reading, so a bad
// file sends nothing.
std::optional<InputError> readInput(std::string_view content, std::vector<InputRow>& rows);

// A field as it goes into a CSV file: quoted when it holds a comma, a quote
// or a line end.
std::string csvField(std::string_view value);

// Fields joined by commas, ended by a newline.
std::string csvLine(const std::vector<std::string>& fields);

}  // namespace kq::send
