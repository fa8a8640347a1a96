// Shared loops: clients on one kqc_loop deliver independently and close
// without touching each other; one client's connections spread over the
// loop's threads still never run two of its callbacks at once; close from a
// callback is deferred there too; kqc_loop_free refuses a loop in use.
#include "harness.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <thread>

namespace kqtest {
namespace {

// A loop, freed at the end of the test once its clients are.
struct OpenLoop {
    kqc_loop* loop = nullptr;
    explicit OpenLoop(int threads) { EXPECT_EQ(kqc_loop_open(threads, &loop), KQC_OK); }
    OpenLoop(const OpenLoop&) = delete;
    OpenLoop& operator=(const OpenLoop&) = delete;
    ~OpenLoop() { EXPECT_EQ(kqc_loop_free(loop), KQC_OK); }
};

// One client on a shared loop with its own recorder; closed and freed with
// the end of its scope unless done before.
struct LoopClient {
    Recorder events;
    kqc_client* client = nullptr;

    void open(kqc_options options) {
        options.callback = &Recorder::callback;
        options.context = &events;
        ASSERT_EQ(kqc_open(&options, &client), KQC_OK);
    }
    std::vector<std::string> submit(int count) {
        std::vector<std::string> ids;
        kqc_sms sms{"0011111", "on a shared loop", nullptr, nullptr, nullptr};
        for (int i = 0; i < count; ++i) {
            char id[9] = {};
            EXPECT_EQ(kqc_submit(client, &sms, id), KQC_OK);
            ids.emplace_back(id);
        }
        return ids;
    }
    void close() {
        if (!client) return;
        EXPECT_EQ(kqc_close(client), KQC_OK);
        kqc_free(client);
        client = nullptr;
    }
    ~LoopClient() { close(); }

    // Every id got these outcomes, in this order, and no other id any.
    bool waitOutcomes(const std::vector<std::string>& ids, const std::vector<int>& each) {
        return events.waitFor([&](const std::vector<Seen>& seen) {
            std::map<std::string, std::vector<int>> got;
            for (const Seen& s : seen)
                if (s.type == KQC_EVENT_OUTCOME) got[s.id].push_back(s.outcome);
            if (got.size() != ids.size()) return false;
            return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return got[id] == each; });
        });
    }
    std::set<std::thread::id> callbackThreads() const {
        std::set<std::thread::id> threads;
        for (const Seen& s : events.all()) threads.insert(s.thread);
        return threads;
    }
};

class ClientSharedLoop : public ClientTest {
protected:
    kqc_options onLoop(kqc_loop* loop, int connections) {
        kqc_options options = testOptions();
        options.loop = loop;
        options.connections = connections;
        return options;
    }
};

TEST_F(ClientSharedLoop, TwoClientsDeliverIndependentlyOnTheLoopsThreads) {
    startGateway(false);
    OpenLoop loop(2);
    LoopClient first, second;
    first.open(onLoop(loop.loop, 2));
    second.open(onLoop(loop.loop, 3));
    ASSERT_TRUE(first.events.waitState(KQC_UP, 2));
    ASSERT_TRUE(second.events.waitState(KQC_UP, 3));
    const auto firstIds = first.submit(20);
    const auto secondIds = second.submit(30);
    // Each hears of its own messages only, each accepted, then delivered.
    EXPECT_TRUE(first.waitOutcomes(firstIds, {KQC_ACCEPTED, KQC_DELIVERED}));
    EXPECT_TRUE(second.waitOutcomes(secondIds, {KQC_ACCEPTED, KQC_DELIVERED}));
    // Two threads served both clients, none of them the application's.
    std::set<std::thread::id> threads = first.callbackThreads();
    const auto more = second.callbackThreads();
    threads.insert(more.begin(), more.end());
    EXPECT_LE(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(ClientSharedLoop, OneClosedAndFreedWhileTheOtherSendsLeavesItUntouched) {
    startGateway(false);
    OpenLoop loop(2);
    LoopClient closing, staying;
    closing.open(onLoop(loop.loop, 2));
    staying.open(onLoop(loop.loop, 2));
    ASSERT_TRUE(closing.events.waitState(KQC_UP, 2));
    ASSERT_TRUE(staying.events.waitState(KQC_UP, 2));

    std::vector<std::string> sent;
    std::thread sender([&] {
        for (int i = 0; i < 10; ++i) {
            const auto ids = staying.submit(5);
            sent.insert(sent.end(), ids.begin(), ids.end());
            std::this_thread::sleep_for(5ms);
        }
    });
    closing.submit(10);
    EXPECT_EQ(kqc_close(closing.client), KQC_OK);
    const std::size_t heard = closing.events.all().size();
    kqc_free(closing.client);
    closing.client = nullptr;
    sender.join();

    EXPECT_TRUE(staying.waitOutcomes(sent, {KQC_ACCEPTED, KQC_DELIVERED}));
    // The closed client said CLOSED for each connection, and nothing after
    // kqc_close returned, while the loop went on for the other.
    EXPECT_EQ(closing.events.ofType(KQC_EVENT_STATE).back().state, KQC_CLOSED);
    std::size_t closed = 0;
    for (const Seen& s : closing.events.ofType(KQC_EVENT_STATE)) closed += s.state == KQC_CLOSED;
    EXPECT_EQ(closed, 2u);
    EXPECT_EQ(closing.events.all().size(), heard);
    EXPECT_EQ(staying.events.ofType(KQC_EVENT_STATE).back().state, KQC_UP);
}

TEST_F(ClientSharedLoop, CallbacksOfOneClientNeverOverlapAcrossItsConnectionsThreads) {
    startGateway(false);
    OpenLoop loop(4);
    LoopClient spread;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    // Each callback stays a while, so another connection's event on another
    // thread would arrive while it runs if nothing held it back.
    spread.events.also = [&](const kqc_event&) {
        if (inside.exchange(true)) ++overlaps;
        std::this_thread::sleep_for(1ms);
        inside = false;
    };
    spread.open(onLoop(loop.loop, 4));
    ASSERT_TRUE(spread.events.waitState(KQC_UP, 4));
    const auto ids = spread.submit(40);
    EXPECT_TRUE(spread.waitOutcomes(ids, {KQC_ACCEPTED, KQC_DELIVERED}));
    EXPECT_EQ(overlaps.load(), 0);
    // The connections did sit on different threads.
    EXPECT_GT(spread.callbackThreads().size(), 1u);
    // Each connection's events in order: CONNECTING before UP, once each.
    std::map<int, std::vector<int>> states;
    for (const Seen& s : spread.events.ofType(KQC_EVENT_STATE)) states[s.connection].push_back(s.state);
    ASSERT_EQ(states.size(), 4u);
    for (const auto& [connection, list] : states)
        EXPECT_EQ(list, (std::vector<int>{KQC_CONNECTING, KQC_UP})) << "connection " << connection;
}

TEST_F(ClientSharedLoop, CloseFromACallbackIsDeferredAndLeavesTheOtherClientRunning) {
    startGateway(false);
    OpenLoop loop(2);
    LoopClient closing, staying;
    std::atomic<int> closeStatus{-1};
    std::atomic<bool> closeAsked{false};
    closing.events.also = [&](const kqc_event& event) {
        if (event.type == KQC_EVENT_OUTCOME && event.outcome == KQC_ACCEPTED && !closeAsked.exchange(true))
            closeStatus = kqc_close(closing.client);
    };
    closing.open(onLoop(loop.loop, 2));
    staying.open(onLoop(loop.loop, 2));
    ASSERT_TRUE(closing.events.waitState(KQC_UP, 2));
    ASSERT_TRUE(staying.events.waitState(KQC_UP, 2));
    closing.submit(3);
    // The close began inside the callback, returned there, and finished.
    EXPECT_TRUE(closing.events.waitState(KQC_CLOSED, 2));
    EXPECT_EQ(closeStatus.load(), KQC_OK);
    kqc_sms sms{"0011111", "too late", nullptr, nullptr, nullptr};
    EXPECT_EQ(kqc_submit(closing.client, &sms, nullptr), KQC_ERR_CLOSED);
    closing.close();

    const auto ids = staying.submit(5);
    EXPECT_TRUE(staying.waitOutcomes(ids, {KQC_ACCEPTED, KQC_DELIVERED}));
}

TEST_F(ClientSharedLoop, LoopFreeRefusesALoopInUseAndBadArgumentsAreRefused) {
    startGateway(false);
    kqc_loop* loop = nullptr;
    for (const int threads : {0, -1, 1025}) {
        EXPECT_EQ(kqc_loop_open(threads, &loop), KQC_ERR_INVALID) << threads;
        EXPECT_EQ(loop, nullptr);
    }
    EXPECT_EQ(kqc_loop_open(1, nullptr), KQC_ERR_INVALID);
    EXPECT_EQ(kqc_loop_free(nullptr), KQC_OK);

    ASSERT_EQ(kqc_loop_open(2, &loop), KQC_OK);
    LoopClient user;
    std::atomic<int> freedFromCallback{-1};
    user.events.also = [&](const kqc_event& event) {
        if (event.type == KQC_EVENT_OUTCOME && freedFromCallback == -1) freedFromCallback = kqc_loop_free(loop);
    };
    user.open(onLoop(loop, 2));
    ASSERT_TRUE(user.events.waitState(KQC_UP, 2));
    // In use: nothing freed, and the client goes on working on it.
    EXPECT_EQ(kqc_loop_free(loop), KQC_ERR_INVALID);
    const auto ids = user.submit(4);
    EXPECT_TRUE(user.waitOutcomes(ids, {KQC_ACCEPTED, KQC_DELIVERED}));
    EXPECT_EQ(freedFromCallback.load(), KQC_ERR_INVALID);
    // Closed is not yet freed.
    EXPECT_EQ(kqc_close(user.client), KQC_OK);
    EXPECT_EQ(kqc_loop_free(loop), KQC_ERR_INVALID);
    user.close();
    EXPECT_EQ(kqc_loop_free(loop), KQC_OK);
}

TEST_F(ClientSharedLoop, AnOptionsStructWithoutTheLoopFieldGetsALoopOfItsOwn) {
    startGateway(false);
    kqc_options options = testOptions();
    // Past the caller's struct: never read.
    options.loop = reinterpret_cast<kqc_loop*>(static_cast<std::uintptr_t>(1));
    options.struct_size = offsetof(kqc_options, loop);
    openClient(options);
    ASSERT_TRUE(events.waitState(KQC_UP, 1));
    const std::string id = submit();
    EXPECT_TRUE(events.waitOutcomes(id, 2));
    EXPECT_EQ(events.outcomesOf(id), (std::vector<int>{KQC_ACCEPTED, KQC_DELIVERED}));
}

}  // namespace
}  // namespace kqtest
