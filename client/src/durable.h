// The outbox's records kept in the store: a submitted batch becomes rows in
// one commit, an acceptance or a final outcome an update the store thread
// commits with others, and what close leaves stays for the next open.
#pragma once

#include "outbox.h"
#include "store.h"

#include <memory>
#include <optional>
#include <vector>

namespace kq::client {

class DurableOutbox final : public OutboxStore {
public:
    explicit DurableOutbox(std::unique_ptr<Store> store);

    // Nothing is written for a send: after a crash every message not
    // accepted counts as possibly written.
    bool insert(const std::vector<Message>& batch) override;
    void accepted(const Message& message) override;
    void finished(const Message& message) override;
    void kept(const Message& message) override;

    // A message of an earlier run as the outbox takes it back: its times
    // moved onto this run's steady clock, so its wait goes on from where it
    // was in wall-clock time.
    struct Recovered {
        Message message;
        std::optional<Clock::time_point> acceptedAt;
    };
    std::vector<Recovered> recovered() const;
    const std::vector<StoredMessage>& recoveredRows() const { return store->recovered(); }
    std::uint64_t nextOrder() const { return static_cast<std::uint64_t>(store->nextSeq()); }

    Store& file() { return *store; }

private:
    std::unique_ptr<Store> store;
};

// Wall-clock milliseconds since the epoch, the store's time.
std::int64_t wallClockMs();

}  // namespace kq::client
