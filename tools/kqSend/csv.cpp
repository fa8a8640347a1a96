/*
 * Reads delimited text from a byte source as a stream and turns it into rows whose columns are
 * named by a header. peek refills the buffer, nextRecord cuts one record from it, readHeader maps
 * the fields to known columns, and next checks the cells of a record and hands over a row or a
 * problem. The first call of next reads the header; its problems come out one per call, and then
 * the input ends. A bad record is reported and reading goes on behind it, except after an
 * unterminated quote. readInput runs the same reader over text in memory, and csvField and csvLine
 * write such text.
 */
#include "csv.h"

#include "protocol.h"

#include <array>
#include <cstdint>

namespace kq::send {

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
// What a spreadsheet offers for a file kqSend reads as it is.
constexpr std::string_view SaveAsUtf8 = "save it as \"CSV UTF-8\"";
// The buffer grows by this much per refill, on top of the bytes not yet taken.
constexpr std::size_t ReadChunk = 64 * 1024;

// The columns kqSend knows; any other is an error unless asked to skip it,
// since a misspelt "orginator" would otherwise be dropped without a word.
enum Column { Recipient, Text, Originator, Type, ServiceProvider, Priority, Key, ColumnCount };
// In the order of Column: readHeader uses the position of a name here as the column's value.
constexpr std::array<std::string_view, ColumnCount> ColumnNames = {
    "recipient", "text", "originator", "type", "service_provider", "priority", "key"};

// Separators a file may use instead of the one asked for.
constexpr std::array<char, 3> LikelySeparators = {',', ';', '\t'};

InputError errorAt(int line, const std::string& what) {
    return InputError{line, "line " + std::to_string(line) + ": " + what};
}

// Changes only ASCII letters, so the bytes of a UTF-8 sequence pass through unchanged whatever the
// locale.
std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A header name as written by hand or by a spreadsheet: " Recipient " is
// "recipient".
std::string columnName(std::string_view written) {
    while (!written.empty() && (written.front() == ' ' || written.front() == '\t')) written.remove_prefix(1);
    while (!written.empty() && (written.back() == ' ' || written.back() == '\t')) written.remove_suffix(1);
    return lowerCase(std::string(written));
}

std::string separatorName(char separator) {
    if (separator == '\t') return "tab";
    return std::string("'") + separator + "'";
}

}  // namespace

std::string keyProblem(std::string_view key) {
    if (key.empty()) return "empty";
    if (key.size() > MostKeyLength)
        return std::to_string(key.size()) + " characters, at most " + std::to_string(MostKeyLength);
    // Bytes from 0x80 up are refused whether char is signed (then they are below ' ') or not (then
    // they are above '~').
    for (const char c : key)
        if (c < ' ' || c > '~') return "only printable ASCII characters";
    return "";
}

// The source only borrows the file: it must stay open as long as the reader is used, and nothing
// here closes it.
ByteSource fileSource(std::FILE* file) {
    return [file](char* into, std::size_t most) { return std::fread(into, 1, most, file); };
}

InputReader::InputReader(ByteSource source, ReadOptions options)
    : source(std::move(source)), options(options) {}

// Gives the byte `ahead` of the position as 0 to 255, or -1 when the input ends before it, and
// takes nothing. A refill moves the buffer's content and sets position to 0, so an index into the
// buffer taken earlier is void after a call.
int InputReader::peek(std::size_t ahead) {
    // A loop, since a source may give fewer bytes than asked for and one refill may not reach
    // `ahead`.
    while (position + ahead >= buffer.size()) {
        if (drained) return -1;
        // The bytes not yet taken stay; the next chunk goes behind them.
        buffer.erase(0, position);
        position = 0;
        const std::size_t kept = buffer.size();
        buffer.resize(kept + ReadChunk);
        const std::size_t got = source(buffer.data() + kept, ReadChunk);
        buffer.resize(kept + got);
        // Only a read of 0 bytes means the end; a short one just leads to another read.
        if (got == 0) drained = true;
    }
    // Through unsigned char, so that byte 0xFF gives 255 and can't be taken for the -1 of the end.
    return static_cast<unsigned char>(buffer[position + ahead]);
}

// Goes by line feeds alone and ignores quotes, so after a bad record reading resumes at the next
// physical line. The line feed is taken and counted.
void InputReader::skipLine() {
    for (int c = peek(); c != -1; c = peek()) {
        ++position;
        if (c == '\n') {
            ++line;
            return;
        }
    }
}

// Cuts the next record off the input. A bad record is skipped up to the end
// of its line.
InputReader::Cut InputReader::nextRecord(Record& into, InputError& problem) {
    // Asked before a record begins, so a line feed at the very end of the input doesn't give one
    // more, empty record.
    if (peek() == -1) return Cut::End;
    // The line the record starts on; quoted line breaks may move `line` on before it ends.
    into.line = line;
    std::size_t count = 0;
    const char separator = options.delimiter;
    // A CR ends a record only before an LF; alone it is part of the field.
    const auto atLineEnd = [&](int c) { return c == '\n' || (c == '\r' && peek(1) == '\n'); };
    for (;;) {
        // Strings left from the previous record are used again. `count` says how many belong to
        // this one, and the resize at the end drops the rest.
        if (count == into.fields.size()) into.fields.emplace_back();
        std::string& field = into.fields[count++];
        field.clear();
        if (peek() == '"') {
            // Kept because an unterminated quote runs to the end of the input, where `line` no
            // longer says where it was opened.
            const int quoteLine = line;
            ++position;
            for (;;) {
                const int c = peek();
                if (c == -1) {
                    problem = errorAt(quoteLine, "unterminated quote");
                    // The quote has swallowed all that was left, so next reports this problem and
                    // then the end.
                    stopped = true;
                    return Cut::Problem;
                }
                ++position;
                if (c == '"') {
                    // Two quotes stand for one: in "a""b" the first is already taken, the second
                    // is skipped here, and one is added to the field, which gives a"b. A single
                    // quote closes the field.
                    if (peek() != '"') break;
                    ++position;
                }
                // A line break inside quotes belongs to the field but still counts, so that later
                // line numbers match the file.
                if (c == '\n') ++line;
                field += static_cast<char>(c);
            }
            const int after = peek();
            // Behind a closing quote only a separator, a line end or the end of the input may
            // come; "a"b is refused.
            if (after != -1 && after != separator && !atLineEnd(after)) {
                problem = errorAt(line, "text after a closing quote");
                skipLine();
                return Cut::Problem;
            }
        } else {
            for (;;) {
                // The common case, taken from the buffer a run at a time.
                std::size_t end = position;
                // The run also stops where the buffer ends. None of the cases below then applies,
                // peek has refilled the buffer, and the loop carries on with the same field.
                while (end < buffer.size()) {
                    const char b = buffer[end];
                    if (b == separator || b == '\n' || b == '"' || b == '\r') break;
                    ++end;
                }
                field.append(buffer, position, end - position);
                // Must come before the peek: a refill throws away what lies before position, and
                // the run would otherwise be read twice.
                position = end;
                const int c = peek();
                if (c == -1 || c == separator || atLineEnd(c)) break;
                if (c == '"') {
                    problem = errorAt(line, "quote inside an unquoted field");
                    skipLine();
                    return Cut::Problem;
                }
                // Reached only for a CR without an LF behind it, which stays in the field as an
                // ordinary character.
                if (c == '\r') {
                    field += '\r';
                    ++position;
                }
            }
        }
        const int c = peek();
        if (c == -1) break;
        // Going round again opens another field, so "a," has two fields, the second one empty.
        if (c == separator) {
            ++position;
            continue;
        }
        // A CR here has an LF behind it, as the checks above let no other through; both are taken
        // as one line end.
        position += c == '\r' ? 2 : 1;
        ++line;
        break;
    }
    into.fields.resize(count);
    return Cut::Record;
}

// Fills columnOf, named and fieldsPerRow for next. Problems with the columns are collected, so
// that one run shows them all; those that make the columns unreadable return at once.
bool InputReader::readHeader(std::vector<InputError>& problems) {
    // A spreadsheet's "Unicode text" is UTF-16: its byte order mark, or
    // (below) the 0 of every other byte of its ASCII, which no UTF-8 header holds.
    if ((peek() == 0xFF && peek(1) == 0xFE) || (peek() == 0xFE && peek(1) == 0xFF)) {
        problems.push_back(errorAt(1, "the file is UTF-16: " + std::string(SaveAsUtf8)));
        return false;
    }
    Record header;
    InputError problem;
    for (;;) {
        const Cut cut = nextRecord(header, problem);
        if (cut == Cut::End) {
            problems.push_back(errorAt(1, "no header row"));
            return false;
        }
        if (cut == Cut::Problem) {
            problems.push_back(problem);
            return false;
        }
        bool blank = true;
        // Rows before the header are passed over when all their fields are empty, which includes
        // one of nothing but separators.
        for (const auto& field : header.fields) blank = blank && field.empty();
        if (!blank) break;
    }
    for (const auto& field : header.fields)
        if (field.find('\0') != std::string::npos) {
            problems.push_back(errorAt(header.line, "the file is UTF-16: " + std::string(SaveAsUtf8)));
            return false;
        }
    // A lone field often means the wrong separator: "recipient;text" read with a comma is one
    // field that holds ';'. Caught here, it leads to advice on --delimiter instead of an unknown
    // column.
    if (header.fields.size() == 1) {
        for (const char other : LikelySeparators) {
            if (other == options.delimiter || header.fields[0].find(other) == std::string::npos) continue;
            problems.push_back(errorAt(header.line, "the header holds " + separatorName(other) + " but no " +
                                                        separatorName(options.delimiter) +
                                                        ": for such a file give --delimiter " +
                                                        (other == '\t' ? "tab" : separatorName(other))));
            return false;
        }
    }
    // Two maps in opposite directions: index, from known column to field, serves only to find
    // repeated and missing columns here; columnOf, from field to known column, stays for next. -1
    // means none in both.
    std::array<int, ColumnCount> index;
    index.fill(-1);
    columnOf.assign(header.fields.size(), -1);
    // A spreadsheet writes empty cells after the last column that once held
    // something ("recipient,text,,,"): those are no columns.
    named = header.fields.size();
    while (named > 0 && columnName(header.fields[named - 1]).empty()) --named;
    for (std::size_t f = 0; f < named; ++f) {
        const std::string name = columnName(header.fields[f]);
        if (name.empty()) {
            if (!options.ignoreColumns)
                problems.push_back(errorAt(header.line, "column " + std::to_string(f + 1) +
                                                            " has no name: name it, or give --ignore-columns "
                                                            "to skip it"));
            // columnOf keeps its -1, by which next passes over the field in every row.
            continue;
        }
        std::size_t column = 0;
        while (column < ColumnCount && ColumnNames[column] != name) ++column;
        if (column == ColumnCount) {
            if (!options.ignoreColumns)
                problems.push_back(errorAt(header.line, "unknown column \"" + header.fields[f] + "\""));
            continue;
        }
        // An error even with --ignore-columns, as nothing tells which of the two fields should
        // count.
        if (index[column] >= 0) {
            problems.push_back(errorAt(header.line, "column \"" + name + "\" twice"));
            continue;
        }
        index[column] = static_cast<int>(f);
        columnOf[f] = static_cast<int>(column);
    }
    for (const Column required : {Recipient, Text})
        if (index[required] < 0)
            problems.push_back(errorAt(header.line, "no \"" + std::string(ColumnNames[required]) + "\" column"));
    // Counts the unnamed cells at the end too: "recipient,text,,," gives named 2 but fieldsPerRow
    // 5, and rows must have 5 fields.
    fieldsPerRow = header.fields.size();
    return problems.empty();
}

// A Problem is not the end: the caller may go on calling until End. `row` is whole only when Row
// is returned; after a Problem it may be partly filled or hold an earlier row.
InputReader::Next InputReader::next(InputRow& row, InputError& problem) {
    if (!headerRead) {
        headerRead = true;
        // Has to happen before the header is read, or the mark would become part of the first
        // column's name and make it unknown.
        if (peek() == 0xEF && peek(1) == 0xBB && peek(2) == 0xBF) position += ByteOrderMark.size();
        if (!readHeader(queued)) stopped = true;
    }
    // Comes before the test of `stopped`, so that every header problem is handed out before End.
    if (!queued.empty()) {
        problem = queued.front();
        queued.erase(queued.begin());
        return Next::Problem;
    }
    for (;;) {
        if (stopped) return Next::End;
        const Cut cut = nextRecord(record, problem);
        if (cut == Cut::End) return Next::End;
        if (cut == Cut::Problem) return Next::Problem;
        bool blank = true;
        for (const auto& field : record.fields) blank = blank && field.empty();
        // Tested before the number of fields, so an empty line in a file of several columns is
        // counted as skipped and not reported.
        if (blank) {
            ++skippedEmpty;
            continue;
        }
        if (record.fields.size() != fieldsPerRow) {
            problem = errorAt(record.line, std::to_string(record.fields.size()) + " fields, the header has " +
                                               std::to_string(fieldsPerRow));
            return Next::Problem;
        }
        // A value there is most often a text's unquoted comma, which moved
        // the rest of the row one column on.
        for (std::size_t f = named; f < fieldsPerRow && !options.ignoreColumns; ++f)
            if (!record.fields[f].empty()) {
                problem = errorAt(record.line, "a value in column " + std::to_string(f + 1) +
                                                   ", which has no header (a text that holds the separator "
                                                   "needs quotes)");
                return Next::Problem;
            }
        // Starts from a fresh row, so optional values of the previous one can't carry over, nor
        // what a caller's move left behind.
        row = InputRow{};
        row.line = record.line;
        for (std::size_t f = 0; f < fieldsPerRow; ++f) {
            const int column = columnOf[f];
            // Skipped columns are not checked at all, so bytes that are not UTF-8 do no harm
            // there.
            if (column < 0) continue;
            std::string& cell = record.fields[f];
            if (!protocol::isUtf8(cell)) {
                problem = errorAt(record.line, "not UTF-8 (Windows-1252 perhaps): " + std::string(SaveAsUtf8));
                return Next::Problem;
            }
            switch (column) {
            case Recipient: row.recipient = std::move(cell); break;
            case Text: row.text = std::move(cell); break;
            // Empty optional cells fall back to the command line.
            case Originator: if (!cell.empty()) row.originator = std::move(cell); break;
            case Type: if (!cell.empty()) row.type = std::move(cell); break;
            case ServiceProvider: if (!cell.empty()) row.serviceProvider = std::move(cell); break;
            case Priority: {
                const std::string priority = lowerCase(cell);
                if (priority != "" && priority != "normal" && priority != "high") {
                    problem = errorAt(record.line, "bad priority \"" + cell + "\": high, normal or empty");
                    return Next::Problem;
                }
                // False for "normal" and for an empty cell alike.
                row.high = priority == "high";
                break;
            }
            case Key:
                // The key stays unset, which InputCheck::add takes as no key; an empty one would
                // make all such rows share it.
                if (cell.empty()) break;
                if (const std::string why = keyProblem(cell); !why.empty()) {
                    problem = errorAt(record.line, "bad key: " + why);
                    return Next::Problem;
                }
                row.key = std::move(cell);
                break;
            }
        }
        // Only the recipient is required here; an empty text goes through to the row.
        if (row.recipient.empty()) {
            problem = errorAt(record.line, "empty recipient");
            return Next::Problem;
        }
        return Next::Row;
    }
}

// All or nothing: `rows` is replaced only when the whole content was read, and the first problem
// returns with it untouched.
std::optional<InputError> readInput(std::string_view content, std::vector<InputRow>& rows, ReadOptions options) {
    std::size_t offset = 0;
    InputReader reader(
        [&](char* into, std::size_t most) {
            // Becomes 0 once offset reaches the end of the content, which peek takes as the end of
            // the input.
            const std::size_t n = std::min(most, content.size() - offset);
            content.copy(into, n, offset);
            offset += n;
            return n;
        },
        options);
    std::vector<InputRow> read;
    InputRow row;
    InputError problem;
    for (;;) {
        const auto next = reader.next(row, problem);
        if (next == InputReader::Next::End) break;
        if (next == InputReader::Next::Problem) return problem;
        read.push_back(std::move(row));
    }
    rows = std::move(read);
    return std::nullopt;
}

// Quotes a value only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b", which nextRecord reads back as a"b. The separator is a comma here,
// whatever delimiter the input used.
std::string csvField(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string csvLine(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        line += csvField(fields[i]);
    }
    line += '\n';
    return line;
}

}  // namespace kq::send
