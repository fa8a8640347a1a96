/*
 * Creating or destroying a FineTimers runs no code of its own.
 */
#include "timer_resolution.h"

namespace kq::client {

FineTimers::FineTimers() = default;
FineTimers::~FineTimers() = default;

}  // namespace kq::client
