// While a client runs, the system's timers tick finely enough for the 10 ms
// pacing: Windows ticks every 15.6 ms unless asked, POSIX needs nothing.
#pragma once

namespace kq::client {

class FineTimers {
public:
    FineTimers();
    ~FineTimers();
    FineTimers(const FineTimers&) = delete;
    FineTimers& operator=(const FineTimers&) = delete;

private:
    bool raised = false;
};

}  // namespace kq::client
