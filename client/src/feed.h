// The feeding of the outbox from the hand-over: what submits handed over is
// taken, high priority into the outbox at once, normal messages kept whole
// and moved in as the connections need them, and taken in when the first
// validity among them ends, so that they expire then.
//
// Guarded by the client's lock (Serial). Takes run on the client's home
// shard, from its handlers and the feed's own; a connection's thread, under
// the lock, only tells of a write, which posts the next chunk there.
#pragma once

#include "asio.h"
#include "handoff.h"
#include "loop.h"
#include "message.h"
#include "outbox.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace kq::client {

class Feed {
public:
    // `home`: where the feed's own handlers and timer run; `connections`:
    // how many the outbox serves. `fed`: after each take, once what went in
    // is in the outbox. `offer`: after a take of the feed's own, so that the
    // queue is offered.
    Feed(Shard& home, Serial& serial, Handoff& handoff, Outbox& outbox, int connections, std::function<void()> fed,
         std::function<void()> offer);

    // Moves what was handed over into the outbox as the connections need
    // it, a chunk at a time, the rest from handlers of its own; with `last`,
    // all of it at once.
    void take(bool last = false);
    // An SMS left the queue: the next chunk comes if the queue runs short.
    void written() {
        if (!taken.empty() && outbox.queued() < fedAhead()) scheduleTake();
    }
    // The end of close: no timer takes any more.
    void stop() { takeTimer.cancel(); }

private:
    // The next chunk of the hand-over, from a handler of its own.
    void scheduleTake();
    // Takes what waits in when the first validity among it ends.
    void watchTaken();
    // Normal messages handed over and not yet in the outbox.
    std::size_t takenCount() const;
    // Moves up to `count` of them into the outbox, in order.
    void feedOutbox(std::size_t count);
    // What the outbox holds queued before the hand-over waits.
    std::size_t fedAhead() const { return 4 * connections + 256; }

    Shard& home;
    Serial& serial;
    Handoff& handoff;
    Outbox& outbox;
    const std::size_t connections;
    const std::function<void()> fed;
    const std::function<void()> offer;
    // The loop's side of the hand-over, its capacity kept: normal messages
    // go into the outbox as the connections need them, high ones at once.
    std::vector<Message> incoming;
    std::vector<Message> incomingHigh;
    // Normal messages handed over and not yet in the outbox, in order: each
    // hand-over kept whole, so that taking even a large one costs the
    // client's lock nothing per message.
    struct Parked {
        std::vector<Message> messages;
        Clock::time_point firstEnd;  // the soonest a message of it expires
    };
    std::deque<Parked> taken;
    std::size_t takenAt = 0;  // the first of taken.front() not yet in the outbox
    bool takePosted = false;  // a handler takes the next chunk
    // The end of the first validity among what waits, while takeTimer waits for it.
    std::optional<Clock::time_point> takeArmedFor;
    asio::steady_timer takeTimer;  // what waits, when a validity in it ends
};

}  // namespace kq::client
