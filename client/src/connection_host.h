// What a connection needs of the client it serves, and all it tells it: a
// connection moves bytes, the host decides what they mean for the messages.
// Each call comes from the connection's own thread; a host whose connections
// sit on several threads guards what they share.
#pragma once

#include "message.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kq::client {

class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;

    // Whether an SMS waits that `connection` may write now (its window and
    // the client's rate permitting; when the rate does not, the host offers
    // the queue again once it does).
    virtual bool hasSubmission(int connection) = 0;
    // A hint, without the host's lock: false when no SMS is queued (as of
    // the host's last look), so a connection inside its pacing gap need not
    // ask hasSubmission to know it has something to wake up for. A wrong
    // true costs one wake-up, which asks.
    virtual bool mayHaveSubmission() const { return true; }
    // The PDU of the next SMS for `connection`, with a transaction id drawn
    // from `drawTransactionId`, or "" when none waits; its accept time-out
    // runs from `now`.
    virtual std::string takeSubmission(int connection, Clock::time_point now,
                                       const std::function<std::int32_t()>& drawTransactionId) = 0;
    // What a gateway PDU asks of the connection: its acknowledgement ("" for
    // none), to be written once the store has committed `afterCommit`, the
    // ticket of the writes that record what the PDU said (0: at once).
    // `answersSms`: the PDU is the first answer to an SMS of ours (its
    // acceptance or rejection, its report); at most two such come per SMS,
    // and their acknowledgements go ahead of queued SMS. Any other takes
    // turns with SMS, so a gateway cannot starve them.
    struct Reply {
        std::string acknowledgement;
        std::uint64_t afterCommit = 0;
        bool answersSms = false;
    };
    // A PDU of the gateway after login.
    virtual Reply received(int connection, std::string_view body) = 0;
    // The ticket the store has committed through; an acknowledgement waits
    // until its ticket is committed.
    virtual std::uint64_t committed() const { return ~std::uint64_t{0}; }
    // CONNECTING, UP, DOWN (with the back-off) or CLOSED.
    virtual void stateChanged(int connection, int state, const std::string& reason, int retryInMs) = 0;
    // The gateway refused the login with this reply body; the DOWN or CLOSED
    // that follows carries its status.
    virtual void loginRefused(int connection, std::string_view reply) {
        static_cast<void>(connection);
        static_cast<void>(reply);
    }
    virtual void log(int connection, int level, const std::string& line) = 0;
    // Messages written on the connection and not yet answered: a connection
    // fails back to its first address only when it has none.
    virtual std::size_t inFlightOn(int connection) const {
        static_cast<void>(connection);
        return 0;
    }
    // The connection's next attempt goes to another gateway address.
    virtual void addressChanged(int connection) { static_cast<void>(connection); }
    // The connection was lost while the SMS of this transaction was being
    // written: it never left whole. Told before the DOWN.
    virtual void writeLost(int connection, std::int32_t transactionId) {
        static_cast<void>(connection);
        static_cast<void>(transactionId);
    }
    // An acknowledgement that received() asked for has been written.
    virtual void acknowledgementWritten(int connection) { static_cast<void>(connection); }
    // A write has ended, or what was queued to write is gone: a closing
    // client may be done.
    virtual void writesSettled() = 0;
};

}  // namespace kq::client
