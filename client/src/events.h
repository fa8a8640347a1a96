// Everything the application hears goes through here: events built blank
// (every string "", no fields, so a callback never meets NULL), passed to
// its callback under a guard that stops any exception, and nothing at all
// once the client has closed. The outcome counts of kqc_stats are kept as
// the outcomes are passed on, so they never disagree with the events.
#pragma once

#include "decode.h"
#include "kqClient.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kq::client {

kqc_event blankEvent(int type, int connection);

class Events {
public:
    Events(kqc_callback callback, void* context) : callback(callback), context(context) {}

    // `reply`: the gateway's refusal of the login, if that is the reason.
    void state(int connection, int state, const std::string& reason, int retryInMs = 0,
               const GatewayPdu* reply = nullptr);
    void log(int connection, int level, const std::string& line);
    // `pdu`: the gateway's PDU that gave the outcome, if one did; its status
    // and fields go with the event. Without one, `note` is its status message.
    void outcome(int connection, const std::string& id, int attempts, int outcome,
                 const GatewayPdu* pdu = nullptr, std::string_view note = {});
    void inbound(int connection, const GatewayPdu& pdu);
    // The outbox has room again after a submit found it full.
    void room();

    // From here on nothing reaches the callback.
    void silence() { silenced = true; }

    // The outcome counts, into `stats`; from any thread.
    void countsInto(kqc_stats& stats) const;

private:
    void count(int outcome);
    void emit(kqc_event& event);

    const kqc_callback callback;
    void* const context;
    bool silenced = false;
    // Kept from one event to the next for its buffer.
    std::vector<kqc_field> views;

    std::atomic<std::uint64_t> accepted{0}, rejected{0}, delivered{0}, failed{0}, timeouts{0}, expired{0},
        deferred{0};
};

}  // namespace kq::client
