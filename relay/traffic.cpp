#include "traffic.h"

namespace kq::relay {

namespace {

std::int64_t bucketOf(std::int64_t ms) {
    // Floor division: a time before 1970 (a broken clock) still lands in order.
    return ms >= 0 ? ms / Traffic::BucketMs : -((-ms + Traffic::BucketMs - 1) / Traffic::BucketMs);
}

std::size_t slotOf(std::int64_t bucket) {
    const auto size = static_cast<std::int64_t>(Traffic::Buckets);
    return static_cast<std::size_t>(((bucket % size) + size) % size);
}

}  // namespace

void Traffic::count(const RelayEvent& event) {
    if (event.kind != RelayEvent::Kind::Outcome) return;
    const bool accepted = event.status == "accepted", delivered = event.status == "delivered";
    std::lock_guard<std::mutex> guard(lock);
    Ring& ring = rings[event.account];
    if (event.final) ++ring.outcomes[event.status];
    if (!accepted && !delivered) return;
    const std::int64_t bucket = bucketOf(event.atMs);
    Slot& slot = ring.slots[slotOf(bucket)];
    // A slot holding a newer bucket keeps it: an event that arrives late
    // (or a clock set back) must not wipe what came after it.
    if (slot.bucket > bucket) return;
    if (slot.bucket < bucket) slot = Slot{bucket, 0, 0};
    ++(accepted ? slot.accepted : slot.delivered);
}

Traffic::Series Traffic::series(const std::string& account, std::int64_t nowMs) const {
    Series series;
    const std::int64_t newest = bucketOf(nowMs);
    series.untilMs = (newest + 1) * BucketMs;
    std::lock_guard<std::mutex> guard(lock);
    const auto found = rings.find(account);
    if (found == rings.end()) return series;
    for (std::size_t i = 0; i < Buckets; ++i) {
        const std::int64_t bucket = newest - static_cast<std::int64_t>(Buckets - 1 - i);
        const Slot& slot = found->second.slots[slotOf(bucket)];
        if (slot.bucket != bucket) continue;  // nothing then, or a bucket from an earlier lap
        series.accepted[i] = slot.accepted;
        series.delivered[i] = slot.delivered;
    }
    return series;
}

std::map<std::string, std::uint64_t> Traffic::outcomes(const std::string& account) const {
    std::lock_guard<std::mutex> guard(lock);
    const auto found = rings.find(account);
    return found == rings.end() ? std::map<std::string, std::uint64_t>{} : found->second.outcomes;
}

}  // namespace kq::relay
