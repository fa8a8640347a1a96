// The client's message records: what waits to be written, what is in flight,
// what waits for its report, the deadlines of each, and the ids of reports
// already passed on. Used by the loop thread only.
//
// A durable store plugs in through OutboxStore: each change of a record
// reaches it at the point where the record changes, so the loop itself never
// needs to know whether messages live in memory or in a file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// Where a durable store hears of every change; the in-memory outbox has none.
// insert runs on the submitting thread and returns once the batch is
// committed (false: none of it is); the others run on the loop thread and
// must not wait for the disk.
class OutboxStore {
public:
    virtual ~OutboxStore() = default;
    virtual bool insert(const std::vector<Message>& batch) = 0;
    virtual void accepted(const Message& message) = 0;
    virtual void finished(const Message& message) = 0;
    // At close, for each message left: it stays for the next open.
    virtual void kept(const Message&) {}
};

struct OutboxLimits {
    Clock::duration acceptTimeout;
    Clock::duration ttl;               // until acceptance, then until the report
    Clock::duration duplicateMemory;   // how long a reported id is remembered
};

class Outbox {
public:
    Outbox(OutboxLimits limits, int connections, OutboxStore* store = nullptr);

    // A deadline that has passed, as takeDue hands it out.
    struct Due {
        enum class Kind { Expired, AcceptTimeout, ReportWaitOver, ForgetReported } kind;
        std::string id;
        std::uint64_t writeSeq = 0;
    };

    void add(Message message);
    // A message of an earlier run, in submission order after those before
    // it: queued again, or (with `acceptedAt`) waiting for its report.
    void restore(Message message, std::optional<Clock::time_point> acceptedAt);
    // What is finished from here on stays in the store (the end of close).
    void detachStore() { store = nullptr; }

    // The next message to write, or nullptr; it stays queued until written.
    Message* nextToWrite();
    void markWritten(Message& message, int connection, std::int32_t transactionId, Clock::time_point now);
    // Every message in flight on `connection` goes back to the front of the
    // queue, oldest write first. Returns how many did.
    std::size_t requeue(int connection);

    // The messages handed out here and by nextToWrite are the only ones the
    // calls taking a Message& accept.
    Message* find(const std::string& id);
    Message* findInFlight(int connection, std::int32_t transactionId);

    void accept(Message& message, Clock::time_point now);
    // Erases the record (a final outcome or the end of its report wait).
    void finish(const std::string& id);

    // Reported ids, remembered for duplicateMemory; false when already known.
    bool rememberReport(const std::string& id, Clock::time_point now);

    std::optional<Clock::time_point> nextDue() const;
    // Removes and returns what is due by `now`, in deadline order. Expired
    // and report-wait records are left for the caller to finish.
    std::vector<Due> takeDue(Clock::time_point now);

    bool hasQueued() const { return queuedCount != 0; }
    std::size_t inFlight() const { return inFlightCount; }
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
    struct Record : Message {
        DueList::iterator ttlDue;
        DueList::iterator timeoutDue;
    };
    static Record& recordOf(Message& message) { return static_cast<Record&>(message); }

    void leaveStage(Record& record);
    void enterStage(Record& record, Message::Stage stage);
    void dropDue(DueList::iterator& due);

    OutboxLimits limits;
    OutboxStore* store;
    std::unordered_map<std::string, Record> records;
    std::deque<std::string> ready;  // may hold ids whose record moved on
    DueList due;
    std::deque<std::pair<Clock::time_point, std::string>> reportedOrder;
    std::unordered_set<std::string> reportedIds;
    std::uint64_t nextWriteSeq = 1;

    // Read by kqc_stats_get from any thread.
    std::atomic<std::size_t> queuedCount{0};
    std::atomic<std::size_t> inFlightCount{0};
    std::atomic<std::size_t> awaitingCount{0};
    std::vector<std::size_t> inFlightBy;
};

}  // namespace kq::client
