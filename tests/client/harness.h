// What the kqClient tests share: a recorder for the events of one client, a
// gateway engine in-process, and the gateway PDUs a scripted test writes.
#pragma once

#include "engine.h"
#include "kqClient.h"
#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kqtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kq::sim::Engine;
using kq::sim::Session;

// Upper limit for the waits below, not a pause: each returns as soon as its condition holds, so
// only a failing wait takes the full time.
inline constexpr auto Deadline = 10s;
inline constexpr char Password[] = "pa55 word";

// One event, copied out of the callback.
struct Seen {
    int type = 0;
    int connection = 0;
    int state = 0;
    std::string reason;
    int retryInMs = 0;
    std::string id;
    int outcome = 0;
    std::string statusCode;
    std::string statusMessage;
    int attempts = 0;
    int logLevel = 0;
    // Kept as a list, so the order of the fields and any repeated key stay visible to a test.
    std::vector<std::pair<std::string, std::string>> fields;
    std::thread::id thread;
    // Stays at the clock's epoch while the callback is still running, so a copy taken in that
    // window holds no usable time.
    Clock::time_point returned{};  // when the callback returned

    // The first field with the key wins. The marker for a missing key differs from an empty
    // string, so a test can tell an absent field from one with an empty value.
    std::string field(const std::string& key) const {
        for (const auto& [k, v] : fields)
            if (k == key) return v;
        return "<none>";
    }
};

class Recorder {
public:
    // Runs inside the callback, after the event is recorded.
    std::function<void(const kqc_event&)> also;

    // The context must be the Recorder itself, as testOptions sets it, and must outlive the client
    // that calls back into it.
    static void callback(const kqc_event* event, void* context) {
        static_cast<Recorder*>(context)->record(*event);
    }

    // Hands out a copy made under the lock, so the caller can walk it while further events arrive.
    std::vector<Seen> all() const {
        std::lock_guard lock(mutex);
        return events;
    }

    // The predicate runs with the mutex held, so it must look only at the list it is given;
    // calling all(), ofType() or outcomesOf() from it would lock the same mutex twice. The result
    // is false if the condition still fails at the deadline.
    bool waitFor(const std::function<bool(const std::vector<Seen>&)>& done, std::chrono::milliseconds deadline = Deadline) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return done(events); });
    }

    // The outcomes of one message, in order.
    std::vector<int> outcomesOf(const std::string& id) const {
        std::vector<int> list;
        for (const Seen& seen : all())
            if (seen.type == KQC_EVENT_OUTCOME && seen.id == id) list.push_back(seen.outcome);
        return list;
    }

    // Waits for at least this many, so surplus outcomes pass unnoticed; compare outcomesOf() with
    // the expected list where the exact sequence matters.
    bool waitOutcomes(const std::string& id, std::size_t count, std::chrono::milliseconds deadline = Deadline) {
        return waitFor([&](const std::vector<Seen>& list) {
            std::size_t n = 0;
            for (const Seen& seen : list) n += seen.type == KQC_EVENT_OUTCOME && seen.id == id;
            return n >= count;
        }, deadline);
    }

    std::vector<Seen> ofType(int type) const {
        std::vector<Seen> list;
        for (const Seen& seen : all())
            if (seen.type == type) list.push_back(seen);
        return list;
    }

    // Counts from the start of the recording, not from the call. To see a state reached again
    // after a reconnect, ask for a count of 2; a count of 1 is already met by the first time.
    bool waitState(int state, std::size_t count, std::chrono::milliseconds deadline = Deadline) {
        return waitFor([&](const std::vector<Seen>& list) {
            std::size_t n = 0;
            for (const Seen& seen : list) n += seen.type == KQC_EVENT_STATE && seen.state == state;
            return n >= count;
        }, deadline);
    }

private:
    void record(const kqc_event& event) {
        Seen seen;
        seen.type = event.type;
        seen.connection = event.connection;
        seen.state = event.state;
        seen.reason = event.reason;
        seen.retryInMs = event.retry_in_ms;
        seen.id = event.message_id;
        seen.outcome = event.outcome;
        seen.statusCode = event.status_code;
        seen.statusMessage = event.status_message;
        seen.attempts = event.attempts;
        seen.logLevel = event.log_level;
        // The value is built from its size, so a zero byte inside it is kept.
        for (std::size_t i = 0; i < event.field_count; ++i)
            seen.fields.emplace_back(event.fields[i].key, std::string(event.fields[i].value, event.fields[i].value_size));
        seen.thread = std::this_thread::get_id();
        {
            // The lock ends before the hook is called, so the hook may itself use all() or the
            // other readers and already finds this event there.
            std::lock_guard lock(mutex);
            events.push_back(seen);
        }
        // Read without the lock, so set the hook before the client is opened.
        if (also) also(event);
        {
            std::lock_guard lock(mutex);
            // The last entry is this event only as long as callbacks for one recorder do not
            // overlap or nest.
            events.back().returned = Clock::now();
        }
        // Notified after the return time is set, so a waiter woken here finds the event complete.
        changed.notify_all();
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> events;
};

// ---- Gateway PDUs a test writes ---------------------------------------------

inline std::string acceptance(const std::string& transactionId, const std::string& messageId,
                              const std::string& statusCode = "0") {
    // The status text follows from comparing strings: "0" gives the accepted text, while anything
    // else, even "00", gives the rejected one.
    return kq::sim::gatewayPdu({{"transactionid", transactionId},
                                {"action", "sendmessage"},
                                {"statuscode", statusCode},
                                {"statusmessage", statusCode == "0" ? "message+accepted" : "rejected+by+test"},
                                {"messageid", messageId}});
}

inline std::string report(const std::string& transactionId, const std::string& messageId,
                          const std::string& statusCode = "0") {
    return kq::sim::gatewayPdu({{"transactionid", transactionId},
                                {"action", "deliveryreport"},
                                {"messageid", messageId},
                                {"statuscode", statusCode},
                                {"statusmessage", statusCode == "0" ? "delivered" : "failed"}});
}

// A field of one PDU as the client wrote it.
inline std::string fieldOf(const kq::sim::Pdu& pdu, const std::string& key) {
    // A missing field and an empty one both come back as an empty string; look in pdu.fields where
    // the difference matters.
    const auto it = pdu.fields.find(key);
    return it == pdu.fields.end() ? std::string() : it->second;
}

// The SMS submissions a session received, in order (acknowledgements left out).
inline std::vector<kq::sim::Pdu> submissions(const Session& session) {
    std::vector<kq::sim::Pdu> list;
    for (const auto& pdu : session.received())
        if (fieldOf(pdu, "action") == "sendmessage" && pdu.fields.count("acceptreport.statuscode") == 0)
            list.push_back(pdu);
    return list;
}

// ---- Fixture ------------------------------------------------------------------

class ClientTest : public testing::Test {
protected:
    // The client goes first, while the gateway still runs, so that closing can finish its exchange
    // with it. A test that has already closed its client is fine, since closeClient then does
    // nothing.
    void TearDown() override {
        closeClient();
        if (engine) engine->stop();
    }

    // The gateway, answering by itself unless `scripted`.
    void startGateway(bool scripted, const std::function<void(kq::sim::Options&)>& tweak = {}) {
        kq::sim::Options options;
        options.password = Password;
        options.autoRespond = !scripted;
        options.reportDelayMs = 20;
        // Applied last, so a test can override any of the values set above.
        if (tweak) tweak(options);
        engine = std::make_unique<Engine>(options);
        // A fatal assertion leaves only this function; the test body goes on unless it checks for
        // the failure.
        ASSERT_TRUE(engine->start()) << engine->lastError();
    }

    // The same, the outbox kept in the store at `path` (which outlives the
    // client); without a gateway close waits this long for what cannot be
    // written.
    kqc_options storeOptionsAt(const std::string& path) {
        kqc_options options = testOptions();
        // Only the pointer is stored, so the string behind path must live until the options have
        // been used to open the client.
        options.store_path = path.c_str();
        options.close_drain_ms = 200;
        return options;
    }

    // Short times throughout, so each case ends quickly.
    kqc_options testOptions() {
        kqc_options options;
        // Must come before the assignments: the struct is declared without values, and fields not
        // set below keep what this call gives them.
        kqc_options_init(&options);
        options.host = "127.0.0.1";
        // Read from the running engine, so call startGateway first; without an engine the port is
        // a fixed 9.
        options.port = engine ? engine->port() : 9;
        options.user = "admin";
        options.password = Password;
        options.keepalive_ms = 30000;
        options.reply_timeout_ms = 2000;
        options.handshake_timeout_ms = 2000;
        options.reconnect_min_ms = 20;
        options.reconnect_max_ms = 100;
        options.accept_timeout_ms = 5000;
        options.close_drain_ms = 2000;
        options.callback = &Recorder::callback;
        options.context = &events;
        return options;
    }

    void openClient(const kqc_options& options) { ASSERT_EQ(kqc_open(&options, &client), KQC_OK); }
    void openClient() { openClient(testOptions()); }

    void closeClient() {
        if (!client) return;
        EXPECT_EQ(kqc_close(client), KQC_OK);
        kqc_free(client);
        // Cleared so that a later close, such as the one in TearDown, does nothing and a test can
        // open a new client.
        client = nullptr;
    }

    std::string submit(const char* recipient = "0011111", const char* text = "Hello world") {
        kqc_sms sms{recipient, text, nullptr, nullptr, nullptr};
        // Room for eight characters and the terminator.
        char id[9] = {};
        EXPECT_EQ(kqc_submit(client, &sms, id), KQC_OK);
        return id;
    }

    // Session `index`, once it has logged in; the handshake answered by hand
    // when the gateway is scripted.
    std::shared_ptr<Session> loggedInSession(std::size_t index, bool scripted) {
        // Null when the session or an expected request does not come in time, so callers check
        // before using it.
        auto session = engine->waitForSession(index, Deadline);
        if (!session) return nullptr;
        if (scripted) {
            // Each answer is sent only after its request has arrived, the version first and then
            // the login. The transaction ids are constants here, not read from the requests.
            if (!session->waitForAction("getversion", 1, Deadline)) return nullptr;
            session->sendRaw(kq::sim::gatewayPdu({{"transactionid", "1"}, {"action", "getversion"}, {"statuscode", "0"}}));
            if (!session->waitForAction("login", 1, Deadline)) return nullptr;
            session->sendRaw(kq::sim::gatewayPdu({{"transactionid", "3"}, {"action", "login"}, {"statuscode", "0"},
                                                  {"statusmessage", "active+account"}}));
        }
        return session;
    }

    kqc_stats stats() {
        kqc_stats s{};
        EXPECT_EQ(kqc_stats_get(client, &s), KQC_OK);
        return s;
    }

    // One message per key, each valid for a millisecond, so that with no
    // gateway up each expires unwritten and its key is spent. Their ids, in
    // the order of the keys, once all have expired (empty if they did not).
    std::vector<std::string> spendKeys(const std::vector<std::string>& keys) {
        constexpr std::size_t Batch = 1000;
        // A baseline, so messages that expired earlier in the test are not counted. Others still
        // pending would be, so none should be about to expire during the call.
        const std::uint64_t expiredBefore = stats().expired;
        std::vector<std::string> ids;
        for (std::size_t from = 0; from < keys.size(); from += Batch) {
            // The last batch takes the remainder: 2500 keys go out as 1000, 1000 and 500.
            const std::size_t count = std::min(Batch, keys.size() - from);
            const std::vector<kqc_sms> sms(count, kqc_sms{"0011111", "spent", nullptr, nullptr, nullptr});
            std::vector<kqc_submit_options> options(count);
            for (std::size_t i = 0; i < count; ++i) {
                kqc_submit_options_init(&options[i]);
                options[i].ttl_ms = 1;
                // Points into the caller's strings, which stay in place for the whole call.
                options[i].key = keys[from + i].c_str();
            }
            std::vector<char[9]> drawn(count);
            std::size_t queued = 0;
            // A batch queued only in part counts as a failure too, as the ids would no longer line
            // up with the keys.
            if (kqc_submit_many_ex(client, sms.data(), options.data(), count, drawn.data(), &queued) != KQC_OK ||
                queued != count) {
                ADD_FAILURE() << "submitting keys from " << from;
                return {};
            }
            for (const auto& id : drawn) ids.emplace_back(id);
        }
        const auto until = Clock::now() + 60s;
        // Expiry is polled from the client's counter, with one time limit for all keys together.
        while (stats().expired - expiredBefore < keys.size()) {
            if (Clock::now() > until) {
                ADD_FAILURE() << stats().expired - expiredBefore << " of " << keys.size() << " expired";
                return {};
            }
            std::this_thread::sleep_for(10ms);
        }
        return ids;
    }

    // Its address is handed to the client as the callback context, so the client has to be closed
    // before the fixture is destroyed.
    Recorder events;
    std::unique_ptr<Engine> engine;
    // Null whenever no client is open, which closeClient relies on.
    kqc_client* client = nullptr;
};

}  // namespace kqtest
