// A kqClient program for the crash test: submits COUNT messages through a
// store, prints each id and outcome as it comes, and waits to be killed.
//   store_child PORT PASSWORD STORE COUNT
#include "kqClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    default: return "OTHER";
    }
}

void onEvent(const kqc_event* event, void*) {
    if (event->type != KQC_EVENT_OUTCOME) return;
    std::printf("%s %s\n", outcomeName(event->outcome), event->message_id);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    kqc_options options;
    kqc_options_init(&options);
    options.port = static_cast<uint16_t>(std::atoi(argv[1]));
    options.user = "admin";
    options.password = argv[2];
    options.store_path = argv[3];
    options.reconnect_min_ms = 20;
    options.reconnect_max_ms = 100;
    options.callback = onEvent;
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return 3;

    const int count = std::atoi(argv[4]);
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
