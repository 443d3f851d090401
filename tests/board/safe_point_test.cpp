#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "board/board.h"
#include "board/fake_port.h"
#include "platform/signals.h"

namespace {

PortLog* port_log = nullptr;

void end_run(int number) {
    std::fprintf(stderr, "signal %d after %zu port accesses\n", number,
                 port_log ? port_log->accesses.size() : 0);
    _exit(50);
}

// A signal caught while the board is open ends the run at the next bus step, before that step
// touches the port.
TEST(SafePointDeathTest, EveryBusStepEndsAPendingSignalFirst) {
    void (*const steps[])() = {
        [] { board_cmd(0x8901); },
        [] {
            uint8_t first, second;
            board_read_twice(0x0200, first, second);
        },
        [] { board_wait_until_ns(board_now_ns() + 5000); },
    };
    for (auto step : steps) {
        EXPECT_EXIT(
            {
                static PortLog log;
                port_log = &log;
                set_port_backend(std::make_unique<RecordingPort>(log));
                install_signal_handlers(end_run);
                signal_defer = 1;
                raise(SIGINT);
                step();
                std::exit(0);
            },
            testing::ExitedWithCode(50), "^signal 2 after 0 port accesses\n$");
    }
}

void sleep_through_an_interrupt() {
    install_signal_handlers(end_run);
    signal_defer = 1;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGINT;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) std::exit(2);
    const itimerspec soon{{0, 0}, {0, 10000000}};
    timer_settime(timer, 0, &soon, nullptr);
    real_wait_until_ns(real_now_ns() + 5000000000ull);
    std::exit(0);
}

// The long waits of the protocols must not hold off an interrupt for their whole length.
TEST(SafePointDeathTest, InterruptedLongWaitReachesTheSafePoint) {
    EXPECT_EXIT(sleep_through_an_interrupt(), testing::ExitedWithCode(50),
                "^signal 2 after 0 port accesses\n$");
}

} // namespace
