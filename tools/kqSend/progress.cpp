#include "progress.h"

#include <algorithm>
#include <cmath>

namespace kq::send {

namespace {

constexpr auto TerminalPeriod = std::chrono::milliseconds(100);
constexpr auto PlainPeriod = std::chrono::seconds(10);
constexpr int BarWidth = 24;

std::string duration(double seconds) {
    const long whole = std::lround(seconds);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

Progress::Progress(std::FILE* stream, bool terminal, bool quiet)
    : stream(stream), terminal(terminal), quiet(quiet) {}

std::string Progress::line(const Counts& counts, double elapsedSeconds, bool bar) {
    const double rate = elapsedSeconds > 0 ? static_cast<double>(counts.done) / elapsedSeconds : 0;
    std::string text;
    if (bar) {
        const std::size_t width = BarWidth;
        const std::size_t filled =
            counts.total ? std::min(counts.done, counts.total) * width / counts.total : width;
        text += '[';
        text.append(filled, '#');
        text.append(width - filled, '-');
        text += "] ";
    }
    char numbers[200];
    std::snprintf(numbers, sizeof numbers,
                  "%zu/%zu done, %zu accepted, %zu delivered, %zu failed or rejected, %.1f/s",
                  counts.done, counts.total, counts.accepted, counts.delivered,
                  counts.failedOrRejected, rate);
    text += numbers;
    if (rate > 0 && counts.done < counts.total)
        text += ", " + duration(static_cast<double>(counts.total - counts.done) / rate) + " left";
    return text;
}

void Progress::update(const Counts& counts) {
    if (quiet) return;
    const auto now = Clock::now();
    if (shown && now - lastShown < (terminal ? TerminalPeriod : PlainPeriod)) return;
    if (!shown && !terminal && now - started < PlainPeriod) return;
    const double elapsed = std::chrono::duration<double>(now - started).count();
    if (terminal)
        std::fprintf(stream, "\r%s\x1b[K", line(counts, elapsed, true).c_str());
    else
        std::fprintf(stream, "kqSend: %s\n", line(counts, elapsed, false).c_str());
    std::fflush(stream);
    lastShown = now;
    shown = true;
}

void Progress::finish(const Counts& counts) {
    if (quiet || !terminal) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::fprintf(stream, "\r%s\x1b[K\n", line(counts, elapsed, true).c_str());
    std::fflush(stream);
}

void Progress::summary(const std::map<std::string, std::size_t>& outcomes, std::size_t total, long segments) {
    if (quiet) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::fprintf(stream, "%-12s %10s\n", "outcome", "messages");
    for (const char* name :
         {"delivered", "accepted", "failed", "rejected", "expired", "unanswered", "unsent"}) {
        const auto found = outcomes.find(name);
        if (found != outcomes.end() && found->second > 0)
            std::fprintf(stream, "%-12s %10zu\n", name, found->second);
    }
    std::fprintf(stream, "%-12s %10zu\n", "total", total);
    std::fprintf(stream, "%-12s %10ld\n", "segments", segments);
    std::fprintf(stream, "in %.1f s\n", elapsed);
    std::fflush(stream);
}

}  // namespace kq::send
