// The interface the outbox writes through. Each change of a record reaches
// it where the record changes, so the loop never needs to know whether the
// messages live in memory (no store) or in a file.
#pragma once

#include "message.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kq::client {

// Ids with their final outcome remembered at most, in memory and in a
// store; past it the oldest are forgotten first.
inline constexpr std::size_t MaxRememberedFinals = 1000000;

class OutboxStore {
public:
    // A message of an earlier run as the outbox takes it back: its times
    // moved onto this run's steady clock, so its wait goes on from where it
    // was in wall-clock time.
    struct Recovered {
        Message message;
        std::optional<Clock::time_point> acceptedAt;
        // Held as unconfirmed when the run ended (after_drop KQC_HOLD).
        bool unconfirmed = false;
        // The file records a write of it (written() was committed): it may
        // really have reached a gateway.
        bool written = false;
        // `message.attempts` counts one write more than the file records:
        // the run before crashed, and may have written it without recording.
        bool unrecordedWrite = false;
    };
    // An id that reached its final outcome, remembered until `until` so a
    // late acceptance or report of it is never passed on as an outcome.
    struct Final {
        std::string id;
        Clock::time_point until;
    };
    // The outcome a message ended with, kept beside its final id.
    struct Ended {
        int outcome = 0;  // kqc_outcome
        std::string statusCode;
        std::string statusMessage;
        int attempts = 0;
        std::int64_t atMs = 0;  // wall clock, ms since the epoch
    };
    enum class Lookup { Found, Unknown, Failed };
    // An idempotency key whose message has ended: a submit with it gives
    // `id` until `until`.
    struct SpentKey {
        std::string key;
        std::string id;
        Clock::time_point until;
    };
    // The message at `index` of a batch carried a key the store holds as
    // spent: it names `id`, and the message was not stored.
    struct KnownKey {
        std::size_t index;
        std::string id;
    };
    // Called on the store's own thread, without the store's lock, after each
    // commit that held a write of the loop's, with the ticket of the last
    // one it held; tickets commit in order.
    using CommitHandler = std::function<void(std::uint64_t committedThrough)>;
    // Called on the store's own thread, without the store's lock, once when
    // writing starts to fail (with the reason) and once when it writes again;
    // not for each retry.
    using FailureHandler = std::function<void(const std::string& line)>;

    virtual ~OutboxStore() = default;

    // On the submitting thread; returns once the batch is committed (false:
    // none of it is). While the store cannot write it fails at once, or
    // after one commit attempt; it takes no ticket. A message whose key the
    // store holds as spent and not past its time is not stored: it is in
    // `known` (left empty by the caller), with the id the key names. The
    // key is looked up in the commit the batch needs anyway, so it costs no
    // wait of its own.
    virtual bool insert(const std::vector<Message>& batch, std::vector<KnownKey>& known) = 0;
    // On the loop thread; these never wait for the disk. A write that fails
    // is kept and tried again, in order, until it succeeds or the store
    // closes. Each of them takes the next ticket.
    virtual void accepted(const Message& message) = 0;
    virtual void finished(const Message& message) = 0;
    // At close, for each message left: it stays for the next open.
    virtual void kept(const Message& message) = 0;
    // The message was written to a gateway (its attempts so far).
    virtual void written(const Message& message) = 0;
    // The message is about to be written, and waits for this record of
    // the write (attempts + 1): committed at once, without lingering.
    virtual void writing(const Message& message) = 0;
    // The message will not be written again; it waits for a report.
    virtual void held(const Message& message) = 0;
    // The id reached its final outcome `ended`; both are remembered until
    // `until`, in the same commit.
    virtual void finalOutcome(const std::string& id, Clock::time_point until, const Ended& ended) = 0;
    // The outcome a message ended with, in this run or an earlier one, as
    // far as the file holds it (committed). Any thread.
    virtual Lookup ended(const std::string& messageId, Ended& out, std::string& error) const = 0;
    // The message with this key has ended: the key is kept until `until`,
    // and a later insert with it finds it. Called before finished() of its
    // message, so no crash in between forgets the key.
    virtual void keySpent(const SpentKey& key) = 0;
    // The ticket of the last write above (0: none yet). On the loop thread.
    virtual std::uint64_t lastTicket() const = 0;
    virtual void onCommit(CommitHandler handler) = 0;

    // What earlier runs left, in submission order, as it was at open.
    virtual std::vector<Recovered> recoveredMessages() const = 0;
    // Hands `each` the final ids earlier runs remembered that are not
    // forgotten yet, oldest first, as they were at open: one at a time, as a
    // list of up to a million of them would cost as much again.
    virtual void eachRecoveredFinal(const std::function<void(const Final&)>& each) const = 0;
    // The client has taken the final ids: the store lets its copy go, which
    // would otherwise hold up to a million ids for the rest of the run.
    virtual void releaseRecoveredFinals() {}
    // The run before did not close the file: it crashed or was killed, and
    // may have written any message not accepted just before.
    virtual bool endedUnclean() const { return false; }
    // The order the next new message takes, after every recovered one.
    virtual std::uint64_t nextOrder() const = 0;
    virtual void onFailure(FailureHandler handler) = 0;
    // Commits what is pending and lets the file go; idempotent. False when
    // a write could not be committed (its last attempt failed, or the file
    // went away): the file does not hold everything it was told.
    virtual bool close() = 0;
};

// The outbox's store in the SQLite file at `path`, or nullptr with a line
// naming the file in `error`. `synchronousFull`: every commit survives a
// power cut, not only a crash of the process.
std::unique_ptr<OutboxStore> openStore(const std::string& path, bool synchronousFull, std::string& error);

}  // namespace kq::client
