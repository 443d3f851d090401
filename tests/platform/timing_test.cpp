#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/time.h>

#include "platform/port.h"

namespace {

using Clock = std::chrono::steady_clock;

void ignore_alarm(int) {}

// Lower bounds only: a delay may run long on a busy machine but must never end early.
TEST(RealDelays, NeverEndEarly) {
    // Waits to a point on the monotonic clock, short (spun) and long (slept), and one passed.
    for (uint64_t wait_ns : {0ull, 40000ull, 2500000ull}) {
        const uint64_t deadline = real_now_ns() + wait_ns;
        const auto start = Clock::now();
        real_wait_until_ns(deadline);
        EXPECT_GE(real_now_ns(), deadline);
        EXPECT_GE(Clock::now() - start, std::chrono::nanoseconds(wait_ns));
    }
}

TEST(RealDelays, MillisecondWaitSurvivesInterruptions) {
    struct sigaction action {
    }, previous{};
    action.sa_handler = ignore_alarm; // no SA_RESTART: every tick interrupts the sleep
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval ticks{{0, 2000}, {0, 2000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &ticks, nullptr), 0);

    const uint64_t deadline = real_now_ns() + 40000000;
    real_wait_until_ns(deadline);
    const uint64_t reached = real_now_ns();

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(reached, deadline);
}

} // namespace
