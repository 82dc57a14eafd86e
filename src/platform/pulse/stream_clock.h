#pragma once

#include "platform/posix/types.h"

#include <cstdint>
#include <ctime>

namespace dualcap::pulse {

// What the Linux layer stamps packets with, in 100 ns units, as Windows stamps them with its
// performance counter. A function, so that tests can hand in a clock of their own.
using StreamClock = UINT64 (*)();

// The clock that runs on while the machine sleeps, as the performance counter does: a sleep
// shows in the stamps as the time it took, and is filled and said as any other gap. The
// monotonic clock would stop with the machine, and the time asleep would vanish.
inline UINT64 bootClockNow() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<UINT64>(now.tv_sec) * 10'000'000 + static_cast<UINT64>(now.tv_nsec) / 100;
}

} // namespace dualcap::pulse
