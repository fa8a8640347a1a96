// Helpers the load programs share: times, percentiles, key=value output and
// what /proc says about this process.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kq::bench {

using Clock = std::chrono::steady_clock;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Flushed at once: a figure run in a child process must not leave its lines
// in a buffer the parent copied.
inline void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Nearest-rank percentile of sorted values.
inline double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// " NAME_p50=... NAME_p99=..." of unsorted values, for a key=value line.
inline std::string quantiles(const std::string& name, std::vector<double> values, int decimals) {
    std::sort(values.begin(), values.end());
    return " " + name + "_p50=" + fixed(percentile(values, 0.50), decimals) + " " + name +
           "_p99=" + fixed(percentile(values, 0.99), decimals);
}

// ---- /proc -----------------------------------------------------------------

inline long statusValue(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text))
        if (text.compare(0, key.size() + 1, key + ":") == 0) return std::stol(text.substr(key.size() + 1));
    return -1;
}

inline long residentKiB() { return statusValue("/proc/self/status", "VmRSS"); }
inline long threadCount() { return statusValue("/proc/self/status", "Threads"); }

inline std::set<long> taskIds() {
    std::set<long> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
        ::closedir(dir);
    }
    return ids;
}

// User plus system CPU time of the whole process, in seconds.
inline double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto toSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// Soft open-file limit raised to the hard one (a thousand connections need
// more than the usual 1024); returns the limit in force.
inline rlimit raiseFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
}

}  // namespace kq::bench
