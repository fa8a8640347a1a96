// The same as send_and_wait.c with the C++ wrapper: handlers are lambdas,
// and the client closes itself when it goes out of scope.
//
//   KQ_PASSWORD=... send_and_wait_cpp PORT RECIPIENT TEXT [HOST] [USER]
#include "kqClient.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT RECIPIENT TEXT [HOST] [USER]\n", argv[0]);
        return 2;
    }
    // One message is sent, so the first final outcome is its own.
    std::promise<int> finalOutcome;
    std::once_flag decided;

    kq::Client client;
    client.onState = [](const kqc_event& e) { std::printf("connection %d state %d %s\n", e.connection, e.state, e.reason); };
    client.onOutcome = [&](const kqc_event& e) {
        std::printf("message %s outcome %d (attempts %d)\n", e.message_id, e.outcome, e.attempts);
        if (e.outcome != KQC_ACCEPTED && e.outcome != KQC_TIMEOUT)
            std::call_once(decided, [&] { finalOutcome.set_value(e.outcome); });
    };

    kqc_options options = kq::Client::defaults();
    options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    options.host = argc > 4 ? argv[4] : "127.0.0.1";
    options.user = argc > 5 ? argv[5] : "admin";
    const char* password = std::getenv("KQ_PASSWORD");
    options.password = password ? password : "";
    if (const int status = client.open(options); status != KQC_OK) {
        std::fprintf(stderr, "open: %s\n", kqc_strerror(status));
        return 1;
    }
    auto outcome = finalOutcome.get_future();
    const kq::Submitted sent = client.submit({argv[2], argv[3]});
    if (!sent) {
        std::fprintf(stderr, "submit: %s\n", kqc_strerror(sent.status));
        return 1;
    }
    std::printf("submitted %s\n", sent.id.c_str());
    const bool done = outcome.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    client.close();
    return done && outcome.get() == KQC_DELIVERED ? 0 : 1;
}
