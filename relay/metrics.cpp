/*
 * Counts relay events, queued messages and HTTP requests, and writes them with the current state
 * of accounts and webhooks as Prometheus text. The count methods add to maps and totals under one
 * mutex, and render() holds the same mutex while it writes, so the figures of one answer belong
 * together. Gauges are not stored: render() fetches them from the accounts and the webhook source
 * before it takes the mutex.
 */
#include "metrics.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

namespace kq::relay {

namespace {

// Label values are names from the configuration and route patterns, but the
// format asks for these three escaped all the same.
std::string label(const std::string& value) {
    // The value ends up between double quotes: a"b becomes a\"b, and a line break becomes a
    // backslash and an n, since a real one would end the sample's line.
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"') escaped += '\\';
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

// The shortest text that reads back as the same double, whatever the
// locale: a stream's six digits would round a growing sum into steps.
std::string number(double value) {
    // to_chars would write "nan" and "inf"; these are the spellings the Prometheus format uses.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
    // 32 always suffice. to_chars adds no terminating NUL, hence the string is built from two
    // pointers.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general);
    return std::string(text, written.ptr);
}

}  // namespace

// A message counts again under each further status it reports, so the sum over all statuses is not
// the number of messages.
void Metrics::countEvent(const RelayEvent& event) {
    if (event.kind != RelayEvent::Kind::Outcome) return;
    std::lock_guard<std::mutex> guard(lock);
    ++messages[{event.account, event.status}];
}

// A new pair starts at 0 in the map, so a count of 0 still makes the series appear.
void Metrics::countQueued(const std::string& account, std::size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    messages[{account, "queued"}] += count;
}

void Metrics::countRequest(const std::string& route, int code, std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::lock_guard<std::mutex> guard(lock);
    ++requests[{route, code}];
    // Buckets are cumulative, as the format wants: 0.003 s adds to the nine buckets from 0.005 up
    // to 2.5. A request of 3 s adds to none of them and shows only in durationCount.
    for (std::size_t i = 0; i < Buckets.size(); ++i)
        if (seconds <= Buckets[i]) ++bucketCounts[i];
    ++durationCount;
    durationSum += seconds;
}

std::string Metrics::render(const Accounts& accounts) {
    // Read before the lock: kqClient may hold its own while it runs the
    // callback that counts an outcome here.
    std::vector<AccountView> views;
    for (const auto& account : accounts.all()) views.push_back(account->view());
    // Without a source the webhook metrics keep their HELP and TYPE lines but have no samples. The
    // source is read without the mutex, so watchWebhooks() belongs before the first concurrent
    // render.
    const std::vector<WebhookCounts> hooks = webhooks ? webhooks() : std::vector<WebhookCounts>{};
    std::ostringstream out;
    std::lock_guard<std::mutex> guard(lock);
    out << "# HELP kq_messages_total Messages that reached a status, by account and status.\n"
           "# TYPE kq_messages_total counter\n";
    for (const auto& [key, count] : messages)
        out << "kq_messages_total{account=\"" << label(key.first) << "\",status=\"" << label(key.second) << "\"} "
            << count << "\n";
    out << "# HELP kq_messages Messages in each stage of kqClient's outbox now.\n"
           "# TYPE kq_messages gauge\n";
    // The samples of one metric must stand together under its TYPE line, so one pass over the
    // accounts collects these two aside while the stage gauges go straight out.
    std::ostringstream up, rate;
    for (const auto& view : views) {
        const std::string name = label(view.name);
        out << "kq_messages{account=\"" << name << "\",stage=\"queued\"} " << view.stats.queued << "\n"
            << "kq_messages{account=\"" << name << "\",stage=\"in_flight\"} " << view.stats.in_flight << "\n"
            << "kq_messages{account=\"" << name << "\",stage=\"awaiting_report\"} " << view.stats.awaiting_report
            << "\n";
        up << "kq_connections_up{account=\"" << name << "\"} " << view.connectionsUp << "\n";
        rate << "kq_send_rate{account=\"" << name << "\"} " << number(view.stats.rate) << "\n";
    }
    out << "# HELP kq_connections_up Logins of the account that are up.\n"
           "# TYPE kq_connections_up gauge\n"
        << up.str()
        << "# HELP kq_send_rate SMS per second the account's client allows itself now (0: no limit).\n"
           "# TYPE kq_send_rate gauge\n"
        << rate.str();
    out << "# HELP kq_webhook_backlog Events stored for the webhook and not yet delivered or given up.\n"
           "# TYPE kq_webhook_backlog gauge\n";
    for (const auto& hook : hooks) out << "kq_webhook_backlog{url=\"" << label(hook.url) << "\"} " << hook.backlog << "\n";
    out << "# HELP kq_webhook_deliveries_total Webhook requests by result: delivered, failed (a try), given_up.\n"
           "# TYPE kq_webhook_deliveries_total counter\n";
    for (const auto& hook : hooks) {
        const std::string url = label(hook.url);
        out << "kq_webhook_deliveries_total{url=\"" << url << "\",result=\"delivered\"} " << hook.delivered << "\n"
            << "kq_webhook_deliveries_total{url=\"" << url << "\",result=\"failed\"} " << hook.failed << "\n"
            << "kq_webhook_deliveries_total{url=\"" << url << "\",result=\"given_up\"} " << hook.givenUp << "\n";
    }
    out << "# HELP kq_http_requests_total HTTP requests answered, by route and status code.\n"
           "# TYPE kq_http_requests_total counter\n";
    for (const auto& [key, count] : requests)
        out << "kq_http_requests_total{route=\"" << label(key.first) << "\",code=\"" << key.second << "\"} "
            << count << "\n";
    out << "# HELP kq_http_request_duration_seconds Time from a request's arrival to its answer.\n"
           "# TYPE kq_http_request_duration_seconds histogram\n";
    // countRequest() already made these cumulative; adding them up here would count requests
    // twice.
    for (std::size_t i = 0; i < Buckets.size(); ++i)
        out << "kq_http_request_duration_seconds_bucket{le=\"" << number(Buckets[i]) << "\"} " << bucketCounts[i]
            << "\n";
    // The +Inf bucket has to equal the _count sample, so both are written from durationCount.
    out << "kq_http_request_duration_seconds_bucket{le=\"+Inf\"} " << durationCount << "\n"
        << "kq_http_request_duration_seconds_sum " << number(durationSum) << "\n"
        << "kq_http_request_duration_seconds_count " << durationCount << "\n";
    return out.str();
}

}  // namespace kq::relay
