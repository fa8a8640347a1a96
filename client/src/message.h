// One submitted SMS as the client keeps it until its last outcome: its
// fields, its place in submission order and what its writes were.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kq::client {

using Clock = std::chrono::steady_clock;

struct Message {
    enum class Stage { Queued, InFlight, Accepted };

    std::string id;
    std::string recipient, text, originator, messageType, serviceProvider;
    std::uint64_t order = 0;  // submission order
    Clock::time_point submitted{};

    Stage stage = Stage::Queued;
    int attempts = 0;                // writes so far
    int connection = -1;             // the connection of the last write
    std::int32_t transactionId = 0;  // of the last write
    std::uint64_t writeSeq = 0;      // of the last write, for its time-out
};

}  // namespace kq::client
