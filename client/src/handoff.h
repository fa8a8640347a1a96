// The hand-over of submitted messages from any thread to the loop: the
// checks and copies of a submit, the ids in use, the submission order, each
// message's place in the outbox, the commit of a store, and whether the
// client still takes messages. Everything here is safe from any thread; the
// loop takes what was handed over when it is woken.
#pragma once

#include "id_keys.h"
#include "kqClient.h"
#include "message.h"
#include "outbox.h"
#include "outbox_store.h"
#include "protocol.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kq::client {

// Keys of ended messages memory holds at most, the oldest going first past
// it. Without a store they are all a client knows (6.4 MB at most); beside
// one only the latest, to answer a resubmit at once, as the store knows
// every one.
inline constexpr std::size_t MaxSpentKeysInMemory = 100000;
inline constexpr std::size_t SpentKeysBesideAStore = 10000;

class Handoff {
public:
    // `store`: where a batch is committed before the loop sees it, or
    // nullptr. `wake`: asks the loop to take what was handed over; it is
    // called at most once until the loop has taken it.
    // `keyMemory`: how long a key is known after its message ended.
    Handoff(Capacity& capacity, OutboxStore* store, Clock::duration keyMemory, std::function<void()> wake);

    // kqc_submit, kqc_submit_many and their _ex forms; `options`: nullptr
    // or one per message.
    int submit(const kqc_sms* list, const kqc_submit_options* options, std::size_t count, char (*ids)[9],
               std::size_t* queued);

    // ---- The loop's side ---------------------------------------------------
    // Before anything new is drawn: the ids of an earlier run stay reserved
    // and new messages follow its last.
    void recover(const std::vector<OutboxStore::Recovered>& messages, std::uint64_t nextOrder);
    // What was handed over, into `normal` and `high` by priority, each in
    // submission order (both left empty by the caller). With `last`, close
    // has taken its last: a submit still committing is too late.
    void take(std::vector<Message>& normal, std::vector<Message>& high, bool last = false);
    // Called when the loop takes what the wake was for.
    void woken() { wakePosted = false; }
    // No new messages from here on.
    void close();
    // Waits until no submit is between its commit and the hand-over.
    void awaitCommits() const;

    // The id is free again: its message is gone without a final outcome.
    void release(const std::string& id);
    // The id reached its final outcome: it is marked, and stays in use until
    // forgotten; `heldByMessage`: its message's hold on it ends here. False
    // when it bore the mark already.
    bool markFinal(std::uint64_t key, bool heldByMessage);
    bool isFinal(std::uint64_t key) const;
    void forgetFinals(const std::vector<std::uint64_t>& keys);

    // The message with this idempotency key has ended at `now`: the key is
    // known for keyMemory more (with a store, the store has it already).
    void keySpent(const std::string& key, Clock::time_point now);

private:
    // A submit's messages on their way, and where each came in the
    // caller's list; `known`: the entries whose key named a message already.
    struct Batch {
        std::vector<Message> messages;
        std::vector<std::size_t> at;
        std::vector<std::pair<std::size_t, std::string>> known;
        std::size_t done() const { return messages.size() + known.size(); }
    };
    struct KeyEntry {
        std::string id;
        bool committing = false;  // its submit's commit has not ended yet
    };

    // Draws the ids of the batch and reserves their places, under the lock;
    // what finds the outbox full is cut off (false). A known key takes the
    // id of its message instead.
    bool reserve(Batch& batch, std::unique_lock<std::mutex>& guard);
    // Messages of a batch submitted in memory go in under the lock this
    // many at a time.
    static constexpr std::size_t SubmitSlice = 128;
    // The batch's messages from `from` on, SubmitSlice at most, moved out.
    static Batch sliceOf(Batch& batch, std::size_t from);
    int commitAndHandOver(Batch& batch, char (*ids)[9]);
    // Under the lock: the batch goes to the loop (left moved-from, its ids
    // copied out first).
    void handOver(Batch& batch, char (*ids)[9]);
    void unreserve(const Batch& batch);
    // The messages of the batch whose keys the store knew from ended
    // messages leave it, the callers getting those messages' ids; the
    // ones left are returned, to give back their places and ids.
    static Batch takeKnown(Batch& batch, const std::vector<OutboxStore::KnownKey>& inStore);
    // Under the lock: the keys of the batch are committed.
    void keysCommitted(const Batch& batch);
    // The id `key` names in memory: its message's while it waits (a
    // commit of it waited out), else the ended one's while remembered.
    std::optional<std::string> knownKey(const std::string& key, std::unique_lock<std::mutex>& guard);
    void wakeLoop();

    Capacity& capacity;
    OutboxStore* const store;
    const std::function<void()> wake;

    mutable std::mutex lock;
    std::vector<Message> pending;
    std::vector<Message> pendingHigh;
    // Ids that must not be drawn: every id with no final outcome yet (held
    // by its message), and every id remembered with its final outcome (its
    // mark).
    KeyCounts idsInUse;
    protocol::IdGenerator ids;
    std::uint64_t nextOrder = 0;
    // The idempotency keys of messages that have not ended, and the last
    // ones of ended messages.
    std::unordered_map<std::string, KeyEntry> keys;
    SpentKeys spentKeys;
    std::condition_variable keyCommitted;
    const Clock::duration keyMemory;
    bool open = true;
    bool settled = false;  // close has taken the last of them

    std::atomic<bool> wakePosted{false};
    std::atomic<int> committing{0};  // submits between their commit and the hand-over
};

}  // namespace kq::client
