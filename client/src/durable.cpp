/*
 * Translates between the client's messages and the store's rows, with a message's order as its
 * row's seq. insert writes a batch, later calls update or remove its rows by that seq, and
 * recovered turns rows back into messages. Times are stored on the wall clock, because
 * steady-clock values have no meaning across runs.
 */
#include "durable.h"

namespace kq::client {

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

DurableOutbox::DurableOutbox(std::unique_ptr<Store> store) : store(std::move(store)) {}

bool DurableOutbox::insert(const std::vector<Message>& batch) {
    const std::int64_t now = wallClockMs();
    std::vector<StoredMessage> rows;
    rows.reserve(batch.size());
    for (const Message& message : batch) {
        StoredMessage& row = rows.emplace_back();
        row.seq = static_cast<std::int64_t>(message.order);
        row.messageId = message.id;
        row.recipient = message.recipient;
        row.text = message.text;
        row.originator = message.originator;
        row.messageType = message.messageType;
        row.serviceProvider = message.serviceProvider;
        row.attempts = message.attempts;
        row.submittedAtMs = now;
    }
    std::string error;
    return store->insert(rows, error);
}

void DurableOutbox::accepted(const Message& message) {
    store->markAccepted(static_cast<std::int64_t>(message.order), wallClockMs());
}

void DurableOutbox::finished(const Message& message) {
    store->remove(static_cast<std::int64_t>(message.order));
}

void DurableOutbox::kept(const Message& message) {
    // An accepted message's row is left as it is; only one still unaccepted has its attempts
    // saved.
    if (message.stage != Message::Stage::Accepted)
        store->setAttempts(static_cast<std::int64_t>(message.order), message.attempts);
}

std::vector<OutboxStore::Recovered> DurableOutbox::recovered() const {
    const auto steadyNow = Clock::now();
    const std::int64_t wallNow = wallClockMs();
    // Carries a stored time over by its age: with wallNow 10000, a row's 4000 becomes steadyNow
    // minus 6 s. Both clocks are read once, so rows keep their spacing. A wall clock set back
    // since can put the result ahead of steadyNow.
    const auto onSteadyClock = [&](std::int64_t wallMs) {
        return steadyNow - std::chrono::milliseconds(wallNow - wallMs);
    };
    std::vector<Recovered> list;
    list.reserve(store->recovered().size());
    for (const StoredMessage& row : store->recovered()) {
        Recovered& item = list.emplace_back();
        Message& message = item.message;
        message.id = row.messageId;
        message.recipient = row.recipient;
        message.text = row.text;
        message.originator = row.originator;
        message.messageType = row.messageType;
        message.serviceProvider = row.serviceProvider;
        message.order = static_cast<std::uint64_t>(row.seq);
        message.attempts = row.attempts;
        message.submitted = onSteadyClock(row.submittedAtMs);
        // Zero marks a row without an acceptance, and acceptedAt then stays unset.
        if (row.acceptedAtMs != 0) item.acceptedAt = onSteadyClock(row.acceptedAtMs);
    }
    return list;
}

}  // namespace kq::client
