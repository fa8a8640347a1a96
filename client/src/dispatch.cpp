#include "dispatch.h"

#include <algorithm>

namespace kq::client {
namespace {

// What the connections can write at most, SMS and acknowledgements
// together: where the rate climbs back to after a deferral without max_rate.
double ceilingOf(const Settings& settings) {
    return settings.connections * (1000.0 / protocol::MinSendGapMs);
}

}  // namespace

Dispatch::Dispatch(Shard& home, Serial& serial, const Outbox& outbox,
                   const std::vector<std::unique_ptr<Connection>>& connections, const Settings& settings)
    : serial(serial),
      outbox(outbox),
      connections(connections),
      maxInFlight(settings.maxInFlight),
      asking(static_cast<std::size_t>(settings.connections), 0),
      rate(settings.maxRate, ceilingOf(settings)),
      rateTimer(home.context()) {}

bool Dispatch::mayWrite(int connection) {
    queuedHint.store(outbox.hasQueued(), std::memory_order_relaxed);
    if (!outbox.hasQueued()) {
        asked(connection);
        return false;
    }
    // A window opens with an answer, which pumps its writer.
    if (maxInFlight != 0 && outbox.inFlightOn(connection) >= maxInFlight) return false;
    if (!rate.limiting()) return true;
    Clock::time_point next;
    if (rate.allows(Clock::now(), next)) return true;
    asked(connection);
    armRate(next);
    return false;
}

void Dispatch::asked(int connection) {
    char& flag = asking[static_cast<std::size_t>(connection)];
    if (flag) return;
    flag = 1;
    askingList.push_back(connection);
}

void Dispatch::forget(int connection) {
    char& flag = asking[static_cast<std::size_t>(connection)];
    if (!flag) return;
    flag = 0;
    const auto listed = std::find(askingList.begin(), askingList.end(), connection);
    if (listed != askingList.end()) askingList.erase(listed);
}

void Dispatch::offer() {
    queuedHint.store(outbox.hasQueued(), std::memory_order_relaxed);
    if (!outbox.hasQueued() || stopped || askingList.empty()) return;
    // The least loaded connections are offered the queue first. One that
    // is writing or waiting out its pacing gap takes the queue's head by
    // itself when it is free again, so only those that asked are offered.
    // Taken out of the list: a connection pumped here that asks again goes
    // back into it.
    std::vector<int> candidates;
    candidates.swap(askingList);
    std::stable_sort(candidates.begin(), candidates.end(), [this](int a, int b) {
        return outbox.inFlightOn(a) < outbox.inFlightOn(b);
    });
    // Each is posted to, even on this thread, so that its write runs after
    // the client's lock is let go rather than under it, and counted against
    // what is queued. Under a rate only one may go at a time.
    std::size_t posted = 0;
    for (const int connection : candidates) {
        // Down since it asked.
        if (!asking[static_cast<std::size_t>(connection)]) continue;
        const bool more = outbox.queued() > posted && (!rate.limiting() || posted == 0);
        if (!more || stopped) {
            askingList.push_back(connection);
            continue;
        }
        asking[static_cast<std::size_t>(connection)] = 0;
        Connection& target = *connections[static_cast<std::size_t>(connection)];
        asio::post(target.shard().context(), target.track([&target] { target.pump(); }));
        ++posted;
    }
}

void Dispatch::written(Clock::time_point now, std::uint64_t writeSeq) {
    queuedHint.store(outbox.hasQueued(), std::memory_order_relaxed);
    rate.sent(now, writeSeq);
}

void Dispatch::stop() {
    stopped = true;
    rateTimer.cancel();
}

void Dispatch::armRate(Clock::time_point when) {
    if (rateArmed) return;
    rateArmed = true;
    rateTimer.expires_at(when);
    rateTimer.async_wait(serial.wrap([this](const asio::error_code& error) {
        rateArmed = false;
        if (!error) offer();
    }));
}

}  // namespace kq::client
