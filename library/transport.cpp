// The connection's socket: connect, sendPdu and close.
#include "kqConnection.h"

#include "diagnostics.h"

#include <exception>

namespace platform = kq::platform;

std::int32_t kqConnection::connect(std::string host, std::uint16_t port) {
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
            kq::endProcess("send() failed.", -1);
        }
        return 0;
    } catch (const std::exception& failure) {
        kq::report(std::string("Exception@sendPdu(): ") + failure.what());
        return -2;
    }
}

std::int32_t kqConnection::close() {
    if (closed) return 0;
    closing = true;
    {
        std::lock_guard lock(stateLock);
    }
    stateChanged.notify_all();
    if (keepAliveThreadHandle.joinable()) keepAliveThreadHandle.join();

    waitForDrain();

    loggedIn = false;
    wakeWorker();
    // Frees a send blocked on a gateway that stopped reading, and ends a
    // pending wait or recv at once.
    platform::shutdownSocket(socketHandle);
    if (receiveThreadHandle.joinable()) receiveThreadHandle.join();

    if (const std::size_t left = queuedCount(); left > 0)
        kq::report(std::to_string(left) + " queued PDUs were not sent.");

    // The socket is closed only after the worker has left its loop, so it is
    // never closed under a running wait or recv.
    platform::closeSocket(socketHandle);
    platform::closeWakeChannel(wake);
    if (wsaData.started) platform::stopSockets(wsaData);
    closed = true;
    return 0;
}
