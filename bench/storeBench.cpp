// Submits per second into kqClient with and without its store: one
// kqc_submit at a time from one thread, and kqc_submit_many in batches of
// 500, for synchronous FULL and NORMAL; then the store file's size per
// 100 000 messages, and the bytes of each idempotency key the file keeps
// for an ended message. No gateway is reached, so only the outbox is
// measured. Prints one line per figure; nothing is asserted.
//
//   kqStoreBench [--messages N] [--dir PATH] [--help]
#include "kqClient.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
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

kqc_client* openClient(const Mode& mode, const std::string& path, std::size_t messages,
                       kqc_callback callback = nullptr, void* context = nullptr) {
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
    options.callback = callback;
    options.context = context;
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

void countExpiry(const kqc_event* event, void* context) {
    if (event->type == KQC_EVENT_OUTCOME && event->outcome == KQC_EXPIRED)
        static_cast<std::atomic<std::size_t>*>(context)->fetch_add(1, std::memory_order_relaxed);
}

// A key of `bytes` printable bytes, unique to `n`, in no order, as keys
// an application makes (a hash, a UUID) come.
std::string keyOf(std::size_t n, std::size_t bytes) {
    std::uint64_t mixed = n + 0x9E3779B97F4A7C15ULL;
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
    mixed ^= mixed >> 31;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(mixed));
    std::string key(hex);
    key.insert(0, bytes - std::min(bytes, key.size()), 'k');
    return key;
}

// Submits `messages` whose validity ends at once, each with a key of
// `keyBytes`, and closes once all have expired: the file then keeps their
// keys for message_ttl_ms.
void spendKeys(const std::string& path, std::size_t messages, std::size_t keyBytes) {
    removeStore(path);
    std::atomic<std::size_t> expired{0};
    kqc_client* client = openClient({"store-normal", true, false}, path, messages, countExpiry, &expired);
    constexpr std::size_t Batch = 500;
    const kqc_sms sms{"+491000000", "a store benchmark message of some length", "kq", nullptr, nullptr};
    const std::vector<kqc_sms> list(Batch, sms);
    std::vector<std::string> keys(Batch);
    std::vector<kqc_submit_options> options(Batch);
    std::vector<char[9]> ids(Batch);
    for (std::size_t done = 0; done < messages;) {
        const std::size_t now = std::min(Batch, messages - done);
        for (std::size_t i = 0; i < now; ++i) {
            kqc_submit_options_init(&options[i]);
            options[i].ttl_ms = 1;
            keys[i] = keyOf(done + i, keyBytes);
            options[i].key = keys[i].c_str();
        }
        std::size_t queued = 0;
        const int status = kqc_submit_many_ex(client, list.data(), options.data(), now, ids.data(), &queued);
        if (status != KQC_OK) {
            std::fprintf(stderr, "kqStoreBench: submit failed: %s\n", kqc_strerror(status));
            std::exit(1);
        }
        done += queued;
    }
    for (const auto until = Clock::now() + std::chrono::minutes(2); expired.load() < messages;) {
        if (Clock::now() > until) {
            std::fprintf(stderr, "kqStoreBench: %zu of %zu messages expired\n", expired.load(), messages);
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kqc_close(client);
    kqc_free(client);
}

// One kqc_submit_ex at a time, each with a key: `count` new keys, then
// `count` keys whose messages have ended (in the file with a store, which
// holds `spent` such keys then; else in the client's memory). Returns
// submits per second of each.
std::pair<double, double> keyedSingles(const Mode& mode, const std::string& path, std::size_t count,
                                       std::size_t spent) {
    constexpr std::size_t KeyBytes = 36;
    std::atomic<std::size_t> expired{0};
    kqc_client* client = nullptr;
    if (mode.store) {
        spendKeys(path, spent, KeyBytes);
        client = openClient(mode, path, count);
    } else {
        client = openClient(mode, path, count, countExpiry, &expired);
        const kqc_sms sms{"+491000000", "a store benchmark message of some length", "kq", nullptr, nullptr};
        for (std::size_t i = 0; i < count; ++i) {
            kqc_submit_options options;
            kqc_submit_options_init(&options);
            options.ttl_ms = 1;
            const std::string key = keyOf(i, KeyBytes);
            options.key = key.c_str();
            char id[9];
            if (kqc_submit_ex(client, &sms, &options, id) != KQC_OK) std::exit(1);
        }
        while (expired.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const kqc_sms sms{"+491000001", "a store benchmark message of some length", "kq", nullptr, nullptr};
    const auto rate = [&](std::size_t first) {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < count; ++i) keys.push_back(keyOf(first + i, KeyBytes));
        const auto started = Clock::now();
        for (const std::string& key : keys) {
            kqc_submit_options options;
            kqc_submit_options_init(&options);
            options.key = key.c_str();
            char id[9];
            if (kqc_submit_ex(client, &sms, &options, id) != KQC_OK) {
                std::fprintf(stderr, "kqStoreBench: keyed submit failed\n");
                std::exit(1);
            }
        }
        return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - started).count();
    };
    const double fresh = rate(spent + count);
    const double known = rate(0);
    kqc_close(client);
    kqc_free(client);
    return {fresh, known};
}

// The bytes of the pages that `table` (a table or an index) takes in the
// closed file at `path`.
double bytesOf(const std::string& path, const char* table) {
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
    double bytes = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT sum(pgsize) FROM dbstat WHERE name = ?1", -1, &query, nullptr) ==
            SQLITE_OK) {
        sqlite3_bind_text(query, 1, table, -1, SQLITE_STATIC);
        if (sqlite3_step(query) == SQLITE_ROW) bytes = sqlite3_column_double(query, 0);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return bytes;
}

void usage() {
    std::printf(
        "usage: kqStoreBench [--messages N] [--dir PATH] [--help]\n"
        "Prints submits per second into kqClient without a store and with one\n"
        "(synchronous NORMAL and FULL), one kqc_submit at a time and in batches of 500,\n"
        "the store file's size per 100000 messages, and the bytes each key of an ended\n"
        "message (kqc_submit_options.key) takes in the file. No gateway is reached.\n"
        "  --messages N  messages per batched run and keys (100000); one at a time: at\n"
        "                most 2000\n"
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
        const auto [fresh, known] = keyedSingles(mode, path, singles, messages);
        std::printf("submit_one_thread_key mode=%s messages=%zu spent_keys=%zu new_key_per_second=%.0f "
                    "spent_key_per_second=%.0f\n",
                    mode.name, singles, mode.store ? messages : singles, fresh, known);
        std::fflush(stdout);
    }
    // The pages of the spent keys' table and of its index on their time;
    // the file's size says less, as the ended messages leave free pages.
    for (const std::size_t keyBytes : {16, 36, 64}) {
        spendKeys(path, messages, keyBytes);
        const double keys = static_cast<double>(messages);
        const double table = bytesOf(path, "spent_key") / keys;
        const double index = bytesOf(path, "spent_key_until") / keys;
        // The next open reads every key back.
        const auto opening = Clock::now();
        kqc_client* client = openClient({"store-normal", true, false}, path, messages);
        const double openMs = std::chrono::duration<double, std::milli>(Clock::now() - opening).count();
        kqc_close(client);
        kqc_free(client);
        std::printf("spent_keys key_bytes=%zu keys=%zu bytes_per_key=%.0f table=%.0f time_index=%.0f "
                    "open_ms=%.0f\n",
                    keyBytes, messages, table + index, table, index, openMs);
        std::fflush(stdout);
    }
    removeStore(path);
    return 0;
}
