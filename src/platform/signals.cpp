#include "platform/signals.h"

#include <unistd.h>

volatile sig_atomic_t signal_defer = 0;

namespace {

// Every signal whose default would end the run with the chip still powered: Ctrl-C, a
// termination request, the terminal or SSH session closing, Ctrl-\, and the two user signals.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

volatile sig_atomic_t caught_signal = 0;
// Set once the deferred work has begun: from then on nothing starts it a second time.
volatile sig_atomic_t handling = 0;
volatile sig_atomic_t held = 0;
volatile sig_atomic_t waiting_between_runs = 0;
void (*deferred_work)(int) = nullptr;

// snprintf is not async-signal-safe, so the line is put together by hand.
void write_signal_line(int number) {
    char line[48];
    size_t n = 0;
    for (const char* p = "\nSignal "; *p != '\0'; ++p)
        line[n++] = *p;
    char digits[12];
    size_t d = 0;
    unsigned value = number < 0 ? 0u : static_cast<unsigned>(number);
    do {
        digits[d++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && d < sizeof digits);
    while (d > 0)
        line[n++] = digits[--d];
    for (const char* p = " caught, exiting...\n"; *p != '\0'; ++p)
        line[n++] = *p;
    size_t done = 0;
    while (done < n) {
        ssize_t wrote = write(1, line + done, n - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
}

void on_signal(int number) {
    if (handling) return; // the run is already being ended
    caught_signal = number;
    if (signal_defer || waiting_between_runs) return;
    // No board is open, so nothing needs powering down: end here, as a Ctrl-C should.
    write_signal_line(number);
    _exit(50);
}

} // namespace

void install_signal_handlers(void (*on_signal_callback)(int)) {
    deferred_work = on_signal_callback;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking read must come back with EINTR so that its caller reaches a
    // safe point instead of waiting for a key press that may never come.
    action.sa_flags = 0;
    for (int number : ENDING_SIGNALS) {
        // A signal ignored from the start (nohup, a shell's background job) stays ignored: the
        // one who started qorp asked for the run to go on through it.
        struct sigaction before {};
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(number, &action, nullptr);
    }
    // A reader that goes away (`qorp -r p | head`) would otherwise end the process in the
    // middle of a write, with the chip still powered; a failed write ends the run cleanly.
    std::signal(SIGPIPE, SIG_IGN);
}

void signal_safe_point() {
    if (caught_signal == 0 || handling || held || deferred_work == nullptr) return;
    handling = 1;
    deferred_work(caught_signal);
}

int pending_signal() {
    return caught_signal;
}

void hold_signal_work() {
    held = 1;
}

void release_signal_work() {
    held = 0;
    signal_safe_point();
}

void set_signal_wait(bool waiting) {
    waiting_between_runs = waiting ? 1 : 0;
}

int take_pending_signal() {
    int number = handling ? 0 : caught_signal;
    if (number != 0) caught_signal = 0;
    return number;
}

void reset_signal_state() {
    waiting_between_runs = 0;
    caught_signal = 0;
    handling = 0;
    held = 0;
    signal_defer = 0;
}
