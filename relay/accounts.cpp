/*
 * Runs the relay's accounts, each a kqClient handle with its own outbox store, all on one shared
 * loop. Submissions go down through an Account to kqClient; connection changes, outcomes and
 * inbound messages come back through a callback, become RelayEvents and are published to the event
 * stream. On start, an account is opened first and then settled against the ids the caller still
 * holds as unfinished, so that outcomes recorded before a crash are applied. A shared mutex guards
 * the client handle: users hold it shared, and closing takes it exclusively before freeing. The
 * loop is freed after the accounts have closed.
 */
#include "accounts.h"

#include "clock.h"
#include "log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kq::relay {

namespace {

constexpr int LoopThreads = 1;

std::string fieldsToString(const char* text) { return text ? text : ""; }

// The first field with the key wins. A missing field and an empty one both give "", and the
// explicit size keeps any zero bytes inside the value.
std::string fieldValue(const kqc_event& event, const char* key) {
    for (std::size_t i = 0; i < event.field_count; ++i) {
        if (std::strcmp(event.fields[i].key, key) == 0)
            return std::string(event.fields[i].value, event.fields[i].value_size);
    }
    return "";
}

// kqClient's outcome as the API's status word; nullptr for one the relay
// does not record (UNSENT: with a store it stays queued for the next open).
const char* statusOf(int outcome, bool& final) {
    // Cleared first, so an outcome that is not recorded also reads as not final.
    final = false;
    switch (outcome) {
    case KQC_ACCEPTED: return "accepted";
    case KQC_TIMEOUT: return "sent";
    case KQC_DEFERRED: return "deferred";
    case KQC_UNCONFIRMED: return "unconfirmed";
    // These four end a message. settleEnded applies no others, while handle also publishes the
    // interim ones above.
    case KQC_DELIVERED: final = true; return "delivered";
    case KQC_FAILED: final = true; return "failed";
    case KQC_REJECTED: final = true; return "rejected";
    case KQC_EXPIRED: final = true; return "expired";
    default: return nullptr;
    }
}

const char* stateName(int state) {
    switch (state) {
    case KQC_CONNECTING: return "connecting";
    case KQC_UP: return "up";
    case KQC_DOWN: return "down";
    default: return "closed";
    }
}

}  // namespace

// The per-connection arrays are sized once from the settings and never grow, so handle checks an
// event's connection number against the same count before it indexes them.
Account::Account(const AccountSettings& settings, const EventStream& events)
    : config(settings),
      events(events),
      states(new std::atomic<int>[static_cast<std::size_t>(settings.connections)]),
      refused(new std::atomic<bool>[static_cast<std::size_t>(settings.connections)]) {
    // Stored explicitly because, before C++20, a default-constructed atomic holds no defined
    // value. No connection counts as refused until an event says so.
    for (int i = 0; i < settings.connections; ++i) {
        states[static_cast<std::size_t>(i)] = KQC_CONNECTING;
        refused[static_cast<std::size_t>(i)] = false;
    }
}

Account::~Account() { close(); }

// On failure, fills `error` and leaves the client null, which submit, view and close all treat as
// closed.
bool Account::open(kqc_loop* loop, const std::string& storePath, int drainMs, std::string& error) {
    std::string gateways;
    // Joins the list with commas and no trailing one: "a:1" and "b:2" become "a:1,b:2".
    for (const auto& gateway : config.gateways) gateways += (gateways.empty() ? "" : ",") + gateway;
    kqc_options options;
    // Has to precede the assignments below, which it would otherwise overwrite.
    kqc_options_init(&options);
    options.gateways = gateways.c_str();
    options.user = config.user.c_str();
    options.password = config.password.value.c_str();
    options.connections = config.connections;
    options.tls = config.tls ? 1 : 0;
    // Here and below, an empty setting is passed as a null pointer rather than as an empty string.
    options.tls_ca_file = config.caFile.empty() ? nullptr : config.caFile.c_str();
    options.tls_server_name = config.serverName.empty() ? nullptr : config.serverName.c_str();
    options.tls_cert_file = config.certFile.empty() ? nullptr : config.certFile.c_str();
    options.tls_key_file = config.keyFile.empty() ? nullptr : config.keyFile.c_str();
    options.max_rate = config.maxRate;
    options.max_in_flight = config.maxInFlight;
    options.retry_codes = config.retryCodes.empty() ? nullptr : config.retryCodes.c_str();
    options.message_ttl_ms = config.messageTtlSeconds * 1000;
    options.max_queued = config.maxQueued;
    // Resending after a drop could deliver a message twice, so an at-most-once account holds
    // instead.
    options.after_drop = config.atMostOnce ? KQC_HOLD : KQC_RESEND;
    options.close_drain_ms = drainMs;
    options.store_path = storePath.c_str();
    options.loop = loop;
    options.callback = &Account::onEvent;
    // The callback gets this address back, so the Account must stay in place while the client
    // lives. Accounts keeps each one behind a unique_ptr, so growth of its vector does not move
    // them.
    options.context = this;
    const int status = kqc_open(&options, &client);
    if (status != KQC_OK) {
        error = "account " + config.name + ": kqClient did not open (" + kqc_strerror(status) + ")";
        client = nullptr;
        return false;
    }
    if (const char* marker = std::getenv("KQ_RELAY_TEST_DIE_AT_FINAL")) dieAtFinal = marker;
    // What an earlier run left in the outbox goes on by itself; the log says how much.
    std::size_t waiting = 0, accepted = 0;
    // A lambda passed as a C callback cannot capture, so the counters and the id list travel
    // through the context pointer.
    struct Counts {
        std::size_t& waiting;
        std::size_t& accepted;
        std::vector<std::string>& ids;
    } counts{waiting, accepted, recoveredIds};
    kqc_recovered(client, [](const kqc_recovered_message* message, void* context) {
        auto* seen = static_cast<Counts*>(context);
        ++(message->accepted ? seen->accepted : seen->waiting);
        seen->ids.emplace_back(message->message_id);
    }, &counts);
    // settleEnded looks ids up by binary search, which needs them sorted.
    std::sort(recoveredIds.begin(), recoveredIds.end());
    if (waiting + accepted > 0)
        logLine(LogLevel::Info, "account " + config.name + ": its outbox kept " + std::to_string(waiting) +
                                    " message(s) to send and " + std::to_string(accepted) +
                                    " awaiting a report from an earlier run");
    return true;
}

// Covers a crash between kqClient recording a final outcome and the relay applying it. For an
// unfinished id that is no longer in the outbox, it asks kqClient how the message ended and
// publishes that as an ordinary outcome event. Returns how many were published; it has to run
// after open, which fills recoveredIds.
std::size_t Account::settleEnded(const std::vector<std::string>& unfinished) {
    std::size_t settled = 0;
    for (const std::string& id : unfinished) {
        // Still in the outbox: its outcome comes as an event.
        if (std::binary_search(recoveredIds.begin(), recoveredIds.end(), id)) continue;
        RelayEvent relayed;
        relayed.account = config.name;
        relayed.clientId = id;
        const int status = kqc_ended(client, id.c_str(), [](const kqc_ended_message* message, void* context) {
            auto* into = static_cast<RelayEvent*>(context);
            const char* word = statusOf(message->outcome, into->final);
            // Leaves `final` false for anything unfinished or unrecorded, and the check after the
            // call then skips the id.
            if (!word || !into->final) return;
            into->kind = RelayEvent::Kind::Outcome;
            into->status = word;
            into->statusCode = message->status_code;
            into->statusMessage = message->status_message;
            into->attempts = message->attempts;
            // Its history row at the time kqClient recorded the end.
            into->atMs = message->ended_at_ms;
        }, &relayed);
        if (status != KQC_OK || !relayed.final) continue;
        events.publish(relayed);
        ++settled;
    }
    // Only needed for this: the list goes.
    std::vector<std::string>().swap(recoveredIds);
    if (settled > 0)
        logLine(LogLevel::Info, "account " + config.name + ": " + std::to_string(settled) +
                                    " final outcome(s) kqClient had recorded before a crash were applied");
    return settled;
}

// The return value is kqClient's status for the whole batch. `queued` and `ids` are filled
// whatever that status is once the client has been called, so a caller must look at them even on
// an error.
int Account::submit(const std::vector<Submission>& messages, std::vector<std::string>& ids, std::size_t& queued) {
    std::vector<kqc_sms> sms(messages.size());
    std::vector<kqc_submit_options> options(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Submission& message = messages[i];
        // These structs only borrow the strings' characters, so `messages` must stay unchanged
        // until the submit call returns.
        sms[i] = kqc_sms{message.to.c_str(), message.text.c_str(), message.from.c_str(), message.type.c_str(), nullptr};
        kqc_submit_options_init(&options[i]);
        options[i].priority = message.priority;
        options[i].ttl_ms = message.ttlMs;
        options[i].key = message.key.empty() ? nullptr : message.key.c_str();
    }
    // Each slot holds an id of up to eight characters and its terminating zero.
    std::vector<char[9]> raw(messages.size());
    queued = 0;
    // Shared, so submissions and views can run side by side, while close cannot free the client
    // under them.
    std::shared_lock<std::shared_mutex> guard(clientLock);
    if (!client) return KQC_ERR_CLOSED;
    const int status = kqc_submit_many_ex(client, sms.data(), options.data(), sms.size(), raw.data(), &queued);
    ids.clear();
    // Only the first `queued` slots are read: with 5 messages and 3 queued, ids gets 3 entries,
    // for messages 0 to 2.
    for (std::size_t i = 0; i < queued; ++i) ids.emplace_back(raw[i]);
    return status;
}

// Once the client has been freed, a later call, such as the destructor's, finds a null handle and
// returns at once.
void Account::close() {
    kqc_client* open = nullptr;
    {
        std::shared_lock<std::shared_mutex> guard(clientLock);
        open = client;
    }
    if (!open) return;
    // Set before kqc_close, so the CLOSED states it brings about are not taken for refusals in
    // handle.
    closing = true;
    // Called without the lock, because draining can take a while and submit and view would
    // otherwise wait for it.
    kqc_close(open);
    // Waits for the shared holders to leave; whoever takes the lock afterwards sees the null
    // handle.
    std::unique_lock<std::shared_mutex> guard(clientLock);
    kqc_free(client);
    client = nullptr;
}

// True only when every connection has been refused; a single one that has not keeps the account
// going.
bool Account::stopped() const {
    for (int i = 0; i < config.connections; ++i)
        if (!refused[static_cast<std::size_t>(i)]) return false;
    return true;
}

AccountView Account::view() const {
    AccountView view;
    view.name = config.name;
    view.connections = config.connections;
    {
        std::shared_lock<std::shared_mutex> guard(clientLock);
        if (client) kqc_stats_get(client, &view.stats);
    }
    // Counted from the states that handle stores, not from kqClient's statistics, so it also works
    // once the client is gone.
    for (int i = 0; i < config.connections; ++i)
        if (states[static_cast<std::size_t>(i)] == KQC_UP) ++view.connectionsUp;
    // Tested first, since a stopped account has no connection up and would otherwise read as
    // "down". With 3 connections, 3 up is "up", 1 or 2 "degraded" and 0 "down".
    if (stopped()) view.state = "stopped";
    else if (view.connectionsUp == config.connections) view.state = "up";
    else if (view.connectionsUp > 0) view.state = "degraded";
    else view.state = "down";
    return view;
}

void Account::onEvent(const kqc_event* event, void* context) { static_cast<Account*>(context)->handle(*event); }

// Turns one kqClient event into at most one RelayEvent. Cases that return early publish nothing: a
// connection number out of range, an outcome without a status word, log lines and unknown types.
void Account::handle(const kqc_event& event) {
    RelayEvent relayed;
    relayed.account = config.name;
    relayed.atMs = nowMs();
    switch (event.type) {
    case KQC_EVENT_STATE: {
        const auto index = static_cast<std::size_t>(event.connection);
        if (event.connection < 0 || event.connection >= config.connections) return;
        states[index] = event.state;
        const std::string reason = fieldsToString(event.reason);
        // A connection that comes up again takes back its earlier refusal, so stopped() can turn
        // false again.
        if (event.state == KQC_UP) refused[index] = false;
        // CLOSED outside kqc_close: the gateway refused the logins (or its TLS) for good.
        if (event.state == KQC_CLOSED && !closing) refused[index] = true;
        logLine(event.state == KQC_DOWN ? LogLevel::Warning : LogLevel::Info,
                "account " + config.name + ": connection " + std::to_string(event.connection) + " " +
                    stateName(event.state) + (reason.empty() ? "" : " (" + reason + ")"));
        relayed.kind = RelayEvent::Kind::Connection;
        relayed.connection = event.connection;
        relayed.state = event.state;
        relayed.reason = reason;
        break;
    }
    case KQC_EVENT_OUTCOME: {
        const char* status = statusOf(event.outcome, relayed.final);
        if (!status) return;
        // Test hook, active only when the environment variable named a marker file. Removing the
        // file makes the exit happen once per marker, and it comes before the publish, leaving
        // exactly the gap that settleEnded closes on the next start.
        if (relayed.final && !dieAtFinal.empty() && ::unlink(dieAtFinal.c_str()) == 0) ::_exit(75);
        relayed.kind = RelayEvent::Kind::Outcome;
        relayed.clientId = fieldsToString(event.message_id);
        relayed.status = status;
        relayed.statusCode = fieldsToString(event.status_code);
        relayed.statusMessage = fieldsToString(event.status_message);
        relayed.attempts = event.attempts;
        break;
    }
    case KQC_EVENT_INBOUND:
        relayed.kind = RelayEvent::Kind::Inbound;
        relayed.from = fieldValue(event, "originator");
        relayed.to = fieldValue(event, "recipient");
        relayed.text = fieldValue(event, "messagedata");
        // The log tells that a message came, without its numbers or text.
        logLine(LogLevel::Info, "account " + config.name + ": inbound SMS received");
        break;
    case KQC_EVENT_LOG:
        logLine(event.log_level == KQC_LOG_ERROR ? LogLevel::Error
                : event.log_level == KQC_LOG_WARNING ? LogLevel::Warning
                                                     : LogLevel::Info,
                "account " + config.name + ": " + fieldsToString(event.reason));
        return;
    default:
        return;
    }
    events.publish(relayed);
}

Accounts::~Accounts() { close(); }

// Stops at the first account that fails. Those opened before it stay in the list, and they and the
// loop are released by close(), which the destructor also calls.
bool Accounts::open(const Config& config, const std::string& dataDirPath, const EventStream& events,
                    std::string& error, const Unfinished& unfinished) {
    if (kqc_loop_open(LoopThreads, &loop) != KQC_OK) {
        error = "the accounts' loop did not start";
        return false;
    }
    for (const auto& settings : config.accounts) {
        auto account = std::make_unique<Account>(settings, events);
        const std::string store = dataDirPath + "/accounts/" + settings.name + ".outbox";
        if (!account->open(loop, store, config.drainSeconds * 1000, error)) return false;
        // Settled before the account joins the list, so find() cannot return it until its old
        // outcomes have been published.
        if (unfinished) account->settleEnded(unfinished(settings.name));
        logLine(LogLevel::Info, "account " + settings.name + ": opened, " + std::to_string(settings.connections) +
                                    " connection(s), store " + store);
        accounts.push_back(std::move(account));
    }
    return true;
}

void Accounts::close() {
    // Each account drains at the same time, so the wait is drain_seconds at
    // most, whatever their number.
    std::vector<std::thread> closers;
    // Capturing a reference to the list's element is sound because the vector is not changed
    // before the joins below.
    for (auto& account : accounts) closers.emplace_back([&account] { account->close(); });
    for (auto& closer : closers) closer.join();
    // Comes after the joins, since the accounts' clients run on this loop. The null set next keeps
    // a second close() from freeing it again.
    if (loop) kqc_loop_free(loop);
    loop = nullptr;
}

// The pointer stays owned by this object. Closed accounts remain in the list and are still found,
// and submitting to one gives KQC_ERR_CLOSED.
Account* Accounts::find(const std::string& name) const {
    for (const auto& account : accounts)
        if (account->settings().name == name) return account.get();
    return nullptr;
}

}  // namespace kq::relay
