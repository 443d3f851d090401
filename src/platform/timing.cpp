#include <cerrno>
#include <ctime>

#include "platform/port.h"
#include "platform/signals.h"

namespace {

constexpr long NS_PER_US = 1000;
constexpr long NS_PER_S = 1000000000;

timespec now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

} // namespace

uint64_t real_now_ns() {
    const timespec t = now();
    return static_cast<uint64_t>(t.tv_sec) * NS_PER_S + static_cast<uint64_t>(t.tv_nsec);
}

// Sleeping would overshoot by the scheduler's tens of microseconds, so the short waits spin: a
// preemption can only make a wait longer, never shorter, and every wait of the protocols is a
// minimum. Longer ones sleep to a point on the monotonic clock, so that a signal that interrupts
// the sleep gets its safe point and the wait still ends where it should.
void real_wait_until_ns(uint64_t deadline) {
    constexpr uint64_t SPIN_BELOW_NS = 200 * NS_PER_US;
    for (uint64_t t = real_now_ns(); t < deadline; t = real_now_ns()) {
        if (deadline - t < SPIN_BELOW_NS) continue;
        const uint64_t wake = deadline - SPIN_BELOW_NS / 2;
        timespec at{static_cast<time_t>(wake / NS_PER_S), static_cast<long>(wake % NS_PER_S)};
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR)
            signal_safe_point();
    }
}
