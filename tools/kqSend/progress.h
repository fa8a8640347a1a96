// What kqSend shows while it runs and when it ends, on standard error.
#pragma once

#include "host.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

namespace kq::send {

struct Counts {
    std::size_t total = 0;
    std::size_t done = 0;  // lines whose outcome is final
    std::size_t accepted = 0;
    std::size_t delivered = 0;
    std::size_t failedOrRejected = 0;
};

struct Deferred {
    std::size_t times = 0;
    std::size_t lines = 0;
    bool shown = false;  // a row even when never: try-later codes were given
};

class Progress {
public:
    using Clock = std::chrono::steady_clock;

    // On a console one line redrawn in place as `redraw` says; otherwise
    // (Redraw::None) a plain line now and then.
    Progress(std::FILE* stream, platform::Redraw redraw, bool quiet);

    // Shows the counts if it is time to: at most ten times a second on a
    // terminal, every ten seconds elsewhere.
    void update(const Counts& counts);
    // Ends the redrawn line, if any.
    void finish(const Counts& counts);
    // The table of outcomes at the end of the run, and the SMS parts of the
    // messages the input holds.
    // `deferred`: how often the gateway said "try later", and to how many
    // lines.
    void summary(const std::map<std::string, std::size_t>& outcomes, std::size_t total, long segments,
                 const Deferred& deferred = {});
    // A line of its own ("kqSend: " first), shown whatever the mode; a
    // redrawn progress line is cleared first and drawn again on the next update.
    void say(const std::string& text);

    // The progress line, at most `width` characters when `width` is not 0:
    // the least important parts go first (the bar, the rate, the accepted
    // count, the delivered count, the time left, the failed count), the
    // lines done last.
    static std::string line(const Counts& counts, double elapsedSeconds, bool bar,
                            std::size_t width = 0);

private:
    // Draws `text` over the line drawn last, then ends the line when `end`.
    void draw(const std::string& text, bool end);
    // Clears the line drawn last and puts the cursor at its start.
    void clear();

    std::FILE* stream;
    platform::Redraw redraw;
    bool terminal;
    bool quiet;
    std::size_t drawnWidth = 0;  // of the line drawn last, for Redraw::Spaces
    Clock::time_point started = Clock::now();
    Clock::time_point lastShown{};
    bool shown = false;
};

}  // namespace kq::send
