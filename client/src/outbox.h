// The client's message records: what waits to be written, what is in flight,
// what waits for its report, the deadlines of each, and the ids of reports
// already passed on. Used by the loop thread only, but for the counts
// kqc_stats_get reads. Every change of stage keeps the counts, the capacity
// and the store in step, so no caller does it by hand.
#pragma once

#include "id_keys.h"
#include "message.h"
#include "outbox_store.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kq::client {

// Messages not yet accepted, counted from the submit that reserves a place
// until the outbox accepts the message or lets it go: the bound of
// max_queued. Safe from any thread.
class Capacity {
public:
    // `room`: called once, on the releasing thread, when the count is down
    // to half the bound after a reserve found every place taken.
    explicit Capacity(std::size_t limit, std::function<void()> room = {}) : limit(limit), room(std::move(room)) {}

    // False when every place is taken.
    bool reserve() {
        std::size_t now = count.load();
        do {
            if (now >= limit) {
                wantsRoom.store(true);
                // Released meanwhile down to half: nobody else would tell.
                if (count.load() <= limit / 2) tellRoom();
                return false;
            }
        } while (!count.compare_exchange_weak(now, now + 1));
        return true;
    }
    // Places counted whatever the bound: messages an earlier run left.
    void add(std::size_t places = 1) { count += places; }
    void release(std::size_t places = 1) {
        const std::size_t left = count -= places;
        if (left <= limit / 2 && wantsRoom.load(std::memory_order_relaxed)) tellRoom();
    }
    std::size_t used() const { return count.load(); }

private:
    void tellRoom() {
        if (wantsRoom.exchange(false) && room) room();
    }

    const std::size_t limit;
    const std::function<void()> room;
    std::atomic<std::size_t> count{0};
    std::atomic<bool> wantsRoom{false};
};

struct OutboxLimits {
    Clock::duration acceptTimeout;
    Clock::duration ttl;               // until acceptance, then until the report, unless the
                                       // message has its own; how long a spent key is kept
    std::size_t maxRemembered;         // ids with their final outcome remembered at most
};

class Outbox {
public:
    Outbox(OutboxLimits limits, int connections, Capacity& capacity, OutboxStore* store = nullptr);
    // When the message's validity ends, unless it is accepted before.
    Clock::time_point validUntil(const Message& message) const { return message.submitted + validityOf(message); }

    // A deadline that has passed, as takeDue hands it out.
    struct Due {
        // Retry: a deferred message was queued again (its record is left).
        enum class Kind { Expired, AcceptTimeout, ReportWaitOver, ForgetFinal, Retry } kind;
        std::string id;  // "" for ForgetFinal, which has its key
        std::uint64_t writeSeq = 0;
        std::uint64_t key = 0;
    };

    // A message whose place the hand-over has reserved already.
    void add(Message message);
    // A message of an earlier run, in submission order after those before
    // it: queued again, held (`unconfirmed`), or (with `acceptedAt`) waiting
    // for its report.
    // `heldBack`: queued, but not written until releaseHeldBack.
    void restore(Message message, std::optional<Clock::time_point> acceptedAt, bool unconfirmed = false,
                 bool heldBack = false);
    // The held-back messages go to the front of the queue, in their order.
    void releaseHeldBack();
    // What is finished from here on stays in the store (the end of close).
    void detachStore() { store = nullptr; }
    // Called when a message with an idempotency key leaves the outbox.
    void onKeySpent(std::function<void(const std::string& key, Clock::time_point now)> handler) {
        keySpent = std::move(handler);
    }

    // The next message to write, or nullptr; it stays queued until written.
    // One whose write waits for its record (writeRecorded) beyond
    // `recordsCommitted` is passed over for the next few, so that several
    // connections wait for one commit, not one after another.
    Message* nextToWrite(std::uint64_t recordsCommitted = ~std::uint64_t{0});
    // At most once across a crash (after_drop KQC_HOLD with a store): the
    // message's next write is recorded before it is made. True once the
    // store has committed that record (through `committedThrough`); until
    // then it asks for it, once, and the write waits.
    bool writeRecorded(Message& message, std::uint64_t committedThrough);
    void markWritten(Message& message, int connection, std::int32_t transactionId, Clock::time_point now);
    // The messages in flight on `connection`, oldest write first.
    std::vector<Message*> inFlightList(int connection);
    // These go back to the front of the queue of their priority, in the
    // order given.
    void requeue(const std::vector<Message*>& messages);
    // Its write never left whole: back to the front of its queue, the
    // attempt not counted.
    void unwrite(Message& message);
    // The gateway said "try later": queued again at `retryAt`, ahead of the
    // messages of its priority not yet written, and never ahead of a
    // deferred one submitted before it and deferred as often or less.
    void defer(Message& message, Clock::time_point retryAt);
    // Written and never to be written again: it waits for a report or its
    // validity's end.
    void hold(Message& message);
    // Whether the accept time-out of its last write is still to come.
    bool acceptTimeoutPending(Message& message);

    // The messages handed out here and by nextToWrite are the only ones the
    // calls taking a Message& accept.
    Message* find(const std::string& id);
    Message* findInFlight(int connection, std::int32_t transactionId);

    void accept(Message& message, Clock::time_point now);
    // Erases the record (a final outcome or the end of its report wait).
    void finish(const std::string& id);

    // An id with its final outcome (the hand-over marks it) is forgotten at
    // `until`, a ForgetFinal deadline; with a store it is remembered there
    // too (`id` with the outcome it `ended` with, unless it comes from
    // there). Beyond maxRemembered the oldest is forgotten at once: its key
    // is returned.
    std::optional<std::uint64_t> rememberFinal(std::uint64_t key, Clock::time_point until, const std::string* id,
                                               const OutboxStore::Ended* ended = nullptr);
    // An id that reached its final outcome at `now` (its message, if this
    // client knew it): the gateway may still answer its last write for an
    // accept time-out and report on it for a report wait after that, late as
    // the answer may come, so it is remembered for both.
    Clock::time_point finalUntil(const Message* message, Clock::time_point now) const {
        return now + limits.acceptTimeout + (message ? validityOf(*message) : limits.ttl);
    }

    // The oldest message waiting for its report, or nullptr.
    Message* oldestAwaiting();

    std::optional<Clock::time_point> nextDue() const;
    // Removes and returns what is due by `now`, in deadline order. Expired
    // and report-wait records are left for the caller to finish.
    std::vector<Due> takeDue(Clock::time_point now);

    bool hasQueued() const { return queuedCount != 0; }
    std::size_t queued() const { return queuedCount; }
    std::size_t deferred() const { return deferredCount; }
    std::size_t inFlight() const { return inFlightCount; }
    std::size_t unconfirmed() const { return unconfirmedCount; }
    std::size_t inFlightOn(int connection) const { return inFlightBy[static_cast<std::size_t>(connection)]; }
    std::size_t awaitingReport() const { return awaitingCount; }

    // Messages not accepted, in submission order (for the end of close).
    std::vector<Message*> unaccepted();
    // Every record, for clearing at the end.
    std::vector<std::string> ids() const;

private:
    using DueList = std::multimap<Clock::time_point, Due>;
    // A record is its message, so a message handed out by find or
    // nextToWrite leads back to its record without another lookup.
    // ttlDue is in `reportWaits` once the message is accepted, in `due`
    // before.
    struct Record : Message {
        DueList::iterator ttlDue;
        DueList::iterator timeoutDue;
    };
    static Record& recordOf(Message& message) { return static_cast<Record&>(message); }

    void leaveStage(Record& record);
    void enterStage(Record& record, Message::Stage stage);
    void dropDue(DueList::iterator& entry);
    void dropTtl(Record& record);
    Clock::duration validityOf(const Message& message) const {
        return message.validity.count() != 0 ? message.validity : limits.ttl;
    }
    // The queue of the message's priority.
    std::deque<std::string>& readyOf(const Message& message) { return message.high ? readyHigh : ready; }
    // Deferred messages whose back-off is over are queued again, unless one
    // submitted before them, deferred as often or less, still waits.
    void releaseDeferred(Clock::time_point now, std::vector<Due>& taken);
    template <class Waits, class Visit>
    void forEachUnheld(Waits& waits, Visit visit) const;

    OutboxLimits limits;
    Capacity& capacity;
    OutboxStore* store;
    std::unordered_map<std::string, Record> records;
    std::deque<std::string> ready;  // may hold ids whose record moved on
    std::deque<std::string> readyHigh;  // likewise, written first
    std::deque<std::string> heldBack;  // likewise
    // Deferred messages by submission order, each with the end of its
    // back-off; [1] holds the high ones.
    std::map<std::uint64_t, std::pair<Clock::time_point, std::string>> deferredWaits[2];
    // Deferred messages queued again, by submission order: written before
    // the rest of their priority.
    std::map<std::uint64_t, std::string> retries[2];
    std::function<void(const std::string& key, Clock::time_point now)> keySpent;
    DueList due;
    DueList reportWaits;  // of accepted messages, oldest first
    std::deque<std::pair<Clock::time_point, std::uint64_t>> remembered;  // final ids
    std::uint64_t nextWriteSeq = 1;

    // Read by kqc_stats_get from any thread.
    std::atomic<std::size_t> queuedCount{0};
    std::atomic<std::size_t> inFlightCount{0};
    std::atomic<std::size_t> awaitingCount{0};
    std::atomic<std::size_t> unconfirmedCount{0};
    std::atomic<std::size_t> deferredCount{0};
    std::vector<std::size_t> inFlightBy;
};

}  // namespace kq::client
