// Submits per second into kqClient with and without its store: one
// kqc_submit at a time from one thread, and kqc_submit_many in batches of
// 500, for synchronous FULL and NORMAL; then the store file's size per
// 100 000 messages. No gateway is reached, so only the outbox is measured.
// Prints one line per figure; nothing is asserted.
//
//   kqStoreBench [--messages N] [--dir PATH] [--help]
#include "kqClient.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Mode {
    const char* name;
    bool store;
    bool full;
};

long long fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

kqc_client* openClient(const Mode& mode, const std::string& path, std::size_t messages) {
    kqc_options options;
    kqc_options_init(&options);
    options.port = 9;  // nothing listens: messages stay queued
    options.user = "bench";
    options.password = "bench";
    options.max_queued = messages + 1;
    options.close_drain_ms = 1;
    options.reconnect_min_ms = 60000;
    options.reconnect_max_ms = 60000;
    if (mode.store) {
        options.store_path = path.c_str();
        options.store_synchronous_full = mode.full ? 1 : 0;
    }
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) {
        std::fprintf(stderr, "kqStoreBench: cannot open a client on %s\n", path.c_str());
        std::exit(1);
    }
    return client;
}

void removeStore(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

// Returns submits per second.
double run(const Mode& mode, const std::string& path, std::size_t messages, std::size_t batch) {
    removeStore(path);
    kqc_client* client = openClient(mode, path, messages);
    std::vector<std::string> recipients(batch);
    std::vector<kqc_sms> list(batch);
    for (std::size_t i = 0; i < batch; ++i) {
        recipients[i] = "+49" + std::to_string(1000000 + i);
        list[i] = {recipients[i].c_str(), "a store benchmark message of some length", "kq", nullptr, nullptr};
    }
    std::vector<char[9]> ids(batch);
    const auto started = Clock::now();
    std::size_t done = 0;
    while (done < messages) {
        const std::size_t now = std::min(batch, messages - done);
        std::size_t queued = 0;
        const int status = batch == 1 ? kqc_submit(client, list.data(), ids[0])
                                      : kqc_submit_many(client, list.data(), now, ids.data(), &queued);
        if (status != KQC_OK) {
            std::fprintf(stderr, "kqStoreBench: submit failed: %s\n", kqc_strerror(status));
            std::exit(1);
        }
        done += batch == 1 ? 1 : queued;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    kqc_close(client);
    kqc_free(client);
    return static_cast<double>(messages) / seconds;
}

void usage() {
    std::printf(
        "usage: kqStoreBench [--messages N] [--dir PATH] [--help]\n"
        "Prints submits per second into kqClient without a store and with one\n"
        "(synchronous NORMAL and FULL), one kqc_submit at a time and in batches of 500,\n"
        "and the store file's size per 100000 messages. No gateway is reached.\n"
        "  --messages N  messages per batched run (100000); one at a time: at most 2000\n"
        "  --dir PATH    folder for the store file, removed at the end (/tmp)\n");
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        }
    std::size_t messages = 100000;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--messages") == 0) messages = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    }
    const std::string path = dir + "/kqStoreBench." + std::to_string(::getpid()) + ".db";
    const Mode modes[] = {{"memory", false, false}, {"store-normal", true, false}, {"store-full", true, true}};
    // A submit that waits for its own commit costs a sync each: fewer of them.
    const std::size_t singles = std::min<std::size_t>(messages, 2000);
    for (const Mode& mode : modes) {
        std::printf("submit_one_thread mode=%s messages=%zu per_second=%.0f\n", mode.name, singles,
                    run(mode, path, singles, 1));
        std::printf("submit_many_500 mode=%s messages=%zu per_second=%.0f\n", mode.name, messages,
                    run(mode, path, messages, 500));
        if (mode.store)
            std::printf("store_file mode=%s bytes_per_100000=%.0f\n", mode.name,
                        static_cast<double>(fileSize(path) + fileSize(path + "-wal")) * 100000.0 /
                            static_cast<double>(messages));
        std::fflush(stdout);
    }
    removeStore(path);
    return 0;
}
