// The relay's own records in relay.db beside the accounts' kqClient stores:
// each message's status, history and times (its text only until it is
// final), and the inbound SMS. One writer thread commits whatever arrived
// meanwhile in one transaction, so concurrent submits share a sync.
#pragma once

#include "events.h"
#include "journal.h"
#include "sqlite.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kq::relay {

struct HistoryEntry {
    std::string status;
    std::int64_t atMs = 0;
    std::string statusCode, statusMessage;
};

struct MessageRecord {
    std::int64_t id = 0;
    std::string account, clientId, to, from, type, priority, key, bodyHash;
    int ttlSeconds = 0;  // 0: the account's
    int segments = 1;
    std::string status, statusCode, statusMessage;
    int attempts = 0;
    std::int64_t submittedMs = 0, acceptedMs = 0, finishedMs = 0;  // 0: not yet
    std::vector<HistoryEntry> history;
};

// A message kqClient took, to be recorded.
struct NewMessage {
    std::string account, clientId, to, from, type, priority, key, bodyHash, text;
    std::string toCanonical;  // what a listing's `to` is compared with
    int ttlSeconds = 0;
    int segments = 1;
    std::int64_t submittedMs = 0;
};

struct InboundRecord {
    std::int64_t id = 0;
    std::string account, from, to, text;
    std::int64_t receivedMs = 0;
};

struct MessageFilter {
    std::string status, toCanonical;     // "": any
    std::optional<std::int64_t> sinceMs, untilMs;
    std::optional<std::int64_t> beforeId;  // the cursor: ids below it
    int limit = 100;
};

class Records {
public:
    // For each message of an insert, in order: its record's id and whether
    // that record was there already (its key had been recorded).
    struct Inserted {
        std::int64_t id = 0;
        bool existed = false;
    };
    using InsertDone = std::function<void(bool committed, const std::vector<Inserted>& ids)>;

    using PurgeDone = std::function<void(std::int64_t purged)>;

    ~Records();
    // `journalPath`: the outcomes not yet committed, which the open takes
    // over from an earlier run that was killed.
    bool open(const std::string& path, const std::string& journalPath, std::string& error);
    // Final messages finished, and inbound SMS received, more than
    // `retentionMs` ago are purged at start and then hourly, `batchSize`
    // rows a transaction. Before start; 0 keeps everything.
    void setRetention(std::int64_t retentionMs, int batchSize = DefaultPurgeBatch);
    void start();
    // Commits what is queued, then ends the writer.
    void stop();

    // Records messages; `done` runs on the writer thread after the commit
    // that holds them (or with committed false when it failed).
    void insert(std::vector<NewMessage> messages, InsertDone done);
    // An outcome or an inbound SMS from the event stream; any thread.
    void record(const RelayEvent& event);

    // The kqClient ids of the account's messages not final yet.
    std::vector<std::string> unfinishedClientIds(const std::string& account);
    std::optional<MessageRecord> message(std::int64_t id);
    std::optional<MessageRecord> messageByKey(const std::string& account, const std::string& key);
    // Newest first, at most filter.limit.
    std::vector<MessageRecord> messages(const MessageFilter& filter);
    std::vector<InboundRecord> inbound(std::optional<std::int64_t> sinceMs, std::optional<std::int64_t> beforeId,
                                       int limit);
    // A purge pass now (when retention is set); `done` runs on the writer
    // thread when it ends, with the number of records it removed (-1: it
    // failed).
    void purgeNow(PurgeDone done = {});
    // Whether the last commit (a probe one when idle) went through.
    bool writable() const { return lastCommitOk.load(); }

    static constexpr int DefaultPurgeBatch = 500;

private:
    struct Operation {
        std::vector<NewMessage> messages;  // an insert when not empty
        InsertDone done;
        RelayEvent event;                  // else an outcome or an inbound SMS
    };
    void writerLoop();
    void writeUntilStopped();
    bool applyInsert(Operation& operation, std::vector<Inserted>& ids);
    bool applyOutcome(const RelayEvent& event);
    bool applyInbound(const RelayEvent& event);
    bool prepareWriter();
    bool applyPurgeBatch(std::int64_t cutoffMs, bool& more, std::int64_t& purged);
    void endPurgePass(bool ok);
    bool replayJournal(const std::string& journalPath, std::string& error);
    void keepEarly(const RelayEvent& event, std::int64_t sinceMs);
    // SQLITE_ROW when relay.db has this inbound SMS, SQLITE_DONE when not.
    int inboundKnown(const RelayEvent& event);
    void readHistory(MessageRecord& record);
    MessageRecord readMessageRow(sqlite::Statement& query);

    sqlite::Database writer;
    sqlite::Database reader;
    std::mutex readerLock;
    sqlite::Statement insertMessage, insertHistory, findByKey, findPending, findNewest, updateStatus, insertInbound,
        probe, findExpired, deleteHistory, deleteMessage, deleteInbound;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<Operation> queue;
    bool stopping = false;
    std::thread thread;
    std::atomic<bool> lastCommitOk{true};
    // The purge: set before start, then the writer's own but for the
    // request and its waiters (under `lock`).
    std::int64_t retentionMs = 0;
    int purgeBatch = DefaultPurgeBatch;
    bool purgeRequested = false;
    std::vector<PurgeDone> purgeWaiters;
    bool purging = false;
    std::int64_t purgeCutoffMs = 0, purgedInPass = 0;
    std::chrono::steady_clock::time_point nextPurge;
    OutcomeJournal journal;  // appended under `lock`, with the queue
    std::chrono::steady_clock::time_point journalSince;  // the writer's
    // Outcomes that came before their message's record (kqClient may answer
    // before the submit's record is committed, and after a kill the retried
    // submit comes later still), by account and kqClient id.
    struct Early {
        std::int64_t sinceMs = 0;
        std::vector<RelayEvent> events;
    };
    std::map<std::pair<std::string, std::string>, Early> early;
};

}  // namespace kq::relay
