// How a client closes: no new messages, the connections kept (reconnecting
// too) until everything is written and accepted and every acknowledgement
// sent, or close_drain_ms passes; then what is left gets its outcome (or
// stays in the store), each connection CLOSED, and the loop ends.
#include "core.h"

#include <algorithm>
#include <mutex>

namespace kq::client {

int Core::close() {
    handoff.close();
    if (!closeBegun.exchange(true)) asio::post(loop.context(), [this] { beginClose(); });
    // From a callback the loop cannot wait for itself: it finishes later.
    if (loop.onLoopThread()) return KQC_OK;
    std::lock_guard lock(closeLock);
    loop.join();
    closeStore();
    return KQC_OK;
}

// After the loop: a submit still committing its batch settles it first, so
// the store holds nothing its caller was told is not queued.
void Core::closeStore() {
    if (!store) return;
    handoff.awaitCommits();
    store->close();
}

void Core::beginClose() {
    if (draining) return;
    draining = true;
    takeHandoff();
    dispatch();
    drainTimer.expires_after(config.closeDrain);
    drainTimer.async_wait([this](const asio::error_code& error) {
        if (!error) finish();
    });
    checkDrained();
}

bool Core::drained() const {
    const bool allStopped = std::all_of(connections.begin(), connections.end(),
                                        [](const auto& connection) { return connection->stopped(); });
    const bool settled = std::all_of(connections.begin(), connections.end(),
                                     [](const auto& connection) { return connection->settled(); });
    return allStopped || (capacity.used() == 0 && settled && !outcomes.waiting());
}

void Core::checkDrained() {
    if (!draining || finishPosted || !drained()) return;
    // Finished from a handler of its own, and only if nothing was queued
    // since: an acknowledgement may follow the event that emptied the outbox.
    finishPosted = true;
    asio::post(loop.context(), [this] {
        finishPosted = false;
        if (drained()) finish();
    });
}

void Core::finish() {
    if (finished) return;
    finished = true;
    finishPosted = true;
    takeHandoff(true);
    drainTimer.cancel();
    graceTimer.cancel();
    rateTimer.cancel();
    outcomes.flush();
    for (Message* message : outbox.unaccepted())
        events.outcome(message->connection, message->id, message->attempts,
                       message->attempts > 0 ? KQC_TIMEOUT : KQC_UNSENT);
    // Reports are not waited for: whatever is left is forgotten here, and
    // kept in the store for the next open.
    const std::vector<std::string> left = outbox.ids();
    if (store) {
        for (const std::string& id : left)
            if (const Message* message = outbox.find(id)) store->kept(*message);
        outbox.detachStore();
    }
    for (const std::string& id : left) outbox.finish(id);
    for (const auto& connection : connections) connection->shutdown();
    events.silence();
    outcomes.stop();
    loop.stop();
}

}  // namespace kq::client
