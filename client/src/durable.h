// The outbox's records kept in the store: a submitted batch becomes rows in
// one commit, an acceptance or a final outcome an update the store thread
// commits with others, and what close leaves stays for the next open.
#pragma once

#include "outbox_store.h"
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

    std::vector<Recovered> recovered() const override;
    std::uint64_t nextOrder() const override { return static_cast<std::uint64_t>(store->nextSeq()); }
    void onFailure(FailureHandler handler) override { store->onFailure(std::move(handler)); }
    void close() override { store->close(); }

private:
    std::unique_ptr<Store> store;
};

// Wall-clock milliseconds since the epoch, the store's time.
std::int64_t wallClockMs();

}  // namespace kq::client
