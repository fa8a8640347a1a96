// The webhooks' pure parts: the signature against HMAC values computed
// elsewhere, which statuses raise events, and the retry schedule.
#include "webhooks.h"

#include <gtest/gtest.h>

namespace kq::relay {
namespace {

// Each expected value is the whole header, time and digest together, so a change in its layout
// fails as surely as a wrong digest. The empty secret with an empty body must still give a full
// signature. The last check cuts 16 characters, the length of "t=1798971518,v1=", so that it
// compares the digests and not the times in front of them.
TEST(RelayWebhookSignature, MatchesIndependentlyComputedHmacs) {
    struct Case {
        const char* secret;
        std::int64_t t;
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {"whsec_test", 1798971518, R"({"id":"evt_1","type":"message.delivered"})",
         "t=1798971518,v1=51bc1008a42bf1ace667b83e9badc851be6a09796883eca4a03f264aa87e0c39"},
        {"", 0, "", "t=0,v1=b849d5a581847b281957065739df36df2463d1977ea8d6e1e4e6cf33fadc68c3"},
    };
    for (const auto& c : cases) EXPECT_EQ(webhookSignature(c.secret, c.t, c.body), c.expected) << c.body;
    // The time is signed too: the same body at another second differs.
    EXPECT_NE(webhookSignature("whsec_test", 1798971519, cases[0].body).substr(16),
              std::string(cases[0].expected).substr(16));
}

TEST(RelayWebhookEvents, OnlyStepsAnApplicationActsOnRaiseAnEvent) {
    const std::pair<const char*, const char*> cases[] = {
        {"accepted", "message.accepted"}, {"delivered", "message.delivered"}, {"failed", "message.failed"},
        {"rejected", "message.rejected"}, {"expired", "message.expired"},     {"unsent", "message.unsent"},
        {"deferred", "message.deferred"}, {"queued", ""},                     {"sent", ""},
        {"unconfirmed", ""},              {"", ""},
    };
    // An empty type means no event is raised, which is also the answer for an empty status.
    for (const auto& [status, type] : cases) EXPECT_EQ(webhookEventType(status), type) << status;
}

TEST(RelayWebhookRetries, TheWaitDoublesFromTheBaseUpToTheCap) {
    // Retry n waits base * 2^(n-1): retry 10 gives 5000 * 512 = 2560000, and retry 11 would give
    // 5120000, so the cap of 3600000 applies. Retry 40 would double 39 times, more than 32 bits
    // can hold, and must still give the cap.
    const std::pair<int, std::int64_t> cases[] = {
        {1, 5000}, {2, 10000}, {3, 20000}, {4, 40000}, {10, 2560000}, {11, 3600000}, {40, 3600000},
    };
    for (const auto& [retry, expected] : cases) EXPECT_EQ(webhookRetryDelayMs(retry, 5000, 3600000), expected) << retry;
    EXPECT_EQ(webhookRetryDelayMs(3, 100, 60000), 400);
}

}  // namespace
}  // namespace kq::relay
