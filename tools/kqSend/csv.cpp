#include "csv.h"

#include <array>
#include <cstdint>

namespace kq::send {

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// The columns kqSend knows; any other is an error, since a misspelt
// "orginator" would otherwise be dropped without a word.
enum Column { Recipient, Text, Originator, Type, ServiceProvider, ColumnCount };
constexpr std::array<std::string_view, ColumnCount> ColumnNames = {
    "recipient", "text", "originator", "type", "service_provider"};

struct Record {
    int line = 0;
    std::vector<std::string> fields;
};

bool validUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        constexpr std::uint32_t Smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < Smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Cuts the content into records. A record that is one empty field (a blank
// line) is skipped.
std::optional<InputError> readRecords(std::string_view content, std::vector<Record>& records) {
    int line = 1;
    std::size_t i = 0;
    while (i < content.size()) {
        Record record;
        record.line = line;
        std::string field;
        bool recordDone = false;
        while (!recordDone) {
            field.clear();
            if (i < content.size() && content[i] == '"') {
                const int quoteLine = line;
                ++i;
                for (;;) {
                    if (i >= content.size())
                        return InputError{quoteLine, "line " + std::to_string(quoteLine) +
                                                         ": unterminated quote"};
                    const char c = content[i++];
                    if (c == '"') {
                        if (i < content.size() && content[i] == '"') {
                            field += '"';
                            ++i;
                            continue;
                        }
                        break;
                    }
                    if (c == '\n') ++line;
                    field += c;
                }
                if (i < content.size() && content[i] != ',' && content[i] != '\n' &&
                    !(content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n'))
                    return InputError{line, "line " + std::to_string(line) +
                                                ": text after a closing quote"};
            } else {
                while (i < content.size() && content[i] != ',' && content[i] != '\n') {
                    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') break;
                    if (content[i] == '"')
                        return InputError{line, "line " + std::to_string(line) +
                                                    ": quote inside an unquoted field"};
                    field += content[i++];
                }
            }
            record.fields.push_back(field);
            if (i >= content.size()) {
                recordDone = true;
            } else if (content[i] == ',') {
                ++i;
            } else {
                i += content[i] == '\r' ? 2 : 1;
                ++line;
                recordDone = true;
            }
        }
        const bool blank = record.fields.size() == 1 && record.fields[0].empty();
        if (!blank) records.push_back(std::move(record));
    }
    return std::nullopt;
}

InputError errorAt(int line, const std::string& what) {
    return InputError{line, "line " + std::to_string(line) + ": " + what};
}

}  // namespace

std::optional<InputError> readInput(std::string_view content, std::vector<InputRow>& rows) {
    if (content.substr(0, ByteOrderMark.size()) == ByteOrderMark)
        content.remove_prefix(ByteOrderMark.size());
    std::vector<Record> records;
    if (auto error = readRecords(content, records)) return error;
    if (records.empty()) return errorAt(1, "no header row");

    const Record& header = records.front();
    std::array<int, ColumnCount> index;
    index.fill(-1);
    for (std::size_t f = 0; f < header.fields.size(); ++f) {
        const std::string& name = header.fields[f];
        std::size_t column = 0;
        while (column < ColumnCount && ColumnNames[column] != name) ++column;
        if (column == ColumnCount) return errorAt(header.line, "unknown column \"" + name + "\"");
        if (index[column] >= 0) return errorAt(header.line, "column \"" + name + "\" twice");
        index[column] = static_cast<int>(f);
    }
    for (const Column required : {Recipient, Text})
        if (index[required] < 0)
            return errorAt(header.line,
                           "no \"" + std::string(ColumnNames[required]) + "\" column");

    std::vector<InputRow> read;
    read.reserve(records.size() - 1);
    for (std::size_t r = 1; r < records.size(); ++r) {
        const Record& record = records[r];
        if (record.fields.size() != header.fields.size())
            return errorAt(record.line, std::to_string(record.fields.size()) +
                                            " fields, the header has " +
                                            std::to_string(header.fields.size()));
        for (const std::string& field : record.fields)
            if (!validUtf8(field)) return errorAt(record.line, "not UTF-8");
        InputRow row;
        row.line = record.line;
        row.recipient = record.fields[static_cast<std::size_t>(index[Recipient])];
        row.text = record.fields[static_cast<std::size_t>(index[Text])];
        if (row.recipient.empty()) return errorAt(record.line, "empty recipient");
        const auto optional = [&](Column column) -> std::optional<std::string> {
            if (index[column] < 0) return std::nullopt;
            const std::string& cell = record.fields[static_cast<std::size_t>(index[column])];
            if (cell.empty()) return std::nullopt;
            return cell;
        };
        row.originator = optional(Originator);
        row.type = optional(Type);
        row.serviceProvider = optional(ServiceProvider);
        read.push_back(std::move(row));
    }
    rows = std::move(read);
    return std::nullopt;
}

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
