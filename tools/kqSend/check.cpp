#include "check.h"

#include "recipient.h"

#include <algorithm>
#include <cstdio>

namespace kq::send {

namespace {

constexpr std::size_t DuplicatesNamed = 3;

// FNV-1a with a final mix. Two different messages share a hash once in
// about 10^13 pairs, far beyond any file kqSend is given.
std::uint64_t hashOf(std::string_view a, std::string_view b = {}) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto add = [&h](std::string_view part) {
        for (const char c : part) {
            h ^= static_cast<unsigned char>(c);
            h *= 0x100000001b3ULL;
        }
    };
    add(a);
    h ^= 0xFF;  // no byte of UTF-8: "ab"+"c" differs from "a"+"bc"
    h *= 0x100000001b3ULL;
    add(b);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

std::string at(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

}  // namespace

std::string checkRow(InputRow& row, const CheckOptions& options, Segments& segments) {
    if (!options.rawRecipients) {
        Recipient recipient = checkRecipient(row.recipient);
        if (recipient.number.empty()) return at(row.line, recipient.problem);
        row.recipient = std::move(recipient.number);
    }
    segments = segmentsOf(row.text);
    if (options.maxSegments > 0 && segments.parts > options.maxSegments)
        return at(row.line, std::to_string(segments.parts) + " segments, --max-segments is " +
                                std::to_string(options.maxSegments));
    return "";
}

int Duplicates::firstOf(int line) const {
    const auto found = std::lower_bound(byLine.begin(), byLine.end(), std::pair<int, int>(line, 0));
    return found != byLine.end() && found->first == line ? found->second : 0;
}

std::vector<int> Duplicates::repeatsOf(int line) const {
    std::vector<int> lines;
    for (auto it = std::lower_bound(byFirst.begin(), byFirst.end(), std::pair<int, int>(line, 0));
         it != byFirst.end() && it->first == line; ++it)
        lines.push_back(it->second);
    return lines;
}

void InputCheck::add(InputRow& row) {
    Segments length;
    const std::string trouble = checkRow(row, options, length);
    if (!trouble.empty()) {
        problem(InputError{row.line, trouble});
        return;
    }
    ++rowCount;
    textCount[index(length.encoding)] += 1;
    segmentCount[index(length.encoding)] += length.parts;
    recipients.push_back(hashOf(row.recipient));
    seen.push_back(Message{hashOf(row.recipient, row.text), row.line, static_cast<unsigned>(length.parts),
                           length.encoding == Encoding::Ucs2 ? 1u : 0u});
}

void InputCheck::problem(const InputError& error) {
    ++problemTotal;
    if (kept.size() < ProblemsKept) kept.push_back(error);
}

void InputCheck::finish(long emptyRows) {
    skippedEmpty = emptyRows;
    std::sort(recipients.begin(), recipients.end());
    distinct = std::unique(recipients.begin(), recipients.end()) - recipients.begin();
    std::vector<std::uint64_t>().swap(recipients);

    std::sort(seen.begin(), seen.end());
    std::size_t first = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        if (seen[i].hash != seen[first].hash) {
            first = i;
            continue;
        }
        repeated.byLine.emplace_back(seen[i].line, seen[first].line);
        if (!options.dedup) continue;
        // Not sent, so not counted with what is.
        const std::size_t encoding = seen[i].ucs2 ? 1 : 0;
        textCount[encoding] -= 1;
        segmentCount[encoding] -= seen[i].parts;
    }
    std::vector<Message>().swap(seen);
    std::sort(repeated.byLine.begin(), repeated.byLine.end());
    repeated.byFirst.reserve(repeated.byLine.size());
    for (const auto& [line, first] : repeated.byLine) repeated.byFirst.emplace_back(first, line);
    std::sort(repeated.byFirst.begin(), repeated.byFirst.end());
}

std::string describeDuplicates(const Duplicates& duplicates) {
    std::string text = std::to_string(duplicates.size()) + (duplicates.size() == 1 ? " duplicate" : " duplicates");
    text += " (";
    for (std::size_t i = 0; i < duplicates.size() && i < DuplicatesNamed; ++i) {
        if (i > 0) text += ", ";
        text += "line " + std::to_string(duplicates.byLine[i].first) + " repeats line " +
                std::to_string(duplicates.byLine[i].second);
    }
    if (duplicates.size() > DuplicatesNamed) text += ", ...";
    text += ")";
    return text;
}

std::string describe(const InputCheck& check) {
    std::string text;
    char line[128];
    const auto row = [&](const char* name, long value, const std::string& note = "") {
        std::snprintf(line, sizeof line, "%-20s %10ld", name, value);
        text += line;
        if (!note.empty()) text += "  " + note;
        text += '\n';
    };
    row("rows", check.rows());
    row("recipients", check.distinctRecipients(), "distinct");
    const Duplicates& duplicates = check.duplicates();
    std::string named;
    for (std::size_t i = 0; i < duplicates.size() && i < DuplicatesNamed; ++i)
        named += (i > 0 ? ", " : "") + std::to_string(duplicates.byLine[i].first) + " repeats " +
                 std::to_string(duplicates.byLine[i].second);
    if (duplicates.size() > DuplicatesNamed) named += ", ...";
    if (!named.empty() && check.messages() < check.rows()) named += ", not sent (--dedup)";
    row("duplicates", static_cast<long>(duplicates.size()), named.empty() ? "" : "lines " + named);
    if (check.emptyRows() > 0) row("empty rows skipped", check.emptyRows());
    row("messages", check.messages(), "to send");
    for (const Encoding encoding : {Encoding::Gsm, Encoding::Ucs2}) {
        const std::string name = std::string(encodingName(encoding)) + " texts";
        row(name.c_str(), check.texts(encoding), std::to_string(check.segments(encoding)) + " segments");
    }
    row("segments", check.segments(), "in total");
    return text;
}

}  // namespace kq::send
