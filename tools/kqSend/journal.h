// kqSend's journal: which input a run sent and what became of each of its
// lines, so that running again sends only what did not get through. The
// messages themselves live in kqClient's store beside it (FILE.outbox).
#pragma once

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
};

// The input's identity: a hash of its content, so a renamed or moved file is
// still the same input and an edited one is not.
std::string inputIdentity(std::string_view content);

class Journal {
public:
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens or creates the journal and holds it until destroyed; nullptr
    // with a line in `error` when it cannot be used (in use by another
    // kqSend, another input's, not a journal, unreadable).
    static std::unique_ptr<Journal> open(const std::string& path, const std::string& identity,
                                         std::string& error);

    const std::map<int, LineRecord>& records() const { return loaded; }

    // Kept until flush writes every record given since the last one in one
    // transaction.
    void record(const LineRecord& line);
    bool flush(std::string& error);

private:
    Journal() = default;
    sqlite::Database db;
    std::map<int, LineRecord> loaded;
    std::vector<LineRecord> pending;
};

}  // namespace kq::send
