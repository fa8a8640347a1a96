// kqClient.dll's store under wine, for run_wine.sh; the password comes from
// KQ_PASSWORD. One line per event, flushed at once, so a killed run leaves
// all it saw:
//
//   kqStoreCheck submit PORT STORE COUNT
//     submits COUNT messages ("durable N"), prints "SUBMITTED id" and each
//     outcome as "NAME id", then waits to be killed;
//   kqStoreCheck drain PORT STORE
//     prints "RECOVERED id" for what the store kept, each outcome, and ends
//     once every recovered message has a final one (exit 0), or 1 after a
//     minute without;
//   kqStoreCheck open PORT STORE
//     opens the store: "OPENED", then holds it until a line or the end of
//     standard input and closes (exit 0); a refused store prints "REFUSED "
//     and its LOG line (exit 3);
//   kqStoreCheck fill STORE COUNT
//     submits COUNT messages with no gateway and closes: the store keeps
//     them all (exit 0);
//   kqStoreCheck unicode DIR
//     a store in DIR under a name that is not ASCII: one message submitted
//     with no gateway, closed, found again by the next open (exit 0);
//   kqStoreCheck latin1 DIR
//     a store in DIR named in Latin-1, as a program of the ANSI code page
//     would name it: refused at open, "INVALID" and its LOG line (exit 0
//     when the LOG says the name is not UTF-8).
#include "kqClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto DrainTimeout = 60s;
// A port where nothing listens, for the runs that need no gateway.
constexpr std::uint16_t NoGatewayPort = 9;
// "störe-€-ü.db" in UTF-8, spelled out so no source encoding comes into it.
constexpr const char* NonAsciiName = "st\xC3\xB6re-\xE2\x82\xAC-\xC3\xBC.db";
// "störe.db" in Latin-1: not UTF-8.
constexpr const char* Latin1Name = "st\xF6re.db";

const char* outcomeName(int outcome) {
    switch (outcome) {
    case KQC_ACCEPTED: return "ACCEPTED";
    case KQC_REJECTED: return "REJECTED";
    case KQC_DELIVERED: return "DELIVERED";
    case KQC_FAILED: return "FAILED";
    case KQC_TIMEOUT: return "TIMEOUT";
    case KQC_EXPIRED: return "EXPIRED";
    case KQC_UNSENT: return "UNSENT";
    default: return "OTHER";
    }
}

bool isFinal(int outcome) {
    return outcome == KQC_DELIVERED || outcome == KQC_FAILED || outcome == KQC_REJECTED ||
           outcome == KQC_EXPIRED;
}

void line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// What the callback saw, for the runs that wait on it.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> finals;
    std::string log;  // the last LOG line
};

void onEvent(const kqc_event* e, void* context) {
    auto& seen = *static_cast<Seen*>(context);
    std::lock_guard guard(seen.lock);
    if (e->type == KQC_EVENT_LOG) seen.log = e->reason;
    if (e->type != KQC_EVENT_OUTCOME) return;
    line(std::string(outcomeName(e->outcome)) + " " + e->message_id);
    if (isFinal(e->outcome)) seen.finals.insert(e->message_id);
    seen.changed.notify_all();
}

kqc_options storeOptions(std::uint16_t port, const std::string& store, Seen& seen) {
    kqc_options options;
    kqc_options_init(&options);
    options.port = port;
    options.user = "admin";
    const char* password = std::getenv("KQ_PASSWORD");
    options.password = password ? password : "";
    options.store_path = store.c_str();
    options.reconnect_min_ms = 20;
    options.reconnect_max_ms = 100;
    options.callback = onEvent;
    options.context = &seen;
    return options;
}

std::uint16_t portOf(const char* text) { return static_cast<std::uint16_t>(std::atoi(text)); }

int runSubmit(const char* port, const std::string& store, int count) {
    Seen seen;
    kqc_options options = storeOptions(portOf(port), store, seen);
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return 3;
    for (int i = 0; i < count; ++i) {
        const std::string text = "durable " + std::to_string(i);
        const kqc_sms sms{"0011111", text.c_str(), nullptr, nullptr, nullptr};
        char id[9] = {};
        if (kqc_submit(client, &sms, id) != KQC_OK) return 4;
        line(std::string("SUBMITTED ") + id);
    }
    for (;;) std::this_thread::sleep_for(1s);
}

int runDrain(const char* port, const std::string& store) {
    Seen seen;
    kqc_options options = storeOptions(portOf(port), store, seen);
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return 3;
    std::set<std::string> recovered;
    kqc_recovered(client, [](const kqc_recovered_message* m, void* context) {
        static_cast<std::set<std::string>*>(context)->insert(m->message_id);
        line(std::string("RECOVERED ") + m->message_id);
    }, &recovered);
    bool done;
    {
        std::unique_lock guard(seen.lock);
        done = seen.changed.wait_for(guard, DrainTimeout, [&] {
            for (const auto& id : recovered)
                if (!seen.finals.count(id)) return false;
            return true;
        });
    }
    kqc_close(client);
    kqc_free(client);
    line(done ? "DRAINED" : "NOT DRAINED");
    return done ? 0 : 1;
}

int runOpen(const char* port, const std::string& store) {
    Seen seen;
    kqc_options options = storeOptions(portOf(port), store, seen);
    kqc_client* client = nullptr;
    const int status = kqc_open(&options, &client);
    if (status == KQC_ERR_STORE) {
        line("REFUSED " + seen.log);
        return 3;
    }
    if (status != KQC_OK) return 1;
    line("OPENED");
    std::string ignored;
    std::getline(std::cin, ignored);
    kqc_close(client);
    kqc_free(client);
    line("CLOSED");
    return 0;
}

int runFill(const std::string& store, int count) {
    Seen seen;
    kqc_options options = storeOptions(NoGatewayPort, store, seen);
    options.close_drain_ms = 1;
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return 3;
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back("kept " + std::to_string(i) + " " + std::string(200, 'k'));
    std::vector<kqc_sms> batch;
    for (const auto& text : texts) batch.push_back({"0011111", text.c_str(), nullptr, nullptr, nullptr});
    std::vector<char[9]> ids(batch.size());
    std::size_t queued = 0;
    const int status = kqc_submit_many(client, batch.data(), batch.size(), ids.data(), &queued);
    kqc_close(client);
    kqc_free(client);
    return status == KQC_OK && queued == batch.size() ? 0 : 4;
}

int runUnicode(const std::string& dir) {
    const std::string store = dir + "\\" + NonAsciiName;
    char id[9] = {};
    {
        Seen seen;
        kqc_options options = storeOptions(NoGatewayPort, store, seen);
        options.close_drain_ms = 1;
        kqc_client* client = nullptr;
        if (kqc_open(&options, &client) != KQC_OK) return 3;
        const kqc_sms sms{"0011111", "kept under a name that is not ASCII", nullptr, nullptr, nullptr};
        if (kqc_submit(client, &sms, id) != KQC_OK) return 4;
        line(std::string("SUBMITTED ") + id);
        kqc_close(client);
        kqc_free(client);
    }
    Seen seen;
    kqc_options options = storeOptions(NoGatewayPort, store, seen);
    options.close_drain_ms = 1;
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return 5;
    std::vector<std::string> recovered;
    kqc_recovered(client, [](const kqc_recovered_message* m, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(m->message_id);
        line(std::string("RECOVERED ") + m->message_id);
    }, &recovered);
    kqc_close(client);
    kqc_free(client);
    return recovered == std::vector<std::string>{id} ? 0 : 1;
}

int runLatin1(const std::string& dir) {
    const std::string store = dir + "\\" + Latin1Name;
    Seen seen;
    kqc_options options = storeOptions(NoGatewayPort, store, seen);
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_ERR_INVALID) {
        kqc_close(client);
        kqc_free(client);
        return 1;
    }
    line("INVALID " + seen.log);
    return seen.log.find("store_path is not UTF-8") != std::string::npos ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "submit" && argc == 5) return runSubmit(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "drain" && argc == 4) return runDrain(argv[2], argv[3]);
    if (mode == "open" && argc == 4) return runOpen(argv[2], argv[3]);
    if (mode == "fill" && argc == 4) return runFill(argv[2], std::atoi(argv[3]));
    if (mode == "unicode" && argc == 3) return runUnicode(argv[2]);
    if (mode == "latin1" && argc == 3) return runLatin1(argv[2]);
    std::fprintf(stderr, "usage: kqStoreCheck submit PORT STORE COUNT | drain PORT STORE | open PORT STORE |"
                         " fill STORE COUNT | unicode DIR | latin1 DIR\n");
    return 2;
}
