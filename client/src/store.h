// The durable outbox: a SQLite file in WAL mode that holds every message not
// yet final, so that a crashed process sends them again on its next open.
// One store thread does every write; writes that arrive while it commits go
// into the next commit, so concurrent submits share one sync.
#pragma once

#include "outbox_store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    int attempts = 0;                // writes known from earlier runs, unrecordedWrite included
    std::int64_t submittedAtMs = 0;  // wall clock, ms since the epoch
    std::int64_t acceptedAtMs = 0;   // 0 while not accepted
    bool held = false;               // never written again; waits for a report
    // The file recorded a write of it, by any run.
    bool written = false;
    // The run before crashed while it was not accepted: `attempts` counts
    // one write more than the file recorded, one the crash may have hidden.
    bool unrecordedWrite = false;
    int priority = 0;        // 1: high (KQC_PRIORITY_HIGH)
    std::int64_t ttlMs = 0;  // its validity; 0: the opening client's message_ttl_ms
    std::string idemKey;     // its idempotency key; "" (NULL in the file): none
};

// An id that reached its final outcome, remembered until `untilMs` (wall
// clock, ms since the epoch).
struct StoredFinal {
    std::string messageId;
    std::int64_t untilMs = 0;
};

// The idempotency key of a message that ended: a submit with it gives
// `messageId` until `untilMs` (wall clock, ms since the epoch).
struct StoredKey {
    std::string idemKey;
    std::string messageId;
    std::int64_t untilMs = 0;
};

struct StoreOptions {
    bool synchronousFull = true;  // false: NORMAL, survives a process crash, not power loss
    // A commit happens when this many writes wait, or when the oldest write
    // that nobody waits for is this old.
    std::size_t maxBatch = 512;
    int lingerMs = 5;
    // A failed commit of kept writes is tried again after retryMinMs, the
    // wait doubling up to retryMaxMs.
    int retryMinMs = 20;
    int retryMaxMs = 1000;
    // Final ids and spent keys past their time are deleted at open and then
    // inside an ordinary commit at most this often; at most maxFinals final
    // ids are kept, and spent keys without a bound, so none goes early.
    int finalsPurgeMs = 60000;
    std::size_t maxFinals = MaxRememberedFinals;
};

struct StoreStats {
    std::uint64_t commits = 0;
    std::uint64_t statements = 0;
    std::uint64_t failedCommits = 0;
};

// The SQLite file behind the outbox. The outbox writes through the
// OutboxStore side; the rows and commits below are its file's own, which the
// store's tests drive directly.
class SqliteStore final : public OutboxStore {
public:
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // Opens or creates the store at `path`; a file of an older schema is
    // brought up to this one. On failure returns nullptr and a line naming
    // the file in `error`; a file that is not ours, newer, damaged, cannot
    // be written or is held by another client is left as it was.
    static std::unique_ptr<SqliteStore> open(const std::string& path, const StoreOptions& options,
                                             std::string& error);

    // ---- OutboxStore -----------------------------------------------------------
    // A send is recorded with the next commit (written(), or writing()
    // before it): after a crash every message not accepted and not held
    // counts as possibly written once more than the file says.
    bool insert(const std::vector<Message>& batch, std::vector<KnownKey>& known) override;
    void accepted(const Message& message) override;
    void finished(const Message& message) override;
    void kept(const Message& message) override;
    void written(const Message& message) override;
    void writing(const Message& message) override;
    void held(const Message& message) override;
    void finalOutcome(const std::string& id, Clock::time_point until, const Ended& ended) override;
    Lookup ended(const std::string& messageId, Ended& out, std::string& error) const override;
    void keySpent(const SpentKey& key) override;
    std::uint64_t lastTicket() const override { return tickets.load(std::memory_order_acquire); }
    void onCommit(CommitHandler handler) override;
    void eachRecoveredFinal(const std::function<void(const Final&)>& each) const override;
    void releaseRecoveredFinals() override;
    std::vector<Recovered> recoveredMessages() const override;
    bool endedUnclean() const override { return endedUncleanly; }
    std::uint64_t nextOrder() const override { return static_cast<std::uint64_t>(nextSeq()); }

    // ---- The file's rows ---------------------------------------------------------

    // The messages of earlier runs, in submission order. Rows that were not
    // accepted or held count as possibly written by the run that ended:
    // unless it closed cleanly their attempts include that write, which the
    // file does not record.
    const std::vector<StoredMessage>& recovered() const { return recoveredRows; }
    // The final ids of earlier runs not past their time, oldest first.
    const std::vector<StoredFinal>& recoveredFinalRows() const { return finalRows; }
    // The seq the next new message takes.
    std::int64_t nextSeq() const { return firstFreeSeq; }

    void onFailure(FailureHandler handler) override;

    // Inserts the rows in one transaction and returns once it is committed:
    // false (with the reason in `error`) when nothing of it was stored. A
    // row whose key the file holds as spent and not past its time is left
    // out, and named in `known` with the key's id when given.
    bool insert(const std::vector<StoredMessage>& rows, std::string& error,
                std::vector<KnownKey>* known = nullptr);

    // Writes nobody waits for; they go with the next commit, and each takes
    // the next ticket, which it returns.
    std::uint64_t markAccepted(std::int64_t seq, std::int64_t acceptedAtMs);
    std::uint64_t setAttempts(std::int64_t seq, int attempts);
    // The same, committed without lingering: a write to the gateway waits
    // for it.
    std::uint64_t recordWrite(std::int64_t seq, int attempts);
    std::uint64_t markHeld(std::int64_t seq, int attempts);
    std::uint64_t remove(std::int64_t seq);
    // `ended`: the outcome it ended with; nullptr records the id alone.
    std::uint64_t rememberFinal(const std::string& messageId, std::int64_t untilMs, const Ended* ended = nullptr);
    // Replaces what the file had for the same key.
    std::uint64_t rememberKey(const StoredKey& key);

    // Commits what is pending (one last attempt), marks the store as closed
    // cleanly when nothing was lost and stops the store thread; false when
    // something was. Idempotent; the destructor calls it.
    bool close() override;

    StoreStats stats() const;

private:
    struct Write {
        enum class Kind { Insert, Accept, Attempts, Held, Remove, Final, Key } kind;
        std::int64_t seq = 0;    // Final, Key: until, wall-clock ms
        std::int64_t value = 0;
        std::string id = {};     // Final, Key
        const std::vector<StoredMessage>* rows = nullptr;  // Insert: owned by the waiter
        struct Waiter* waiter = nullptr;
        std::uint64_t ticket = 0;  // 0 for an insert
        std::string key = {};      // Key
        bool urgent = false;       // someone waits for it: no lingering
        std::shared_ptr<const Ended> ended = {};  // Final: its outcome, if known
    };
    enum class Result { Committed, Failed, FileGone };

    SqliteStore(const std::string& path, const StoreOptions& options);
    // `schema`: the file's schema as opened, 0 for a new file.
    bool prepare(std::int64_t schema, std::string& error);
    bool load(std::string& error);
    bool forgetOld();
    bool loadFinals(std::string& error);
    void run();
    // Applies one batch in one transaction. A waited insert the file refuses
    // (a seq it has) fails alone; any other failure rolls back the batch.
    Result commit(std::deque<Write>& batch, std::string& error);
    bool apply(const Write& write);
    bool applyInsert(const Write& write);
    bool keepFinalsBounded(std::int64_t nowMs);
    // What a commit that failed leaves: its unwaited writes back at the
    // front of the pending ones, in order; every waiting insert failed.
    void keep(std::deque<Write>& batch, const std::string& error);
    void failWaiters(std::deque<Write>& writes, const std::string& error);
    std::uint64_t push(Write write);
    void report(std::unique_lock<std::mutex>& guard, const std::string& line);

    const std::string path;
    StoreOptions options;
    std::vector<StoredMessage> recoveredRows;
    std::vector<StoredFinal> finalRows;
    std::int64_t firstFreeSeq = 1;
    bool endedUncleanly = false;

    mutable std::mutex lock;
    // Held by whoever uses the connection after open: the store thread's
    // commits, a lookup of an ended message, the close.
    mutable std::mutex fileLock;
    std::condition_variable changed;
    std::deque<Write> pending;
    std::size_t waitedInserts = 0;
    std::size_t urgentWrites = 0;  // in pending
    bool stopping = false;
    bool closed = false;
    // Writing fails: kept writes wait for retryAt; inserts fail at once.
    bool failing = false;
    std::string failure;  // why, while failing
    std::optional<Clock::time_point> retryAt;
    std::chrono::milliseconds retryDelay{0};
    bool fileGone = false;   // deleted or replaced: nothing commits any more
    bool endedClean = false;  // the store thread left nothing uncommitted
    StoreStats counts;
    FailureHandler failureHandler;
    CommitHandler commitHandler;
    std::atomic<std::uint64_t> tickets{0};
    std::uint64_t committedThrough = 0;  // store thread
    // Store thread: the final ids the file holds, and when the next ordinary
    // commit deletes those and the spent keys past their time.
    std::size_t finalCount = 0;
    std::int64_t nextFinalsPurgeMs = 0;
    std::thread thread;

    // The SQLite file and the statements prepared on it.
    struct File;
    std::unique_ptr<File> file;
};

}  // namespace kq::client
