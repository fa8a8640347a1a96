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
    if (!started) return closeStore() ? KQC_OK : KQC_ERR_STORE;
    if (!closeBegun.exchange(true)) post([this] { beginClose(); });
    // From a callback (or any thread of the loop) the loop cannot wait for
    // itself: the client finishes later.
    if (loop.onLoopThread()) return KQC_OK;
    std::lock_guard lock(closeLock);
    {
        std::unique_lock guard(endLock);
        endSignal.wait(guard, [this] { return ended; });
    }
    // Closed already by the loop's end; a store that lost writes says so
    // again to every caller.
    const bool stored = closeStore();
    // Nothing of the client may be left to run on a loop that goes on
    // without it: the handlers of its cancelled waits and closed sockets
    // run first, each finding the client closed.
    serial.awaitNone();
    for (const auto& connection : connections) connection->awaitHandlers();
    serial.awaitNone();
    if (ownLoop) {
        ownLoop->stop();
        ownLoop->join();
    }
    return stored ? KQC_OK : KQC_ERR_STORE;
}

// A submit still committing its batch settles it first, so the store holds
// nothing its caller was told is not queued.
bool Core::closeStore() {
    if (!store) return true;
    handoff.awaitCommits();
    return store->close();
}

void Core::beginClose() {
    if (draining) return;
    draining = true;
    feed.take();
    dispatch.offer();
    drainTimer.expires_after(config.closeDrain);
    drainTimer.async_wait(serial.wrap([this](const asio::error_code& error) {
        if (!error) finish();
    }));
    checkDrained();
}

bool Core::drained() const {
    const bool allStopped =
        std::all_of(lastState.begin(), lastState.end(), [](int state) { return state == KQC_CLOSED; });
    // An SMS being written is not accepted yet; an acknowledgement is owed
    // until written.
    const bool settled = std::all_of(owed.begin(), owed.end(), [](const std::atomic<int>& count) { return count == 0; });
    return allStopped || (capacity.used() == 0 && settled && !outcomes.waiting());
}

void Core::checkDrained() {
    if (!draining || finishPosted || !drained()) return;
    // Finished from a handler of its own, and only if nothing was queued
    // since: an acknowledgement may follow the event that emptied the outbox.
    finishPosted = true;
    post([this] {
        finishPosted = false;
        if (drained()) finish();
    });
}

void Core::finish() {
    if (finished) return;
    finished = true;
    finishPosted = true;
    feed.take(true);
    drainTimer.cancel();
    graceTimer.cancel();
    dispatch.stop();
    feed.stop();
    // Reports are not waited for: whatever is left is forgotten here, and
    // kept in the store for the next open.
    const std::vector<std::string> left = outbox.ids();
    if (store) {
        for (const std::string& id : left)
            if (const Message* message = outbox.find(id)) store->kept(*message);
        outbox.detachStore();
        settleStore();
    } else {
        outcomes.settleAtClose(true);
    }
    for (Message* message : outbox.unaccepted())
        events.outcome(message->connection, message->id, message->attempts,
                       message->attempts > 0 ? KQC_TIMEOUT : KQC_UNSENT);
    for (const std::string& id : left) outbox.finish(id);
    // Each connection shuts on its own thread and says CLOSED before the
    // application hears nothing more.
    shuttingDown = connections.size();
    for (int i = 0; i < config.connections; ++i)
        onConnection(i, [this, i] {
            connections[static_cast<std::size_t>(i)]->shutdown();
            std::lock_guard guard(serial.mutex());
            if (--shuttingDown == 0) end();
        });
}

// The store's last commit comes before the outcomes that wait for it: one
// it cannot make (a full disk) leaves the file as the application heard it,
// those outcomes unsaid and the gateway's word on them unacknowledged.
void Core::settleStore() {
    std::string lastWord;
    // Heard here, while the loop cannot take a posted line any more.
    store->onFailure([&lastWord](const std::string& line) { lastWord = line; });
    const bool stored = closeStore();
    store->onFailure({});
    const std::size_t dropped = outcomes.settleAtClose(stored);
    if (stored) return;
    if (lastWord.empty()) lastWord = "store " + config.storePath.value_or("") + ": not everything was stored";
    if (dropped != 0)
        lastWord += "; " + std::to_string(dropped) +
                    " outcomes not passed on, as the file does not hold them: the next open takes their messages "
                    "up again";
    events.log(-1, KQC_LOG_ERROR, lastWord);
}

void Core::end() {
    events.silence();
    outcomes.stop();
    {
        std::lock_guard guard(endLock);
        ended = true;
    }
    endSignal.notify_all();
}

}  // namespace kq::client
