// The relay's counters, written as Prometheus text for /metrics. They count
// from the start of this process; the gauges are read when asked.
#pragma once

#include "accounts.h"
#include "events.h"
#include "webhooks.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kq::relay {

class Metrics {
public:
    // Subscribed to the event stream: each outcome counts once by status.
    void countEvent(const RelayEvent& event);
    void countQueued(const std::string& account, std::size_t count);
    void countRequest(const std::string& route, int code, std::chrono::steady_clock::duration took);

    // The webhooks' backlog and deliveries, read at each render.
    void watchWebhooks(std::function<std::vector<WebhookCounts>()> source) { webhooks = std::move(source); }

    std::string render(const Accounts& accounts);

private:
    static constexpr std::array<double, 12> Buckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                       0.05,   0.1,   0.25,   0.5,   1,    2.5};
    std::function<std::vector<WebhookCounts>()> webhooks;
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, std::uint64_t> messages;  // account, status
    std::map<std::pair<std::string, int>, std::uint64_t> requests;          // route, code
    std::array<std::uint64_t, Buckets.size()> bucketCounts{};
    std::uint64_t durationCount = 0;
    double durationSum = 0;
};

}  // namespace kq::relay
