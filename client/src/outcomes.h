// What becomes of a message when the gateway answers or a deadline passes:
// acceptance, rejection, delivery report, inbound SMS, expiry, the accept
// time-out, the end of a report wait. Each outcome is decided here, once,
// and passed on through the events. Loop thread only.
#pragma once

#include "connection_host.h"
#include "decode.h"
#include "events.h"
#include "handoff.h"
#include "loop.h"
#include "outbox.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kq::client {

class Outcomes {
public:
    struct Hooks {
        // A quiet gateway on this connection is asked whether it is there.
        std::function<void(int connection)> probe;
        // Messages have left the outbox: a closing client may be done.
        std::function<void()> settled;
    };

    Outcomes(Loop& loop, Outbox& outbox, Handoff& handoff, Events& events, Hooks hooks);

    // A PDU of the gateway after login, and what its connection owes for it.
    ConnectionHost::Reply handle(int connection, std::string_view body);
    // Keeps the deadline timer armed for the outbox's next deadline.
    void armDue();
    void stop();

private:
    void onAcceptance(int connection, const GatewayPdu& pdu);
    void onReport(int connection, const GatewayPdu& pdu);
    void onDue();
    void accept(int connection, Message& message, const GatewayPdu* pdu, Clock::time_point now);
    // A final outcome before acceptance: the record goes, then the event,
    // and the id is free once the application has heard of it.
    void endUnaccepted(int connection, Message& message, int outcome, const GatewayPdu* pdu);

    Loop& loop;
    Outbox& outbox;
    Handoff& handoff;
    Events& events;
    const Hooks hooks;

    asio::steady_timer dueTimer;
    std::optional<Clock::time_point> dueArmedFor;
    // Kept from one gateway PDU to the next for its buffers.
    GatewayPdu decoded;
};

}  // namespace kq::client
