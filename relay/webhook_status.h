// What the webhooks tell about themselves, for GET /v1/webhooks, the metrics
// and the status page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kq::relay {

struct WebhookStatus {
    std::string url;
    std::vector<std::string> events;
    std::uint64_t backlog = 0;                      // events stored and not yet delivered or given up
    std::optional<std::int64_t> oldestPendingAtMs;  // Unix ms of the oldest pending event
    std::string lastError;                          // empty when none
    std::optional<std::int64_t> nextAttemptAtMs;    // Unix ms of the next try, when one is waiting
    std::uint64_t delivered = 0;
    std::uint64_t givenUp = 0;
};

// Filled by the webhooks; empty when none are configured.
using WebhookStatusSource = std::function<std::vector<WebhookStatus>()>;

}  // namespace kq::relay
