// The check of a whole input before anything is sent: every row's
// recipient and length, the duplicates, and what the file adds up to. It
// keeps a few bytes per row, never the rows themselves.
#pragma once

#include "csv.h"
#include "recipient.h"
#include "segments.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kq::send {

struct CheckOptions {
    bool rawRecipients = false;  // sent as written, unchecked
    int maxSegments = 0;         // 0: any length
    bool dedup = false;          // a duplicate is not sent
};

// What the check of one row found besides its problems.
struct RowCheck {
    sms::Segments segments;
    std::string canonical;  // the recipient for comparing (see sms::Recipient)
    bool trunkZeroDropped = false;
};

// Checks one row and makes its recipient the one that goes to the gateway;
// the problem ("" when none) reads like "line 4: bad recipient ...".
std::string checkRow(InputRow& row, const CheckOptions& options, RowCheck& found);

// Lines that repeat an earlier line's recipient and text, each with the
// line it repeats; both lists in order of their first member.
struct Duplicates {
    std::vector<std::pair<int, int>> byLine;   // (line, the earlier line)
    std::vector<std::pair<int, int>> byFirst;  // (the earlier line, line)

    std::size_t size() const { return byLine.size(); }
    // The line `line` repeats, or 0.
    int firstOf(int line) const;
    // The lines that repeat `line`.
    std::vector<int> repeatsOf(int line) const;
};

class InputCheck {
public:
    static constexpr std::size_t ProblemsKept = 20;

    explicit InputCheck(CheckOptions options) : options(options) {}

    void add(InputRow& row);
    void problem(const InputError& error);
    // Counts the duplicates; call once, after the last row.
    // `emptyColumns`: the empty header cells at its end, which the reader
    // skipped.
    void finish(long emptyRows, long emptyColumns = 0);

    long rows() const { return rowCount; }
    // The rows to send: all of them but those that follow another (below).
    long messages() const { return rowCount - static_cast<long>(following.size()); }
    long distinctRecipients() const { return distinct; }
    // Lines that repeat an earlier line's recipient and text.
    const Duplicates& duplicates() const { return repeated; }
    // Lines whose key an earlier line has.
    const Duplicates& sameKey() const { return keyed; }
    // The lines that are not sent, each with the line whose message is theirs
    // (itself sent): those with an earlier line's key, and the duplicates
    // with --dedup.
    const Duplicates& followers() const { return following; }
    // Of the messages to send.
    long texts(sms::Encoding encoding) const { return textCount[index(encoding)]; }
    long segments(sms::Encoding encoding) const { return segmentCount[index(encoding)]; }
    long segments() const { return segmentCount[0] + segmentCount[1]; }
    long emptyRows() const { return skippedEmpty; }
    long emptyColumns() const { return skippedColumns; }
    // Rows whose recipient had its "(0)" after the country code removed,
    // and the first few of their lines.
    long trunkZerosDropped() const { return trunkZeroCount; }
    const std::vector<int>& trunkZeroLines() const { return trunkZeroFirst; }
    // The first ProblemsKept problems, and how many there were.
    const std::vector<InputError>& problems() const { return kept; }
    long problemCount() const { return problemTotal; }

private:
    static std::size_t index(sms::Encoding encoding) { return encoding == sms::Encoding::Gsm ? 0 : 1; }

    CheckOptions options;
    long rowCount = 0, distinct = 0, skippedEmpty = 0, skippedColumns = 0, problemTotal = 0;
    long trunkZeroCount = 0;
    std::vector<int> trunkZeroFirst;
    std::array<long, 2> textCount{}, segmentCount{};
    std::vector<InputError> kept;
    std::vector<std::uint64_t> recipients;                // hashes, until finish
    struct Message {
        std::uint64_t hash;  // of recipient and text
        int line;
        unsigned parts : 31;  // 16 bytes in all: a million rows take 16 MB
        unsigned ucs2 : 1;
        bool operator<(const Message& other) const {
            return hash != other.hash ? hash < other.hash : line < other.line;
        }
    };
    std::vector<Message> seen;
    std::vector<std::pair<std::uint64_t, int>> keys;  // (hash of the key, line), until finish
    Duplicates repeated, keyed, following;
};

// What a check found, as --dry-run prints it.
std::string describe(const InputCheck& check);

// "2 numbers had their (0) removed (lines 2, 5)".
std::string describeTrunkZeros(const InputCheck& check);

// "3 duplicates (line 5 repeats line 2, ...)": the duplicates in one line.
std::string describeDuplicates(const Duplicates& duplicates);

// "2 lines with an earlier line's key (line 5 has line 2's, ...)".
std::string describeSameKey(const Duplicates& sameKey);

}  // namespace kq::send
