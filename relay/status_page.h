// The status page at GET / and the figures it fetches from GET /status.json:
// per account its state, connections, rate, queue, outcomes and the last
// 15 minutes' throughput, and the webhooks' backlog. Neither carries message
// content or a phone number, as neither asks for a token.
#pragma once

#include "accounts.h"
#include "api.h"
#include "traffic.h"
#include "webhook_status.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kq::relay {

using AccountViewSource = std::function<std::vector<AccountView>()>;

class StatusPage {
public:
    StatusPage(AccountViewSource accounts, const Traffic& traffic, WebhookStatusSource webhooks);

    // The HTML, everything inline, with its Content-Security-Policy.
    HttpResponse page() const;
    // What the page shows, as of `nowMs`.
    HttpResponse status(std::int64_t nowMs) const;

    // The page's bytes and its policy, built once.
    const std::string& html() const { return body; }
    const std::string& contentSecurityPolicy() const { return policy; }

private:
    AccountViewSource accounts;
    const Traffic& traffic;
    WebhookStatusSource webhooks;
    std::string body, policy;
};

// A webhook's URL as the page may show it: scheme, host, port and path, no
// user, password, query or fragment, and "..." for each path segment of 20
// or more bytes (a secret often rides in those).
std::string displayedUrl(const std::string& url);
// A webhook's last error, at most 200 bytes, with every run of 6 or more
// digits (a phone number a receiver echoed, say) replaced by "#".
std::string displayedError(const std::string& error);

}  // namespace kq::relay
