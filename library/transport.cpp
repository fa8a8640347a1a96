// The connection's socket: connect, sendPdu and close.
#include "kqConnection.h"

#include "diagnostics.h"

#include <exception>

namespace platform = kq::platform;

bool kqConnection::workersStarted() const {
    return receiveThreadHandle.joinable() || keepAliveThreadHandle.joinable();
}

std::int32_t kqConnection::connect(std::string host, std::uint16_t port) {
    std::lock_guard operations(operationsLock);
    // The I/O worker owns the socket until close has joined it.
    if (workersStarted()) {
        kq::report("Connection in use: close it before connecting again.");
        return -1;
    }
    if (const int error = platform::startSockets(wsaData); error != 0) return error;

    // A connection that is connected again gives up its old socket first.
    platform::closeSocket(socketHandle);
    socketHandle = platform::createTcpSocket();
    if (socketHandle == platform::InvalidSocket) {
        kq::report("Error at socket(): " + std::to_string(platform::lastSocketError()));
        platform::stopSockets(wsaData);
        return -1;
    }

    serverAddress = platform::makeEndpoint(host, port);
    if (!platform::connectSocket(socketHandle, serverAddress)) {
        kq::report("Failed to connect.");
        // The socket is released with the socket library, and its handle made
        // invalid so that a later send fails instead of reaching a reused one.
        platform::closeSocket(socketHandle);
        platform::stopSockets(wsaData);
        return -1;
    }
    closed = false;
    closing = false;
    sendQueue.reopen();
    return 0;
}

int kqConnection::sendPdu(std::string pdu) {
    try {
        if (pdu.empty()) return -1;
        const long sent = platform::sendBytes(socketHandle, pdu.data(), pdu.size());
        if (sent != static_cast<long>(pdu.size())) {
            // close shuts the socket down to free a blocked send; that is not
            // a failure of the connection.
            if (closing) return -1;
            kq::endProcess(kq::Fatal::SendFailed);
        }
        return 0;
    } catch (const std::exception& failure) {
        kq::report(std::string("Exception@sendPdu(): ") + failure.what());
        return -2;
    }
}

std::int32_t kqConnection::close() {
    std::lock_guard operations(operationsLock);
    if (closed) return 0;
    closing = true;
    // From here on sendMessage and the keep-alive queue nothing: every PDU
    // queued before is either written below or counted as left.
    sendQueue.shut();
    wakeKeepAlive();
    if (keepAliveThreadHandle.joinable()) keepAliveThreadHandle.join();

    sendQueue.waitDrained(std::chrono::milliseconds(settings.closeDrainTimeoutMs));

    loggedIn = false;
    workersRun = false;
    sendQueue.wake();
    // Frees a send blocked on a gateway that stopped reading, and ends a
    // pending wait or recv at once.
    platform::shutdownSocket(socketHandle);
    if (receiveThreadHandle.joinable()) receiveThreadHandle.join();

    if (const std::size_t left = sendQueue.count(); left > 0)
        kq::report(std::to_string(left) + " queued PDUs were not sent.");

    // The socket is closed only after the worker has left its loop, so it is
    // never closed under a running wait or recv.
    platform::closeSocket(socketHandle);
    sendQueue.closeWake();
    if (wsaData.started) platform::stopSockets(wsaData);
    closed = true;
    return 0;
}
