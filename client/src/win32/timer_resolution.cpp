#include "timer_resolution.h"

#include <windows.h>

namespace kq::client {
namespace {

constexpr UINT PeriodMs = 1;
using PeriodFunction = UINT(WINAPI*)(UINT);

// winmm is looked up by name, so the DLL imports only the system's core
// libraries; without it the timers keep their default tick.
PeriodFunction periodFunction(const char* name) {
    HMODULE winmm = GetModuleHandleA("winmm.dll");
    if (!winmm) winmm = LoadLibraryExA("winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!winmm) return nullptr;
    return reinterpret_cast<PeriodFunction>(reinterpret_cast<void*>(GetProcAddress(winmm, name)));
}

}  // namespace

FineTimers::FineTimers() {
    if (const auto begin = periodFunction("timeBeginPeriod")) raised = begin(PeriodMs) == 0;
}

FineTimers::~FineTimers() {
    if (!raised) return;
    if (const auto end = periodFunction("timeEndPeriod")) end(PeriodMs);
}

}  // namespace kq::client
