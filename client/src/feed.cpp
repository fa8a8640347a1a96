#include "feed.h"

#include <algorithm>
#include <utility>

namespace kq::client {
namespace {

// A hand-over buffer larger than this is given back once emptied.
constexpr std::size_t MaxKeptHandoff = 4096;
// Messages moved into the outbox take a microsecond or more each under the
// client's lock, and a large outbox costs more to grow: a batch of a hundred
// thousand taken whole would hold every connection of the client for a
// tenth of a second. What is handed over waits whole, at no cost per
// message, while the outbox holds enough for every connection's next few
// slots, and goes in as the connections need it: whole when no more than
// MaxWholeTake, else HandoffChunk at a time. A waiting message whose
// validity ends goes in then, to expire.
constexpr std::size_t MaxWholeTake = 1024;
constexpr std::size_t HandoffChunk = 64;

}  // namespace

Feed::Feed(Shard& home, Serial& serial, Handoff& handoff, Outbox& outbox, int connections, std::function<void()> fed,
           std::function<void()> offer)
    : home(home),
      serial(serial),
      handoff(handoff),
      outbox(outbox),
      connections(static_cast<std::size_t>(connections)),
      fed(std::move(fed)),
      offer(std::move(offer)),
      takeTimer(home.context()) {}

void Feed::take(bool last) {
    handoff.take(incoming, incomingHigh, last);
    // High priority goes into the outbox at once, ahead of every normal
    // message, so it never waits behind those not yet there.
    for (Message& message : incomingHigh) outbox.add(std::move(message));
    incomingHigh.clear();
    if (incomingHigh.capacity() > MaxKeptHandoff) std::vector<Message>().swap(incomingHigh);
    const bool parked = !incoming.empty();
    if (parked) {
        Clock::time_point firstEnd = Clock::time_point::max();
        for (const Message& message : incoming) firstEnd = std::min(firstEnd, outbox.validUntil(message));
        taken.push_back({std::move(incoming), firstEnd});
        incoming.clear();
    }
    // Enough queued for every connection's next few slots: the rest waits.
    const std::size_t waiting = takenCount();
    std::size_t count = waiting;
    if (!last && outbox.queued() >= fedAhead()) count = 0;
    else if (!last && waiting > MaxWholeTake) count = HandoffChunk;
    feedOutbox(count);
    fed();
    if (taken.empty()) return;
    if (outbox.queued() < fedAhead()) scheduleTake();
    if (parked || !takeArmedFor) watchTaken();
}

std::size_t Feed::takenCount() const {
    std::size_t count = 0;
    for (const Parked& batch : taken) count += batch.messages.size();
    return count - takenAt;
}

void Feed::feedOutbox(std::size_t count) {
    while (count != 0 && !taken.empty()) {
        std::vector<Message>& batch = taken.front().messages;
        const std::size_t end = std::min(batch.size(), takenAt + count);
        count -= end - takenAt;
        for (; takenAt < end; ++takenAt) outbox.add(std::move(batch[takenAt]));
        if (takenAt != batch.size()) break;
        // Its buffer, if not too large, takes the next hand-over.
        std::vector<Message> spent = std::move(batch);
        taken.pop_front();
        takenAt = 0;
        if (incoming.capacity() == 0 && spent.capacity() <= MaxKeptHandoff) {
            spent.clear();
            incoming.swap(spent);
        }
    }
}

void Feed::scheduleTake() {
    // The connections' handlers run between two chunks.
    if (takePosted) return;
    takePosted = true;
    asio::post(home.context(), serial.wrap([this] {
                   takePosted = false;
                   take();
                   offer();
               }));
}

void Feed::watchTaken() {
    // Whatever waits is taken in when the validity of one of its messages
    // ends, so that it expires then even while no connection writes.
    Clock::time_point firstEnd = Clock::time_point::max();
    for (const Parked& batch : taken) firstEnd = std::min(firstEnd, batch.firstEnd);
    if (firstEnd == Clock::time_point::max() || (takeArmedFor && *takeArmedFor <= firstEnd)) return;
    takeArmedFor = firstEnd;
    takeTimer.expires_at(firstEnd);
    takeTimer.async_wait(serial.wrap([this](const asio::error_code& error) {
        if (error) return;
        takeArmedFor.reset();
        // Every batch up to the last with a message past its validity, in
        // order: their expiry is the outbox's.
        const auto now = Clock::now();
        std::size_t count = 0, due = 0;
        for (const Parked& batch : taken) {
            count += batch.messages.size();
            if (batch.firstEnd <= now) due = count;
        }
        if (due != 0) feedOutbox(due - takenAt);
        take();
        offer();
    }));
}

}  // namespace kq::client
