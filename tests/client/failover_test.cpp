// Host names looked up on every attempt, and a list of gateways: which one a
// connection ends up on, when it comes back to the first, when it gives up,
// and that no message is lost or taken twice on the way.
#include "harness.h"

#include <gmock/gmock.h>

#include <cstddef>
#include <cstring>
#include <set>

namespace kqtest {
namespace {

using testing::HasSubstr;

// Runs the client against gateway engines on the loopback address and judges it by the state
// events it records, whose reason text names the address an UP or DOWN is about. Addresses are
// built here both for the gateways list and for the expected texts, so the two agree in spelling.
// A test starts its engines first, because the list needs their ports, then opens the client and
// waits for the events it expects. The tests at the end need no gateway: they check how a list and
// the sizes of the structs are read.
std::string at(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A port nothing listens on: an engine's, once it has stopped.
std::uint16_t closedPort() {
    // Nothing holds the port once this returns, so another process can take it before a test
    // starts its own gateway there. The failback tests therefore assert that their late gateway
    // did start.
    Engine engine(kq::sim::Options{});
    // Port 0 marks the failure. A list made with it is refused by kqc_open, as the PortZero case
    // below expects.
    if (!engine.start()) return 0;
    const std::uint16_t port = engine.port();
    engine.stop();
    return port;
}

// The caller owns the engine and has to check for null, which means it could not listen. The IPv6
// test skips on null, the others fail.
std::unique_ptr<Engine> gatewayOn(const std::function<void(kq::sim::Options&)>& tweak = {}) {
    kq::sim::Options options;
    options.password = Password;
    options.reportDelayMs = 20;
    // Calling an empty std::function throws, so the default argument is stepped over. The tweak
    // runs after the settings above and can override them.
    if (tweak) tweak(options);
    auto engine = std::make_unique<Engine>(options);
    if (!engine->start()) return nullptr;
    return engine;
}

// Returns copies in the order the recorder lists them, so a test can take element 0 as the first
// event of that state, while later events leave the list alone.
std::vector<Seen> statesOf(const Recorder& events, int state) {
    std::vector<Seen> list;
    for (const Seen& seen : events.ofType(KQC_EVENT_STATE))
        if (seen.state == state) list.push_back(seen);
    return list;
}

// Works on a plain list, not on the recorder, so that it also fits in the predicates of waitFor,
// which are handed the list so far. A match anywhere in the reason counts.
bool anyReason(const std::vector<Seen>& list, int state, const std::string& part) {
    for (const Seen& seen : list)
        if (seen.type == KQC_EVENT_STATE && seen.state == state && seen.reason.find(part) != std::string::npos)
            return true;
    return false;
}

// ---- Host names ---------------------------------------------------------------

TEST_F(ClientTest, AHostNameIsLookedUpAndDelivers) {
    startGateway(false);
    kqc_options options = testOptions();
    options.host = "localhost";
    openClient(options);
    const std::string id = submit();
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    EXPECT_EQ(events.outcomesOf(id), (std::vector<int>{KQC_ACCEPTED, KQC_DELIVERED}));
    const auto up = statesOf(events, KQC_UP);
    ASSERT_FALSE(up.empty());
    // The reason keeps the name as it was configured, not the numeric address it resolved to.
    EXPECT_EQ(up[0].reason, "up on localhost:" + std::to_string(engine->port()));
}

TEST_F(ClientTest, ANameThatDoesNotResolveIsDownAndTriedAgain) {
    kqc_options options = testOptions();
    // The top-level domain "invalid" is reserved and has no hosts, so the look-up fails on any
    // network.
    options.host = "no-such-gateway.invalid";
    options.port = 9500;
    options.handshake_timeout_ms = 8000;  // the look-up's own failure, not the time-out
    openClient(options);
    // A single DOWN would not show a second attempt, hence the wait for two.
    ASSERT_TRUE(events.waitState(KQC_DOWN, 2)) << "one DOWN per attempt";
    const auto down = statesOf(events, KQC_DOWN);
    for (const Seen& seen : down) {
        EXPECT_THAT(seen.reason, HasSubstr("cannot resolve no-such-gateway.invalid: "));
        // The match above is satisfied by the prefix alone. The text has to be longer for the
        // resolver's own words to be in it.
        EXPECT_GT(seen.reason.size(), std::strlen("cannot resolve no-such-gateway.invalid: ")) << "the resolver's text";
        EXPECT_GE(seen.retryInMs, 0);
    }
    EXPECT_TRUE(statesOf(events, KQC_CLOSED).empty());
}

TEST_F(ClientTest, AnIpv6LiteralDelivers) {
    // The engine goes into the fixture before testOptions() is called, since this test sets only
    // the host by hand.
    engine = gatewayOn([](kq::sim::Options& o) { o.host = "::1"; });
    // Without ::1, or with an engine that listens on IPv4 only, there is
    // nothing to connect to.
    if (!engine) GTEST_SKIP() << "the gateway engine cannot listen on ::1 here";
    kqc_options options = testOptions();
    options.host = "::1";
    openClient(options);
    const std::string id = submit();
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    // The option takes the bare literal, but the reason puts it in brackets, so that the colon
    // before the port stands apart from those of the address. at(0) throws on an empty list, which
    // fails the test.
    EXPECT_THAT(statesOf(events, KQC_UP).at(0).reason, HasSubstr("[::1]:"));
}

// ---- Where a connection goes ------------------------------------------------------

struct Route {
    // Becomes the last part of the test's name, so it must be unique among the cases and made of
    // letters, digits and underscores.
    const char* name;
    // The first address, given the second's port; `first` keeps a gateway alive.
    std::function<std::string(std::unique_ptr<Engine>& first)> firstAddress;
    const char* firstDown;  // a part of the DOWN that names the first address
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

class ClientFailover : public ClientTest, public testing::WithParamInterface<Route> {};

TEST_P(ClientFailover, MovesToTheSecondAddressAndNamesIt) {
    startGateway(false);
    // Filled by the route if it needs a live gateway, and left null by the closed and the
    // unresolvable one. It is declared out here so the gateway lives through the whole test.
    std::unique_ptr<Engine> first;
    const std::string firstAddress = GetParam().firstAddress(first);
    const std::string second = at(engine->port());
    const std::string list = firstAddress + "," + second;
    kqc_options options = testOptions();
    // The options hold only a pointer into the string, so `list` has to outlive the call that
    // opens the client.
    options.gateways = list.c_str();
    // This is what ends the attempt in the Silent case: that gateway takes the connection but
    // sends no version reply, so only the time-out moves the client on.
    options.handshake_timeout_ms = 300;
    // In the RefusesLogins case the first address reaches this count at once. The client must
    // still go on to the second, which has refused nothing, and report no CLOSED.
    options.login_refusals_to_stop = 1;
    openClient(options);
    const std::string id = submit();
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    EXPECT_EQ(events.outcomesOf(id), (std::vector<int>{KQC_ACCEPTED, KQC_DELIVERED}));
    const auto up = statesOf(events, KQC_UP);
    ASSERT_FALSE(up.empty());
    EXPECT_EQ(up[0].reason, "up on " + second);
    const auto down = statesOf(events, KQC_DOWN);
    ASSERT_FALSE(down.empty());
    EXPECT_THAT(down[0].reason, HasSubstr(GetParam().firstDown));
    EXPECT_THAT(down[0].reason, testing::EndsWith(" on " + firstAddress));
    EXPECT_TRUE(statesOf(events, KQC_CLOSED).empty());
    EXPECT_GE(stats().failovers, 1u);
    closeClient();
    if (first) first->stop();
}

// Each route is a function because its port or gateway has to be made while the test runs, not
// when the cases are registered.
INSTANTIATE_TEST_SUITE_P(, ClientFailover,
    testing::Values(
        Route{"Closed", [](std::unique_ptr<Engine>&) { return at(closedPort()); }, "connect failed"},
        Route{"Unresolvable", [](std::unique_ptr<Engine>&) { return std::string("gateway.invalid:9500"); },
              "cannot resolve"},
        Route{"RefusesLogins",
              [](std::unique_ptr<Engine>& first) {
                  first = gatewayOn([](kq::sim::Options& o) { o.refuseLogin = true; });
                  // Without a gateway the address gets port 0, so the test fails at the open and
                  // not on a null pointer.
                  return at(first ? first->port() : 0);
              },
              "login refused"},
        Route{"Silent",
              [](std::unique_ptr<Engine>& first) {
                  first = gatewayOn([](kq::sim::Options& o) { o.handshake = kq::sim::Options::Handshake::None; });
                  return at(first ? first->port() : 0);
              },
              "no version reply"}),
    [](const testing::TestParamInfo<Route>& info) { return info.param.name; });

class ClientFailback : public ClientTest {
protected:
    // The client on `first` (closed for now) and the gateway of the fixture.
    void openOnSecond(std::uint16_t first, int failbackMs) {
        // Order is preference: the address listed first is the one the client is to come back to.
        list = at(first) + "," + at(engine->port());
        kqc_options options = testOptions();
        options.gateways = list.c_str();
        options.failback_ms = failbackMs;
        openClient(options);
        // Returning only after this UP gives the tests a known start: the client has settled on
        // the second before the first appears.
        ASSERT_TRUE(events.waitFor([&](const std::vector<Seen>& seen) { return anyReason(seen, KQC_UP, at(engine->port())); }));
    }

    // A member, so that the text options.gateways points at lives on after openOnSecond returns.
    std::string list;
};

TEST_F(ClientFailback, ReturnsToTheFirstOnceItIsBack) {
    startGateway(false);
    // The number has to be known before there is a gateway on it, because it goes into the list
    // when the client is opened.
    const std::uint16_t port = closedPort();
    openOnSecond(port, 200);
    auto first = gatewayOn([port](kq::sim::Options& o) { o.port = port; });
    ASSERT_TRUE(first) << "port " << port << " was taken meanwhile";
    ASSERT_TRUE(events.waitFor([&](const std::vector<Seen>& seen) { return anyReason(seen, KQC_UP, at(port)); }));
    // This reason tells a move the client chose from a session that broke.
    EXPECT_TRUE(anyReason(events.all(), KQC_DOWN, "failing back to " + at(port)));
    const std::string id = submit();
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    ASSERT_TRUE(first->waitForSession(0, Deadline));
    // The message was submitted after the UP on the first, so its one write must show up there, in
    // that engine's first session.
    EXPECT_EQ(submissions(*first->waitForSession(0, Deadline)).size(), 1u) << "sent on the first again";
    closeClient();
    first->stop();
}

TEST_F(ClientFailback, WaitsWhileAMessageIsInFlight) {
    startGateway(true);
    const std::uint16_t port = closedPort();
    // The steps of openOnSecond are written out here, because with a scripted gateway
    // loggedInSession has to come between the open and the UP.
    list = at(port) + "," + at(engine->port());
    kqc_options options = testOptions();
    options.gateways = list.c_str();
    options.failback_ms = 100;
    openClient(options);
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    const std::string id = submit();
    // The message must be on the wire before the first gateway starts. Otherwise the client could
    // go back with nothing in flight, and the test would show nothing.
    ASSERT_TRUE(session->waitForAction("sendmessage", 1, Deadline));
    auto first = gatewayOn([port](kq::sim::Options& o) { o.port = port; });
    ASSERT_TRUE(first) << "port " << port << " was taken meanwhile";
    // Several periods pass with the message unanswered: the session stays.
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(anyReason(events.all(), KQC_DOWN, "failing back")) << "failed back with a message in flight";
    const auto sent = submissions(*session);
    ASSERT_EQ(sent.size(), 1u);
    // The answer ends the in-flight state, which is all that held the client back, so the UP on
    // the first follows.
    session->sendRaw(acceptance(fieldOf(sent[0], "transactionid"), id));
    ASSERT_TRUE(events.waitFor([&](const std::vector<Seen>& seen) { return anyReason(seen, KQC_UP, at(port)); }));
    // A second write on the first gateway, which answers by itself, would add outcomes to this
    // list.
    EXPECT_EQ(events.outcomesOf(id), (std::vector<int>{KQC_ACCEPTED}));
    closeClient();
    first->stop();
}

TEST_F(ClientTest, StopsOnlyOnceEveryAddressRefusedTheSetCount) {
    auto first = gatewayOn([](kq::sim::Options& o) { o.refuseLogin = true; });
    auto second = gatewayOn([](kq::sim::Options& o) { o.refuseLogin = true; });
    ASSERT_TRUE(first && second);
    const std::string list = at(first->port()) + "," + at(second->port());
    kqc_options options = testOptions();
    options.gateways = list.c_str();
    // The count holds for each address: two addresses with two refusals each make four logins
    // before the client stops.
    options.login_refusals_to_stop = 2;
    openClient(options);
    ASSERT_TRUE(events.waitState(KQC_CLOSED, 1));
    const auto closed = statesOf(events, KQC_CLOSED);
    EXPECT_EQ(closed[0].reason, "login refused");
    const auto down = statesOf(events, KQC_DOWN);
    ASSERT_EQ(down.size(), 3u) << "four refusals, the last one CLOSED";
    for (const Seen& seen : down) EXPECT_THAT(seen.reason, HasSubstr("login refused on 127.0.0.1:"));
    EXPECT_EQ(first->sessions().size(), 2u);
    EXPECT_EQ(second->sessions().size(), 2u);
    closeClient();
    first->stop();
    second->stop();
}

// The first gateway accepts some of what it was written and goes away: the
// rest is written on the second, once each, and nothing accepted is written
// again.
TEST_F(ClientTest, NothingIsLostOrTakenTwiceAcrossAFailover) {
    startGateway(false);  // the second
    // With autoRespond off the test sends each reply itself and so decides exactly which messages
    // the first gateway accepts.
    auto first = std::make_unique<Engine>([] {
        kq::sim::Options o;
        o.password = Password;
        o.autoRespond = false;
        return o;
    }());
    ASSERT_TRUE(first->start());
    const std::string list = at(first->port()) + "," + at(engine->port());
    kqc_options options = testOptions();
    options.gateways = list.c_str();
    openClient(options);

    auto session = first->waitForSession(0, Deadline);
    ASSERT_TRUE(session && session->waitForAction("getversion", 1, Deadline));
    // The handshake is played by hand. The replies carry the transaction ids 1 and 3, those
    // expected of the client's first two requests.
    session->sendRaw(kq::sim::gatewayPdu({{"transactionid", "1"}, {"action", "getversion"}, {"statuscode", "0"}}));
    ASSERT_TRUE(session->waitForAction("login", 1, Deadline));
    session->sendRaw(kq::sim::gatewayPdu(
        {{"transactionid", "3"}, {"action", "login"}, {"statuscode", "0"}, {"statusmessage", "active+account"}}));

    constexpr std::size_t Count = 20, AcceptedOnFirst = 5;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < Count; ++i) ids.push_back(submit());
    // Eight written and five accepted leave at least three that went out on the first gateway
    // without an answer. Those are the ones at risk of being lost.
    ASSERT_TRUE(session->waitForAction("sendmessage", 8, Deadline));
    std::set<std::string> takenByFirst;
    const auto written = submissions(*session);
    for (std::size_t i = 0; i < AcceptedOnFirst; ++i) {
        const std::string id = fieldOf(written[i], "messageid");
        session->sendRaw(acceptance(fieldOf(written[i], "transactionid"), id));
        takenByFirst.insert(id);
    }
    // The client must have seen all five acceptances before the gateway stops. One lost in the
    // drop would leave its message unanswered, and writing it again would be right.
    ASSERT_TRUE(events.waitFor([&](const std::vector<Seen>& seen) {
        std::size_t n = 0;
        for (const Seen& s : seen) n += s.type == KQC_EVENT_OUTCOME && s.outcome == KQC_ACCEPTED;
        return n >= AcceptedOnFirst;
    }));
    first->stop();

    // Messages the first gateway accepted are not waited for: their delivery reports would have
    // had to come from an engine that is gone.
    for (const std::string& id : ids)
        if (!takenByFirst.count(id)) {
            ASSERT_TRUE(events.waitOutcomes(id, 2)) << id;
        }
    // A multiset keeps repeats, so a message written twice counts 2 and fails the check below,
    // where a set would hide it.
    std::multiset<std::string> takenBySecond;
    for (const auto& s : engine->sessions())
        for (const auto& pdu : submissions(*s)) takenBySecond.insert(fieldOf(pdu, "messageid"));
    for (const std::string& id : ids) {
        const bool onFirst = takenByFirst.count(id) == 1;
        EXPECT_EQ(takenBySecond.count(id), onFirst ? 0u : 1u) << id;
        const std::vector<int> expected =
            onFirst ? std::vector<int>{KQC_ACCEPTED} : std::vector<int>{KQC_ACCEPTED, KQC_DELIVERED};
        EXPECT_EQ(events.outcomesOf(id), expected) << id;
    }
    EXPECT_TRUE(anyReason(events.all(), KQC_UP, "up on " + at(engine->port())));
    EXPECT_GE(stats().failovers, 1u);
}

// ---- Options --------------------------------------------------------------------

struct ListCase {
    const char* name;
    const char* gateways;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ClientBadGateways : public ClientTest, public testing::WithParamInterface<ListCase> {};

TEST_P(ClientBadGateways, AreInvalidAtOpen) {
    kqc_options options = testOptions();
    options.gateways = GetParam().gateways;
    // Starts null, so the second check shows that a refused open stores no client.
    kqc_client* made = nullptr;
    EXPECT_EQ(kqc_open(&options, &made), KQC_ERR_INVALID);
    EXPECT_EQ(made, nullptr);
}

// The values sit on the edges of the syntax: 65536 is one past the largest port, and "::1:9500" is
// itself a complete IPv6 address, so without brackets the port cannot be told from it.
INSTANTIATE_TEST_SUITE_P(, ClientBadGateways,
    testing::Values(ListCase{"Empty", ""}, ListCase{"EmptyItem", "127.0.0.1:1,,127.0.0.1:2"},
                    ListCase{"TrailingComma", "127.0.0.1:1,"}, ListCase{"NoPort", "127.0.0.1"},
                    ListCase{"EmptyPort", "gw.example:"}, ListCase{"PortZero", "127.0.0.1:0"},
                    ListCase{"PortTooLarge", "127.0.0.1:65536"}, ListCase{"PortNotNumber", "127.0.0.1:9x"},
                    ListCase{"OpenBracket", "[::1:9500"}, ListCase{"CloseBracket", "::1]:9500"},
                    ListCase{"BareIpv6", "::1:9500"}, ListCase{"NoColonAfterBracket", "[::1]9500"},
                    ListCase{"NotIpv6InBrackets", "[gw.example]:9500"}, ListCase{"EmptyHost", ":9500"},
                    ListCase{"LeadingZeros", "127.000.000.001:9500"}, ListCase{"SpaceInHost", "gw example:1"}),
    [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST_F(ClientTest, AGoodListOpensAndAnOlderStructIgnoresIt) {
    kqc_options options = testOptions();
    // One item of each accepted form, with the lowest and the highest port. Opening succeeds
    // though the name cannot resolve, because it does not wait for a connection.
    options.gateways = "gw-1.invalid:9500,[::1]:1,10.0.0.1:65535";
    ASSERT_EQ(kqc_open(&options, &client), KQC_OK);
    closeClient();
    // A caller of the release before: the fields past after_drop are not its own.
    options.gateways = "not a list";
    options.failback_ms = -1;
    // The size says that the caller's struct ends just before `gateways`. If that field were read
    // all the same, the text set above, which has no port, would make the open fail.
    options.struct_size = offsetof(kqc_options, gateways);
    ASSERT_EQ(kqc_open(&options, &client), KQC_OK);
}

TEST_F(ClientTest, StatsWriteOnlyTheSizeTheCallerHas) {
    kqc_options options = testOptions();
    options.port = closedPort();
    openClient(options);
    // The offset of the added field is the size of the struct before it was added.
    constexpr std::size_t FirstRelease = offsetof(kqc_stats, failovers);
    kqc_stats s;
    std::memset(&s, 0xAB, sizeof s);
    // The symbol itself, as a binary built before the count was added calls it.
    ASSERT_EQ((kqc_stats_get)(client, &s), KQC_OK);
    // The parentheses in the call above keep a function-like macro from expanding, so the function
    // itself was called. It must leave the fill pattern in the bytes past the older size.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
    for (std::size_t i = FirstRelease; i < sizeof s; ++i) ASSERT_EQ(bytes[i], 0xAB) << "byte " << i;
    // One byte short of the older struct is a size no caller can have.
    EXPECT_EQ(kqc_stats_get_sized(client, &s, FirstRelease - 1), KQC_ERR_INVALID);
    std::memset(&s, 0xAB, sizeof s);
    ASSERT_EQ(kqc_stats_get(client, &s), KQC_OK);
    // A count still made of 0xAB bytes would read as a number far above 1000.
    EXPECT_LT(s.failovers, 1000u) << "the new code's call fills the count";
}

}  // namespace
}  // namespace kqtest
