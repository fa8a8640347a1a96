// Pacing on the gateway's clock: no two PDUs of one connection closer than
// 10 ms, the handshake, acknowledgements and keep-alives included. Runs on
// its own, since the gateway stamps a PDU when its thread wakes to read it.
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace kqtest {
namespace {

// How late the gateway's reading thread may stamp a PDU: it does so only
// once it has woken and handled the one before. Under a sanitizer that
// thread runs several times slower, so there only a write that skipped the
// gap entirely is told apart from noise; the plain build checks the gap.
#if KQ_SANITIZED
constexpr auto WakeNoise = 9ms;
#else
constexpr auto WakeNoise = 5ms;
#endif
constexpr auto MinGap = 10ms;
// Gaps a late read of the gateway's may shorten in one session.
constexpr std::size_t MaxLateReads = 2;

TEST_F(ClientTest, NoTwoWritesOfAConnectionCloserThanTenMilliseconds) {
    startGateway(false, [](kq::sim::Options& o) { o.reportDelayMs = 0; });
    kqc_options options = testOptions();
    options.connections = 2;
    options.keepalive_ms = 45;
    openClient(options);
    std::vector<kqc_sms> many(40, kqc_sms{"0011111", "paced", nullptr, nullptr, nullptr});
    std::size_t queued = 0;
    ASSERT_EQ(kqc_submit_many(client, many.data(), many.size(), nullptr, &queued), KQC_OK);
    ASSERT_TRUE(events.waitFor([&](const std::vector<Seen>& l) {
        return std::count_if(l.begin(), l.end(), [](const Seen& s) { return s.outcome == KQC_DELIVERED; }) == 40;
    }));
    closeClient();
    for (const auto& session : engine->sessions()) {
        const auto pdus = session->received();
        ASSERT_GT(pdus.size(), 20u);  // handshake, submissions, acknowledgements, keep-alives
        EXPECT_GT(session->countAction("keepalive"), 0u);
        // A gap is seen short only when the gateway's thread read the PDU
        // before it late, which on a loaded machine happens now and then; a
        // client that skips the gap for some kind of PDU (acknowledgements,
        // keep-alives, resends) shows it on many of its writes.
        std::vector<std::string> short_;
        for (std::size_t i = 1; i < pdus.size(); ++i)
            if (pdus[i].time - pdus[i - 1].time < MinGap - WakeNoise)
                short_.push_back("PDU " + std::to_string(i) + " after " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    pdus[i].time - pdus[i - 1].time)
                                                    .count()) +
                                 " us: " + pdus[i].raw);
        EXPECT_LE(short_.size(), MaxLateReads) << "session " << session->id() << ": " << testing::PrintToString(short_);
        // Late wakes shorten one gap and lengthen another; the whole run
        // cannot be shorter than the gaps it needs.
        EXPECT_GE(pdus.back().time - pdus.front().time, MinGap * (pdus.size() - 1) - WakeNoise)
            << "session " << session->id();
    }
}

}  // namespace
}  // namespace kqtest
