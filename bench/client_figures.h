// kqClient figures that kqClientBench and kqLoad share: a recording callback
// and the two latencies measured against the in-process gateway, which
// stamps every PDU it reads and writes.
#pragma once

#include "engine.h"
#include "kqClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kq::bench {

// Events of one client, with the time each callback began.
struct Events {
    using Clock = std::chrono::steady_clock;
    // Guards every member below. Code that reads them outside a waitFor condition must take it
    // while the client is open.
    std::mutex lock;
    std::condition_variable changed;
    // Running totals that are never reset, so a waiter asks for the next UP by number and cannot
    // miss one that came early.
    int ups = 0, downs = 0;
    std::vector<Clock::time_point> upAt, downAt;
    // Keyed by message id; a repeated outcome for the same id replaces the earlier time.
    std::map<std::string, Clock::time_point> accepted, delivered;

    static void callback(const kqc_event* e, void* context) {
        auto& self = *static_cast<Events*>(context);
        // Read before taking the lock, so that waiting for another thread does not count as
        // latency.
        const auto now = Clock::now();
        std::lock_guard guard(self.lock);
        if (e->type == KQC_EVENT_STATE && e->state == KQC_UP) {
            ++self.ups;
            self.upAt.push_back(now);
        }
        if (e->type == KQC_EVENT_STATE && e->state == KQC_DOWN) {
            ++self.downs;
            self.downAt.push_back(now);
        }
        if (e->type == KQC_EVENT_OUTCOME && e->outcome == KQC_ACCEPTED) self.accepted[e->message_id] = now;
        if (e->type == KQC_EVENT_OUTCOME && e->outcome == KQC_DELIVERED) self.delivered[e->message_id] = now;
        self.changed.notify_all();
    }

    // The condition is evaluated with the lock held: it may read the members directly but must not
    // lock again. Returns false if it still does not hold at the deadline.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(60)) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, deadline, done);
    }
};

// The options keep pointers to the password and to events. The events object must outlive the
// client, because callbacks write into it until the client is closed.
inline kqc_options clientOptions(std::uint16_t port, const char* password, Events& events) {
    kqc_options options;
    kqc_options_init(&options);
    options.host = "127.0.0.1";
    options.port = port;
    options.user = "admin";
    options.password = password;
    options.callback = &Events::callback;
    options.context = &events;
    return options;
}

struct Latencies {
    std::vector<double> submitToWireUs;      // kqc_submit to the gateway's read of the SMS
    std::vector<double> reportToCallbackUs;  // the gateway's write of a report to DELIVERED
};

// One message at a time on an idle connection: each waits for its report,
// both acknowledgements and the pacing gap before the next is submitted.
inline Latencies measureLatencies(int samples) {
    using namespace std::chrono_literals;
    using Clock = Events::Clock;
    const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    constexpr char Password[] = "bench";
    Latencies result;
    kq::sim::Options gateway;
    gateway.password = Password;
    gateway.reportDelayMs = 5;
    kq::sim::Engine engine(gateway);
    if (!engine.start()) return result;
    Events events;
    kqc_options options = clientOptions(engine.port(), Password, events);
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return result;
    // The result is not checked here; without a login the wait for a session below decides whether
    // anything is measured.
    events.waitFor([&] { return events.ups >= 1; });
    const auto session = engine.waitForSession(0, 10s);

    std::map<std::string, Clock::time_point> submitted;
    const kqc_sms sms{"0011111", "latency", nullptr, nullptr, nullptr};
    // Without a session nothing is submitted and both vectors stay empty, which callers must
    // expect.
    for (int i = 0; session && i < samples; ++i) {
        char id[9];
        // Taken before the call, so the cost of kqc_submit is part of the latency; the id is known
        // only afterwards.
        const auto at = Clock::now();
        if (kqc_submit(client, &sms, id) != KQC_OK) break;
        submitted[id] = at;
        events.waitFor([&] { return events.delivered.count(id) != 0; });
        // The count runs over the whole session, two for each message: after the first message it
        // must reach 2, after the third 6.
        session->waitForAcknowledgements(2 * static_cast<std::size_t>(i + 1), 10s);
        // Longer than the 10 ms a connection leaves between PDUs, so the next SMS is not held back
        // by pacing.
        std::this_thread::sleep_for(15ms);
    }
    if (session) {
        // Gateway and client run in one process on the same steady clock, so their times can be
        // subtracted directly.
        for (const auto& pdu : session->received()) {
            const auto id = pdu.fields.find("messageid");
            // A PDU with a status code is an acknowledgement, not the SMS; counting it would add a
            // second, later sample for the same id.
            if (id == pdu.fields.end() || pdu.fields.count("acceptreport.statuscode")) continue;
            if (const auto s = submitted.find(id->second); s != submitted.end())
                result.submitToWireUs.push_back(us(pdu.time - s->second));
        }
        // The client is still open and a callback could be writing to delivered. The submitted map
        // needs no lock, as only this thread uses it.
        std::lock_guard guard(events.lock);
        for (const auto& pdu : session->sent()) {
            const auto action = pdu.fields.find("action");
            const auto id = pdu.fields.find("messageid");
            // The gateway also sends other PDUs, such as acceptances; only delivery reports have a
            // matching DELIVERED time.
            if (action == pdu.fields.end() || action->second != "deliveryreport" || id == pdu.fields.end()) continue;
            if (const auto d = events.delivered.find(id->second); d != events.delivered.end())
                result.reportToCallbackUs.push_back(us(d->second - pdu.time));
        }
    }
    // Closed before events and the engine go out of scope, since callbacks still refer to events
    // until then.
    kqc_close(client);
    kqc_free(client);
    return result;
}

}  // namespace kq::bench
