// The one clock of the simulator: the loop's timers, the ledger's records and
// the tests' waits all read it, so their times compare.
#pragma once

#include <chrono>

namespace kq::sim {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

}  // namespace kq::sim
