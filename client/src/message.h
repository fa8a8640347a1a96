// One submitted SMS as the client keeps it until its last outcome: its
// fields, its place in submission order and what its writes were.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kq::client {

using Clock = std::chrono::steady_clock;

// What is written for a message. An accepted message lets it go: its
// report needs only the id.
struct Content {
    std::string recipient, text, originator, messageType, serviceProvider;
};

struct Message {
    // Unconfirmed: written, unanswered when its connection dropped, and
    // never written again (after_drop KQC_HOLD).
    // Deferred: the gateway said "try later"; queued again once its
    // back-off ends.
    enum class Stage { Queued, InFlight, Deferred, Unconfirmed, Accepted };

    std::string id;
    std::unique_ptr<Content> content = std::make_unique<Content>();
    std::uint64_t order = 0;  // submission order
    Clock::time_point submitted{};
    bool high = false;            // KQC_PRIORITY_HIGH
    Clock::duration validity{};   // until acceptance, then until the report
    std::string key;              // its idempotency key, or ""

    Stage stage = Stage::Queued;
    int attempts = 0;                // writes so far
    int drops = 0;                   // connections lost while the gateway may have been reading it
    int deferrals = 0;               // "try later" answers, for its back-off
    bool validityOver = false;       // in flight when its validity ended: not written again
    int connection = -1;             // the connection of the last write
    std::int32_t transactionId = 0;  // of the last write
    std::uint64_t writeSeq = 0;      // of the last write, for its time-out
    Clock::time_point writtenAt{};   // of the last write
    // after_drop KQC_HOLD with a store: the write the file records ahead of
    // it (attempts + 1 when asked for) and the ticket of that record.
    int recordedWrite = 0;
    std::uint64_t recordTicket = 0;
};

}  // namespace kq::client
