// kqSend's journal: which input a run sent and what became of each of its
// lines, so that running again sends only what did not get through. The
// messages themselves live in kqClient's store beside it (FILE.outbox).
#pragma once

#include "recipient.h"
#include "sqlite.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kq::send {

// What the journal keeps of one input line.
struct LineRecord {
    int line = 0;
    std::string messageId;
    std::string outcome;  // as in the results file; "" while none is known
    std::string statusCode;
    std::string statusMessage;
    int attempts = 0;
    std::int64_t submittedAtMs = 0;
    std::int64_t finishedAtMs = 0;
    std::string key;  // the idempotency key its message was submitted with; "" before that
    // What the line held, so that an edited input's unchanged lines are
    // known again: its recipient as sent and textDigest() of its text. ""
    // in a record of an earlier kqSend.
    std::string recipient;
    std::string textDigest;
};

// An outcome a later run keeps: the line is never sent again.
bool isSettled(std::string_view outcome);

// What carrying the records of an earlier input over to an edited one did.
struct CarriedOver {
    long earlierSettled = 0;  // settled records of the earlier input
    long lines = 0;           // lines of the edited input that are sent or listed
    long carried = 0;         // ... of them with a record of an unchanged line
    long carriedSettled = 0;  // ... of them settled: not sent again
};

// The input's identity: a hash of its content, so a renamed or moved file is
// still the same input and an edited one is not.
std::string inputIdentity(std::string_view content);

// A digest of a line's text, as the journal keeps it.
std::string textDigest(std::string_view text);

// The same identity, taken a piece at a time as the input is read.
class IdentityHash {
public:
    void add(std::string_view piece);
    std::string value() const;

private:
    std::uint64_t hash[2] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
    std::size_t size = 0;
};

class Journal {
public:
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens or creates the journal and holds it until destroyed; nullptr
    // with a line in `error` when it cannot be used (in use by another
    // kqSend, another input's, not a journal, unreadable). Its records are
    // read through once, so a damaged one is found here. With `takeEdited`
    // a journal of another input is opened too, as edited(): its records
    // must then be carried over before anything else.
    static std::unique_ptr<Journal> open(const std::string& path, const std::string& identity,
                                         bool takeEdited, std::string& error);

    // Kept for another input than the one it was opened for.
    bool edited() const { return !earlierIdentity.empty(); }

    // Carries the records of the earlier input over to the edited one whose
    // lines are given in between, in line order: the nth line with a
    // recipient and text gets the record of the earlier input's nth line
    // with them, wherever it moved; the records of lines changed or gone
    // are dropped. One transaction with the new identity, so a failure or a
    // refusal (nothing unchanged, or settled records that keep no content)
    // leaves the journal as it was.
    // Recipients are compared as phones (checked as `recipientsAsWritten`
    // says), so a number written another way is unchanged.
    bool beginCarryOver(bool recipientsAsWritten, std::string& error);
    bool carryLine(int line, std::string_view recipient, std::string_view textDigest, std::string& error);
    bool finishCarryOver(const std::string& identity, CarriedOver& carried, std::string& error);

    // Up to `most` records of the lines after `line`, in line order: the
    // records are read a part at a time, never all held.
    bool recordsAfter(int line, std::size_t most, std::vector<LineRecord>& into, std::string& error);

    // Kept until flush writes every record given since the last one in one
    // transaction.
    void record(const LineRecord& line);
    std::size_t pendingCount() const { return pending.size(); }
    bool flush(std::string& error);
    // The records of lines about to be handed to kqClient, committed before
    // they are (with what flush would write), so that no message kqClient's
    // store holds or held lacks its line's key here, whatever a kill leaves.
    bool writeAhead(const std::vector<LineRecord>& lines, std::string& error);
    // For the tests of a lagging journal: while held, flush writes nothing
    // and writeAhead only its own records.
    void holdBack(bool held) { holding = held; }

private:
    Journal() = default;
    bool failCarryOver(const std::string& why, std::string& error);
    bool commit(const std::vector<LineRecord>& ahead, std::string& error);
    sqlite::Database db;
    std::string path;
    std::string earlierIdentity;  // edited(): the identity it was kept for
    std::unique_ptr<sqlite::Statement> carryInsert;
    sms::Rules matchRules = sms::Rules::Normalise;  // for the recipient_match of a carry-over
    std::vector<LineRecord> pending;
    bool holding = false;
};

// The journal's records read in line order alongside the input.
class JournalReader {
public:
    explicit JournalReader(Journal& journal) : journal(journal) {}

    // The next record; false at the end or on an error.
    bool next(LineRecord& record);
    // The record of `line`, or nullptr; lines are asked for in rising order.
    const LineRecord* find(int line);
    // Why the reading stopped early; "" when it did not.
    const std::string& error() const { return failure; }

private:
    bool fill();
    Journal& journal;
    std::vector<LineRecord> part;
    std::size_t at = 0;
    int last = 0;  // the last line fetched
    bool ended = false;
    std::string failure;
};

}  // namespace kq::send
