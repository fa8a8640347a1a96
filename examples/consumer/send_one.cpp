// Sends one SMS through an installed kqClient and waits for its final
// outcome; ends with 0 once it is delivered.
//
//   KQ_PASSWORD=... send_one PORT RECIPIENT TEXT
#include <kqClient.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT RECIPIENT TEXT\n", argv[0]);
        return 2;
    }
    // A library from another install than the headers and package file
    // would show here.
    std::printf("kqClient %s (package %s)\n", kqc_version(), KQ_PACKAGE_VERSION);
    if (std::strcmp(kqc_version(), KQ_PACKAGE_VERSION) != 0) return 1;

    std::promise<int> finalOutcome;
    std::once_flag decided;
    kq::Client client;
    client.onOutcome = [&](const kqc_event& e) {
        std::printf("message %s outcome %d\n", e.message_id, e.outcome);
        if (e.outcome != KQC_ACCEPTED && e.outcome != KQC_TIMEOUT)
            std::call_once(decided, [&] { finalOutcome.set_value(e.outcome); });
    };
    kqc_options options = kq::Client::defaults();
    options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    options.user = "admin";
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
    const bool done = outcome.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    client.close();
    if (!done) return 1;
    const int final = outcome.get();
    std::printf("%s\n", final == KQC_DELIVERED ? "DELIVERED" : "not delivered");
    return final == KQC_DELIVERED ? 0 : 1;
}
