// The gateway accounts: one kqClient each, all on one shared loop, each
// with its durable outbox in the data directory. Their callbacks become
// events on the relay's stream.
#pragma once

#include "config.h"
#include "events.h"

#include <kqClient.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kq::relay {

// One message as kqClient takes it.
struct Submission {
    std::string to, from, type, text, key;
    int priority = KQC_PRIORITY_NORMAL;
    int ttlMs = 0;
};

struct AccountView {
    std::string name;
    std::string state;  // up, degraded, down, stopped
    int connectionsUp = 0;
    int connections = 0;
    kqc_stats stats{};
};

class Account {
public:
    Account(const AccountSettings& settings, const EventStream& events);
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Opens the client on `loop` with its store at `storePath`; false with
    // `error` naming the account.
    bool open(kqc_loop* loop, const std::string& storePath, int drainMs, std::string& error);
    // For each of `unfinished` (kqClient ids whose records are not final)
    // that the outbox no longer holds, the final outcome kqClient committed
    // and a crash kept from the callback, published as its event then.
    // Returns how many it published.
    std::size_t settleEnded(const std::vector<std::string>& unfinished);
    // In order; kqClient's status, its ids and how many it queued.
    int submit(const std::vector<Submission>& messages, std::vector<std::string>& ids, std::size_t& queued);
    void close();

    const AccountSettings& settings() const { return config; }
    AccountView view() const;
    // Every connection refused its logins for good.
    bool stopped() const;

private:
    static void onEvent(const kqc_event* event, void* context);
    void handle(const kqc_event& event);

    AccountSettings config;
    const EventStream& events;
    // Guards the pointer, not the client: kqc_close runs without it, so views
    // and refused submits go on while the account drains.
    mutable std::shared_mutex clientLock;
    kqc_client* client = nullptr;
    std::atomic<bool> closing{false};
    std::unique_ptr<std::atomic<int>[]> states;
    std::unique_ptr<std::atomic<bool>[]> refused;
    std::vector<std::string> recoveredIds;  // what the outbox kept at open
    // For tests only: the first final outcome, after kqClient's commit and
    // before the relay records it, ends the process when this file can be
    // removed (KQ_RELAY_TEST_DIE_AT_FINAL).
    std::string dieAtFinal;
};

class Accounts {
public:
    // The kqClient ids of an account's records that are not final.
    using Unfinished = std::function<std::vector<std::string>(const std::string& account)>;
    ~Accounts();
    // `unfinished`: asked after each open, so outcomes kqClient ended in a
    // run that was killed before the relay recorded them reach the records.
    bool open(const Config& config, const std::string& dataDirPath, const EventStream& events, std::string& error,
              const Unfinished& unfinished = {});
    // kqc_close on each: they drain within drain_seconds, then the loop goes.
    // The accounts stay listed (closed), so late readers find them.
    void close();
    Account* find(const std::string& name) const;
    const std::vector<std::unique_ptr<Account>>& all() const { return accounts; }

private:
    kqc_loop* loop = nullptr;
    std::vector<std::unique_ptr<Account>> accounts;
};

}  // namespace kq::relay
