// The durable outbox: a SQLite file in WAL mode that holds every message not
// yet final, so that a crashed process sends them again on its next open.
// One store thread does every write; writes that arrive while it commits go
// into the next commit, so concurrent submits share one sync.
#pragma once

#include "outbox_store.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kq::client {

// One message as the store keeps it. `seq` is its place in submission order
// and its key in the file: rows append at the end of the tree instead of
// landing at random places, as they would if keyed by message id.
struct StoredMessage {
    std::int64_t seq = 0;
    std::string messageId;
    std::string recipient;
    std::string text;
    std::string originator;
    std::string messageType;
    std::string serviceProvider;
    int attempts = 0;                // writes known from earlier runs
    std::int64_t submittedAtMs = 0;  // wall clock, ms since the epoch
    std::int64_t acceptedAtMs = 0;   // 0 while not accepted
};

struct StoreOptions {
    bool synchronousFull = true;  // false: NORMAL, survives a process crash, not power loss
    // A commit happens when this many writes wait, or when the oldest write
    // that nobody waits for is this old.
    std::size_t maxBatch = 512;
    int lingerMs = 5;
};

struct StoreStats {
    std::uint64_t commits = 0;
    std::uint64_t statements = 0;
};

// The SQLite file behind the outbox. The outbox writes through the
// OutboxStore side; the rows and commits below are its file's own, which the
// store's tests drive directly.
class SqliteStore final : public OutboxStore {
public:
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // Opens or creates the store at `path`. On failure returns nullptr and a
    // line naming the file in `error`; a file that is not ours, newer, damaged
    // or held by another client is left as it was.
    static std::unique_ptr<SqliteStore> open(const std::string& path, const StoreOptions& options,
                                             std::string& error);

    // ---- OutboxStore -----------------------------------------------------------
    // Nothing is written for a send: after a crash every message not
    // accepted counts as possibly written.
    bool insert(const std::vector<Message>& batch) override;
    void accepted(const Message& message) override;
    void finished(const Message& message) override;
    void kept(const Message& message) override;
    void written(const Message& message) override;
    void held(const Message& message) override;
    void finalOutcome(const std::string& id, Clock::time_point until) override;
    std::uint64_t lastTicket() const override { return tickets; }
    void onCommit(CommitHandler handler) override;
    std::vector<Final> recoveredFinals() const override { return {}; }
    std::vector<Recovered> recoveredMessages() const override;
    std::uint64_t nextOrder() const override { return static_cast<std::uint64_t>(nextSeq()); }

    // ---- The file's rows ---------------------------------------------------------

    // The messages of earlier runs, in submission order. Rows that were not
    // accepted count as possibly written by the run that ended: their
    // attempts already include that write unless the run closed cleanly.
    const std::vector<StoredMessage>& recovered() const { return recoveredRows; }
    // The seq the next new message takes.
    std::int64_t nextSeq() const { return firstFreeSeq; }

    void onFailure(FailureHandler handler) override;

    // Inserts the rows in one transaction and returns once it is committed:
    // false (with the reason in `error`) when nothing of it was stored.
    bool insert(const std::vector<StoredMessage>& rows, std::string& error);

    // Writes nobody waits for; they go with the next commit.
    void markAccepted(std::int64_t seq, std::int64_t acceptedAtMs);
    void setAttempts(std::int64_t seq, int attempts);
    void remove(std::int64_t seq);

    // Commits what is pending, marks the store as closed cleanly and stops
    // the store thread. Idempotent; the destructor calls it.
    void close() override;

    StoreStats stats() const;

private:
    struct Write {
        enum class Kind { Insert, Accept, Attempts, Remove } kind;
        std::int64_t seq = 0;
        std::int64_t value = 0;
        const std::vector<StoredMessage>* rows = nullptr;  // Insert: owned by the waiter
        struct Waiter* waiter = nullptr;
    };

    explicit SqliteStore(const StoreOptions& options);
    bool prepare(bool fresh, std::string& error);
    bool load(std::string& error);
    void run();
    // Applies one batch in one transaction; false when it was rolled back.
    bool commit(std::deque<Write>& batch, std::string& error);
    bool apply(const Write& write);
    void push(Write write);

    StoreOptions options;
    std::vector<StoredMessage> recoveredRows;
    std::int64_t firstFreeSeq = 1;

    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<Write> pending;
    std::size_t waitedInserts = 0;
    bool stopping = false;
    bool closed = false;
    StoreStats counts;
    FailureHandler failureHandler;
    CommitHandler commitHandler;
    std::uint64_t tickets = 0;  // loop thread
    std::thread thread;

    // The SQLite file and the statements prepared on it.
    struct File;
    std::unique_ptr<File> file;
};


}  // namespace kq::client
