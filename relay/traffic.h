// What each account's messages did lately, for the status page: the
// gateway's acceptances and the deliveries of the last 15 minutes in 10 s
// buckets, and the final outcomes since the start. Fed by the event stream.
#pragma once

#include "events.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kq::relay {

class Traffic {
public:
    static constexpr std::int64_t BucketMs = 10000;
    static constexpr std::size_t Buckets = 90;

    struct Series {
        std::int64_t untilMs = 0;  // the end of the newest bucket
        std::array<std::uint64_t, Buckets> accepted{}, delivered{};  // oldest first
    };

    // Subscribed to the event stream; takes one short lock.
    void count(const RelayEvent& event);
    // The 90 buckets up to the one that holds `nowMs`.
    Series series(const std::string& account, std::int64_t nowMs) const;
    // Final outcomes by status word, for the statuses reached so far.
    std::map<std::string, std::uint64_t> outcomes(const std::string& account) const;

private:
    struct Slot {
        std::int64_t bucket = -1;  // which 10 s this slot counts now
        std::uint64_t accepted = 0, delivered = 0;
    };
    struct Ring {
        std::array<Slot, Buckets> slots;
        std::map<std::string, std::uint64_t> outcomes;
    };
    mutable std::mutex lock;
    std::map<std::string, Ring> rings;
};

}  // namespace kq::relay
