// kqSend's input and results files: CSV with a header row, quoted the usual
// way (fields in double quotes may hold the separator, quotes doubled, line
// ends), CRLF or LF, UTF-8 with an optional byte order mark. The input is
// read as a stream, a row at a time, so a file of any length takes little
// memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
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
    bool high = false;               // priority "high"
    std::optional<std::string> key;  // 1-64 printable ASCII; none: kqSend makes one
};

// An idempotency key's bounds, as kqClient takes them.
constexpr std::size_t MostKeyLength = 64;
// "" when `key` may be a message's key, else why not ("64 characters at most, ...").
std::string keyProblem(std::string_view key);

struct InputError {
    int line = 0;
    std::string message;  // "line 7: 3 fields, the header has 2"
};

struct ReadOptions {
    char delimiter = ',';
    bool ignoreColumns = false;  // columns kqSend does not know are skipped, not refused
};

// Up to `most` bytes into `into`; 0 at the end of the input.
using ByteSource = std::function<std::size_t(char* into, std::size_t most)>;

// Bytes from an open file, which stays the caller's.
ByteSource fileSource(std::FILE* file);

class InputReader {
public:
    explicit InputReader(ByteSource source, ReadOptions options = {});

    enum class Next { Row, Problem, End };
    // The next row, or the next problem with its line. A bad row is skipped
    // and the reading goes on; after a bad header or an unterminated quote
    // only End follows.
    Next next(InputRow& row, InputError& problem);

    // Rows skipped since they hold nothing: blank lines, and a spreadsheet's
    // rows of separators only.
    long emptyRows() const { return skippedEmpty; }
    // Empty header cells at the end of the header, skipped with their column
    // (Excel's "recipient,text,,,"); known once the first row or problem is.
    long emptyColumns() const { return static_cast<long>(fieldsPerRow - named); }

private:
    struct Record {
        int line = 0;
        std::vector<std::string> fields;
    };
    enum class Cut { Record, Problem, End };
    Cut nextRecord(Record& record, InputError& problem);
    bool readHeader(std::vector<InputError>& problems);
    // The byte `ahead` places on, or -1 past the end.
    int peek(std::size_t ahead = 0);
    void skipLine();

    ByteSource source;
    ReadOptions options;
    std::string buffer;
    std::size_t position = 0;
    bool drained = false;
    int line = 1;
    bool headerRead = false;
    bool stopped = false;
    std::vector<int> columnOf;        // per field of the header: its column, or -1 to skip
    std::size_t fieldsPerRow = 0;
    std::size_t named = 0;            // fields of the header up to its last non-empty one
    std::vector<InputError> queued;   // the header's problems, handed out one by one
    Record record;
    long skippedEmpty = 0;
};

// Reads the whole input; the first problem found ends the reading, and
// `rows` is left as it was.
std::optional<InputError> readInput(std::string_view content, std::vector<InputRow>& rows,
                                    ReadOptions options = {});

// A field as it goes into a CSV file: quoted when it holds a comma, a quote
// or a line end.
std::string csvField(std::string_view value);

// Fields joined by commas, ended by a newline.
std::string csvLine(const std::vector<std::string>& fields);

}  // namespace kq::send
