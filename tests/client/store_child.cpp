// A kqClient program for the crash tests, on a store:
//   store_child batch PORT PASSWORD STORE COUNT
//     submits COUNT messages, prints each id and outcome as it comes, and
//     waits to be killed;
//   store_child keyed PORT PASSWORD STORE KEY
//     submits one message with the idempotency key KEY, prints
//     "SUBMITTED id" and each outcome as it comes, and waits to be killed;
//   store_child held PORT PASSWORD STORE COUNT
//     the same as batch with after_drop KQC_HOLD and one message in flight
//     at a time; prints "OPEN" once kqc_open has returned;
//   store_child stream PORT PASSWORD STORE EVENTS RATE CONNECTIONS [hold]
//     (hold: after_drop KQC_HOLD)
//     submits RATE messages a second (0: none), at most RATE of them not
//     yet accepted, until killed or until its standard input ends, then
//     closes. It appends each event to EVENTS with
//     one write() of its own, which a SIGKILL cannot tear or lose:
//     "RECOVERED id" for what the store kept, "SUBMITTED id" once the submit
//     has returned, and each outcome as it comes as "NAME id attempts"
//     (ACCEPTED, DELIVERED, ...);
//   store_child die-at-final PORT PASSWORD STORE
//     submits one message, prints "SUBMITTED id", and inside the callback
//     of its final outcome prints "FINAL outcome attempts code|message" and
//     ends at once (_exit(9)), before the callback returns.
#include "kqClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* outcomeName(int outcome) {
    switch (outcome) {
    case KQC_ACCEPTED: return "ACCEPTED";
    case KQC_REJECTED: return "REJECTED";
    case KQC_DELIVERED: return "DELIVERED";
    case KQC_FAILED: return "FAILED";
    case KQC_TIMEOUT: return "TIMEOUT";
    case KQC_EXPIRED: return "EXPIRED";
    case KQC_UNSENT: return "UNSENT";
    case KQC_DEFERRED: return "DEFERRED";
    case KQC_UNCONFIRMED: return "UNCONFIRMED";
    default: return "OTHER";
    }
}

void printOutcome(const kqc_event* event, void*) {
    if (event->type != KQC_EVENT_OUTCOME) return;
    std::printf("%s %s\n", outcomeName(event->outcome), event->message_id);
    std::fflush(stdout);
}

int eventsFd = -1;

void appendLine(const std::string& line) {
    const std::string text = line + "\n";
    // Lines are short: O_APPEND writes them whole, or not at all.
    if (::write(eventsFd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

void appendOutcome(const kqc_event* event, void*) {
    if (event->type != KQC_EVENT_OUTCOME) return;
    appendLine(std::string(outcomeName(event->outcome)) + " " + event->message_id + " " +
               std::to_string(event->attempts));
}

kqc_options baseOptions(const char* port, const char* password, const char* store) {
    kqc_options options;
    kqc_options_init(&options);
    options.port = static_cast<uint16_t>(std::atoi(port));
    options.user = "admin";
    options.password = password;
    options.store_path = store;
    options.reconnect_min_ms = 20;
    options.reconnect_max_ms = 100;
    return options;
}

int runBatch(char** argv, bool hold) {
    kqc_options options = baseOptions(argv[0], argv[1], argv[2]);
    options.callback = printOutcome;
    if (hold) {
        options.after_drop = KQC_HOLD;
        options.max_in_flight = 1;
    }
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return 3;
    if (hold) {
        std::printf("OPEN\n");
        std::fflush(stdout);
    }

    const int count = std::atoi(argv[3]);
    constexpr int Batch = 25;
    for (int first = 0; first < count; first += Batch) {
        std::vector<std::string> recipients;
        std::vector<kqc_sms> batch;
        for (int i = first; i < count && i < first + Batch; ++i) recipients.push_back("+49" + std::to_string(100000 + i));
        for (const auto& recipient : recipients) batch.push_back({recipient.c_str(), "crash test", nullptr, nullptr, nullptr});
        std::vector<char[9]> ids(batch.size());
        std::size_t queued = 0;
        if (kqc_submit_many(client, batch.data(), batch.size(), ids.data(), &queued) != KQC_OK) return 4;
        for (std::size_t i = 0; i < queued; ++i) std::printf("SUBMITTED %s\n", ids[i]);
        std::fflush(stdout);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int runKeyed(char** argv) {
    kqc_options options = baseOptions(argv[0], argv[1], argv[2]);
    options.callback = printOutcome;
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return 3;
    kqc_submit_options each;
    kqc_submit_options_init(&each);
    each.key = argv[3];
    const kqc_sms sms{"+4915100001", "keyed", nullptr, nullptr, nullptr};
    char id[9];
    if (kqc_submit_ex(client, &sms, &each, id) != KQC_OK) return 4;
    std::printf("SUBMITTED %s\n", id);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void dieAtFinal(const kqc_event* event, void*) {
    if (event->type != KQC_EVENT_OUTCOME) return;
    const int outcome = event->outcome;
    if (outcome != KQC_REJECTED && outcome != KQC_DELIVERED && outcome != KQC_FAILED && outcome != KQC_EXPIRED)
        return;
    std::printf("FINAL %d %d %s|%s\n", outcome, event->attempts, event->status_code, event->status_message);
    std::fflush(stdout);
    ::_exit(9);
}

int runDieAtFinal(char** argv) {
    kqc_options options = baseOptions(argv[0], argv[1], argv[2]);
    options.callback = dieAtFinal;
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return 3;
    const kqc_sms sms{"+4915100001", "dies at its end", nullptr, nullptr, nullptr};
    char id[9];
    if (kqc_submit(client, &sms, id) != KQC_OK) return 4;
    std::printf("SUBMITTED %s\n", id);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int runStream(char** argv, bool hold) {
    eventsFd = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (eventsFd < 0) return 3;
    const int rate = std::atoi(argv[4]);
    kqc_options options = baseOptions(argv[0], argv[1], argv[2]);
    options.connections = std::atoi(argv[5]);
    if (hold) options.after_drop = KQC_HOLD;
    // About a second of submissions ahead of the wire, so a last run drains
    // in seconds however many runs came before.
    if (rate > 0) options.max_queued = static_cast<std::size_t>(rate);
    options.callback = appendOutcome;
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return 3;
    kqc_recovered(client, [](const kqc_recovered_message* m, void*) {
        appendLine(std::string("RECOVERED ") + m->message_id);
    }, nullptr);

    std::atomic<bool> inputEnded{false};
    std::thread reader([&] {
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        inputEnded = true;
    });
    // A small batch every tick, one commit each; a full outbox takes fewer.
    constexpr auto Tick = std::chrono::milliseconds(10);
    const std::size_t perTick = static_cast<std::size_t>(rate) / 100;
    std::vector<kqc_sms> batch(perTick, kqc_sms{"+4915100000", "crash loop", nullptr, nullptr, nullptr});
    std::vector<char[9]> ids(perTick);
    auto next = std::chrono::steady_clock::now();
    while (!inputEnded) {
        if (perTick > 0) {
            std::size_t queued = 0;
            const int status = kqc_submit_many(client, batch.data(), batch.size(), ids.data(), &queued);
            if (status != KQC_OK && status != KQC_ERR_FULL) return 4;
            for (std::size_t i = 0; i < queued; ++i) appendLine(std::string("SUBMITTED ") + ids[i]);
        }
        next += Tick;
        std::this_thread::sleep_until(next);
    }
    reader.join();
    kqc_close(client);
    kqc_free(client);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "batch") == 0) return runBatch(argv + 2, false);
    if (argc == 6 && std::strcmp(argv[1], "held") == 0) return runBatch(argv + 2, true);
    if (argc == 6 && std::strcmp(argv[1], "keyed") == 0) return runKeyed(argv + 2);
    if (argc == 5 && std::strcmp(argv[1], "die-at-final") == 0) return runDieAtFinal(argv + 2);
    if (argc == 8 && std::strcmp(argv[1], "stream") == 0) return runStream(argv + 2, false);
    if (argc == 9 && std::strcmp(argv[1], "stream") == 0 && std::strcmp(argv[8], "hold") == 0)
        return runStream(argv + 2, true);
    return 2;
}
