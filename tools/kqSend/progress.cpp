/*
 * Keeps one progress line current during a run and prints a table of outcomes at its end. On a
 * terminal, update() has line() build a text that fits the window and draw() put it over the
 * previous one; elsewhere it prints separate lines at a slower pace. drawnWidth, shown and
 * lastShown carry the state between calls: how much must be painted over, whether a period is
 * running, and since when. finish() belongs after the last update() and before summary(), or the
 * table would start inside the redrawn line.
 */
#include "progress.h"

#include "host.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kq::send {

namespace {

constexpr auto TerminalPeriod = std::chrono::milliseconds(100);
constexpr auto PlainPeriod = std::chrono::seconds(10);
constexpr std::size_t BarWidth = 24;
constexpr int BarRank = 0;  // the first part to go

// Rounds before it splits, so 59.6 gives 1:00 and not 0:60; 3725 gives 1:02:05.
std::string duration(double seconds) {
    const long whole = std::lround(seconds);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// Room for the redrawn line: one column short of the terminal's width, so
// the cursor never wraps to a new screen line; 0 (no limit) when the
// terminal tells no width. Asked each time, so a resized window is followed.
std::size_t lineWidth(std::FILE* stream) {
    const std::size_t columns = platform::consoleColumns(stream);
    if (columns == 0) return 0;
    // 80 columns give 79. A single column stays 1, because 0 would lift the limit.
    return columns > 1 ? columns - 1 : 1;
}

}  // namespace

Progress::Progress(std::FILE* stream, platform::Redraw redraw, bool quiet)
    : stream(stream), redraw(redraw), terminal(redraw != platform::Redraw::None), quiet(quiet) {}

void Progress::draw(const std::string& text, bool end) {
    const char* ending = end ? "\n" : "";
    if (redraw == platform::Redraw::Sequences) {
        std::fprintf(stream, "\r%s\x1b[K%s", text.c_str(), ending);
    } else {
        // A shorter text must blank the tail of the old one: after 60 characters, 52 new ones need
        // 8 spaces. The escape sequence above needs no such count, since it erases to the end of
        // the line.
        const std::size_t rest = drawnWidth > text.size() ? drawnWidth - text.size() : 0;
        std::fprintf(stream, "\r%s%s%s", text.c_str(), std::string(rest, ' ').c_str(), ending);
    }
    drawnWidth = end ? 0 : text.size();
}

void Progress::clear() {
    if (redraw == platform::Redraw::Sequences) std::fputs("\r\x1b[K", stream);
    else std::fprintf(stream, "\r%s\r", std::string(drawnWidth, ' ').c_str());
    drawnWidth = 0;
}

std::string Progress::line(const Counts& counts, double elapsedSeconds, bool bar,
                           std::size_t width) {
    const double rate = elapsedSeconds > 0 ? static_cast<double>(counts.done) / elapsedSeconds : 0;
    const auto number = [](const char* format, auto... values) {
        char text[64];
        std::snprintf(text, sizeof text, format, values...);
        return std::string(text);
    };
    // In the order shown, each with its rank: the lower, the sooner it goes.
    struct Part {
        std::string text;
        int rank;
    };
    std::vector<Part> parts;
    if (bar) {
        // 30 of 120 done fill 30 * 24 / 120 = 6 places. Capping done at total keeps the unsigned
        // BarWidth - filled from wrapping; a total of 0 shows a full bar and avoids the division.
        const std::size_t filled =
            counts.total ? std::min(counts.done, counts.total) * BarWidth / counts.total : BarWidth;
        parts.push_back({'[' + std::string(filled, '#') + std::string(BarWidth - filled, '-') + ']', BarRank});
    }
    parts.push_back({number("%zu/%zu done", counts.done, counts.total), 6});
    parts.push_back({number("%zu accepted", counts.accepted), 2});
    parts.push_back({number("%zu delivered", counts.delivered), 3});
    parts.push_back({number("%zu failed or rejected", counts.failedOrRejected), 5});
    parts.push_back({number("%.1f/s", rate), 1});
    // The mean rate since the start gives the estimate: 50 of 200 in 10 s is 5/s, so the other 150
    // take 0:30. With nothing done yet the rate is 0 and the part is left out.
    if (rate > 0 && counts.done < counts.total)
        parts.push_back({duration(static_cast<double>(counts.total - counts.done) / rate) + " left", 4});

    const auto join = [&parts] {
        std::string text;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) text += parts[i - 1].rank == BarRank ? " " : ", ";
            text += parts[i].text;
        }
        return text;
    };
    std::string text = join();
    // Drops one part a round and joins the rest anew. The part that remains has the highest rank,
    // the done count, and is cut off below if even that is too long.
    while (width > 0 && text.size() > width && parts.size() > 1) {
        const auto least = std::min_element(parts.begin(), parts.end(),
                                            [](const Part& a, const Part& b) { return a.rank < b.rank; });
        parts.erase(least);
        text = join();
    }
    if (width > 0 && text.size() > width) text.resize(width);
    return text;
}

void Progress::update(const Counts& counts) {
    if (quiet) return;
    const auto now = Clock::now();
    if (shown && now - lastShown < (terminal ? TerminalPeriod : PlainPeriod)) return;
    // Without a terminal the first line waits a full period too, so a run shorter than that prints
    // no progress line.
    if (!shown && !terminal && now - started < PlainPeriod) return;
    const double elapsed = std::chrono::duration<double>(now - started).count();
    if (terminal)
        draw(line(counts, elapsed, true, lineWidth(stream)), false);
    else
        std::fprintf(stream, "kqSend: %s\n", line(counts, elapsed, false).c_str());
    std::fflush(stream);
    lastShown = now;
    shown = true;
}

void Progress::finish(const Counts& counts) {
    // No period is checked here, so the final counts stay on screen even right after an update().
    if (quiet || !terminal) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    draw(line(counts, elapsed, true, lineWidth(stream)), true);
    std::fflush(stream);
}

void Progress::summary(const std::map<std::string, std::size_t>& outcomes, std::size_t total, long segments,
                       const Deferred& deferred) {
    if (quiet) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::fprintf(stream, "%-12s %10s\n", "outcome", "messages");
    // Sets the order of the rows, which the map would sort by name. A count of 0 gets no row, nor
    // does a name missing from this list.
    for (const char* name : {"delivered", "accepted", "failed", "rejected", "expired", "submitted", "unanswered",
                             "unconfirmed", "unsent"}) {
        const auto found = outcomes.find(name);
        if (found != outcomes.end() && found->second > 0)
            std::fprintf(stream, "%-12s %10zu\n", name, found->second);
    }
    std::fprintf(stream, "%-12s %10zu\n", "total", total);
    std::fprintf(stream, "%-12s %10ld\n", "segments", segments);
    // Lines the gateway asked to send later, each counted once however often.
    if (deferred.times > 0)
        std::fprintf(stream, "%-12s %10zu %s (%zu %s)\n", "deferred", deferred.times,
                     deferred.times == 1 ? "time" : "times", deferred.lines, deferred.lines == 1 ? "line" : "lines");
    else if (deferred.shown)
        std::fprintf(stream, "%-12s %10s\n", "deferred", "never");
    std::fprintf(stream, "in %.1f s\n", elapsed);
    std::fflush(stream);
}

void Progress::say(const std::string& text) {
    // Over a redrawn line the text would start in its middle.
    if (terminal && shown && !quiet) {
        clear();
        // Lets the next update() redraw at once instead of waiting out the period.
        shown = false;
    }
    std::fprintf(stream, "kqSend: %s\n", text.c_str());
    std::fflush(stream);
}

}  // namespace kq::send
