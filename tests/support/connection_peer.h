// The tests' one door into a connection's private state: what a test needs to
// see or drive that the interface does not show.
#pragma once

#include "kqConnection.h"

#include <cstdint>
#include <mutex>
#include <string>

class kqConnectionTestPeer {
public:
    explicit kqConnectionTestPeer(kqConnection& connection) : c(connection) {}

    bool loggedIn() const { return c.loggedIn; }
    std::int32_t transactionId() const { return c.transactionId; }
    std::int32_t nextTransactionId() { return c.nextTransactionId(); }
    kq::platform::SocketHandle socketHandle() const { return c.socketHandle; }
    int sendPdu(std::string pdu) { return c.sendPdu(std::move(pdu)); }
    // PDUs queued and not written.
    std::size_t queuedCount() { return c.sendQueue.count(); }
    // True while the workers' loops run.
    bool workerActive() const { return c.workersRun; }
    // True while a worker thread is started and not yet joined.
    bool workersJoinable() const { return c.workersStarted(); }
    // Message ids from now on follow this seed's sequence.
    void seedIds(std::uint64_t seed) {
        std::lock_guard lock(c.idsLock);
        c.ids = kq::protocol::IdGenerator(seed);
    }

private:
    kqConnection& c;
};
