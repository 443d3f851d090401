#include "platform/signals.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

volatile sig_atomic_t signal_defer = 0;

namespace {

// Every signal whose default would end the run with the chip still powered: Ctrl-C, a
// termination request, the terminal or SSH session closing, Ctrl-\, the two user signals, the
// timers a parent may have armed (an alarm, `timeout -s ALRM`), the resource limits, a power
// failure notice, I/O and stack-fault notices. Their work waits for a safe point.
constexpr int ENDING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT,  SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,  SIGXCPU,
                                  SIGXFSZ, SIGPWR,  SIGIO,     SIGSTKFLT};
// A fault of the program itself cannot wait: returning to the faulting instruction faults again.
// As a last resort the chip is powered down in the handler and the process dies by the signal.
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

struct SignalName {
    int number;
    const char* name;
};

constexpr SignalName SIGNAL_NAMES[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGPIPE, "SIGPIPE"},
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},
    {SIGABRT, "SIGABRT"}, {SIGPWR, "SIGPWR"},   {SIGIO, "SIGIO"},     {SIGSTKFLT, "SIGSTKFLT"},
    {SIGSYS, "SIGSYS"},   {SIGTRAP, "SIGTRAP"},
};

volatile sig_atomic_t caught_signal = 0;
// How long a wait for input may leave a signal unnoticed.
constexpr int SIGNAL_LOOK_MS = 50;

// Set once the deferred work has begun: from then on nothing starts it a second time.
volatile sig_atomic_t handling = 0;
volatile sig_atomic_t held = 0;
volatile sig_atomic_t waiting_between_runs = 0;
void (*deferred_work)(int) = nullptr;
void (*fatal_work)() = nullptr;

// snprintf is not async-signal-safe, so the line is put together by hand.
void write_signal_line(int number, const char* tail) {
    char line[160];
    size_t n = 0;
    auto add = [&](const char* text) {
        for (const char* p = text; *p != '\0' && n < sizeof line; ++p)
            line[n++] = *p;
    };
    add("error: interrupted by ");
    add(signal_name(number));
    add(tail);
    size_t done = 0;
    while (done < n) {
        ssize_t wrote = write(2, line + done, n - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
}

void on_signal(int number) {
    if (handling) return; // the run is already being ended
    caught_signal = number;
    if (signal_defer || waiting_between_runs) return;
    // No board is open, so nothing needs powering down: end here, as a Ctrl-C should.
    write_signal_line(number, "; no board was open\n");
    _exit(50);
}

// The default action again, then the signal once more: the parent sees the process die by it,
// and a core dump is still written where one is wanted.
[[noreturn]] void die_by(int number) {
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    _exit(128 + number);
}

void on_fatal_signal(int number) {
    if (!handling && signal_defer && fatal_work != nullptr) {
        handling = 1;
        fatal_work();
        write_signal_line(number, "; the chip was powered down, its contents are unknown\n");
    } else if (!handling) {
        write_signal_line(number, "\n");
    }
    die_by(number);
}

} // namespace

const char* signal_name(int number) {
    for (const SignalName& s : SIGNAL_NAMES)
        if (s.number == number) return s.name;
    if (number >= SIGRTMIN && number <= SIGRTMAX) return "a real-time signal";
    return "a signal";
}

void install_signal_handlers(void (*on_signal_callback)(int), void (*power_down_now)()) {
    deferred_work = on_signal_callback;
    fatal_work = power_down_now;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking read must come back with EINTR so that its caller reaches a
    // safe point instead of waiting for a key press that may never come.
    action.sa_flags = 0;
    // A signal ignored from the start (nohup, a shell's background job) stays ignored: the one
    // who started qorp asked for the run to go on through it.
    auto handle = [&action](int number) {
        struct sigaction before {};
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) return;
        sigaction(number, &action, nullptr);
    };
    for (int number : ENDING_SIGNALS)
        handle(number);
    // The real-time signals end the process too, unless a handler is installed.
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        handle(number);
    struct sigaction fatal {};
    fatal.sa_handler = on_fatal_signal;
    sigemptyset(&fatal.sa_mask);
    // SA_NODEFER: a fault inside the power-down itself must still end the process.
    fatal.sa_flags = SA_NODEFER;
    for (int number : FATAL_SIGNALS)
        sigaction(number, &fatal, nullptr);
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

InputWait wait_for_input_byte(char& byte) {
    for (;;) {
        if (caught_signal != 0) return InputWait::SIGNAL;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, SIGNAL_LOOK_MS);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        const ssize_t n = ready < 0 ? -1 : read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 ? InputWait::BYTE : InputWait::END;
    }
}
