// The memory of ids with their final outcome, held within its bound: a client
// built from its settings with a bound of a few ids, against the scripted
// in-process gateway.
#include "core.h"
#include "harness.h"
#include "settings.h"

#include <gmock/gmock.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kqtest {
namespace {

using testing::ElementsAre;

constexpr std::size_t Bound = 3;

class ClientFinalIds : public testing::Test {
protected:
    void TearDown() override {
        if (core) core->close();
        core.reset();
        if (engine) engine->stop();
    }

    void open() {
        kq::sim::Options gateway;
        gateway.password = Password;
        gateway.autoRespond = false;
        engine = std::make_unique<Engine>(gateway);
        ASSERT_TRUE(engine->start()) << engine->lastError();
        const kqc_options options = optionsFor(engine->port());
        kq::client::Settings settings;
        ASSERT_EQ(kq::client::readOptions(options, settings), KQC_OK);
        settings.maxRememberedFinals = Bound;
        core = std::make_unique<kq::client::Core>(std::move(settings), nullptr);
        ASSERT_EQ(core->start(), KQC_OK);
    }

    kqc_options optionsFor(std::uint16_t port) {
        kqc_options options;
        kq::client::defaultOptions(options);
        options.host = "127.0.0.1";
        options.port = port;
        options.user = "admin";
        options.password = Password;
        options.reconnect_min_ms = 20;
        options.reconnect_max_ms = 100;
        options.callback = &Recorder::callback;
        options.context = &events;
        return options;
    }

    std::shared_ptr<Session> loggedIn() {
        auto session = engine->waitForSession(0, Deadline);
        if (!session || !session->waitForAction("getversion", 1, Deadline)) return nullptr;
        session->sendRaw(kq::sim::gatewayPdu({{"transactionid", "1"}, {"action", "getversion"}, {"statuscode", "0"}}));
        if (!session->waitForAction("login", 1, Deadline)) return nullptr;
        session->sendRaw(kq::sim::gatewayPdu({{"transactionid", "3"}, {"action", "login"}, {"statuscode", "0"},
                                              {"statusmessage", "active+account"}}));
        return session;
    }

    Recorder events;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<kq::client::Core> core;
};

// Past the bound the oldest is forgotten: a report of it is passed on as one
// of an id this client never had, one of the last few is only logged.
TEST_F(ClientFinalIds, BeyondTheBoundTheOldestAreForgotten) {
    constexpr std::size_t Count = 2 * Bound;
    open();
    std::vector<kqc_sms> list(Count, kqc_sms{"0011111", "Hello world", nullptr, nullptr, nullptr});
    char ids[Count][9] = {};
    std::size_t queued = 0;
    ASSERT_EQ(core->submit(list.data(), nullptr, Count, ids, &queued), KQC_OK);
    auto session = loggedIn();
    ASSERT_TRUE(session && session->waitForAction("sendmessage", Count, Deadline));
    const auto sent = submissions(*session);
    for (const auto& pdu : sent) session->sendRaw(acceptance(fieldOf(pdu, "transactionid"), fieldOf(pdu, "messageid"), "5"));
    for (const auto& id : ids) ASSERT_TRUE(events.waitOutcomes(id, 1)) << id;

    // The last to end first: a forgotten id reported is remembered again,
    // and would push those out.
    for (std::size_t i = Count; i-- > 0;)
        session->sendRaw(report(std::to_string(10 + 2 * i), fieldOf(sent[i], "messageid")));
    ASSERT_TRUE(session->waitForAcknowledgements(2 * Count, Deadline));
    for (std::size_t i = 0; i < Count; ++i) {
        const std::string id = fieldOf(sent[i], "messageid");
        if (i < Count - Bound)
            EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_REJECTED, KQC_DELIVERED)) << i << ": still remembered";
        else
            EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_REJECTED)) << i << ": forgotten within the bound";
    }
}

}  // namespace
}  // namespace kqtest
