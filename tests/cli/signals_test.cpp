#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/signals.h"
#include "support/e2e.h"

namespace {

struct Child {
    int status; // exit status, -1 when killed
    std::string out;
    int signal = 0; // the signal that killed it
};

// The handler ends processes, so each case runs in a child of its own.
Child in_child(const std::function<void()>& body) {
    int out[2];
    // A status of -2 means the pipe could not be made and no child ran.
    if (pipe(out) != 0) return {-2, ""};
    // Flushed before the fork, so that text still buffered in the test process cannot be printed a
    // second time by the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Both streams share one pipe, so the error message and the texts from `say` arrive in the
        // order they were written.
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        reset_signal_state();
        body();
        // Reached only when the body returns, so a signal that failed to end the child shows up as
        // 99.
        _exit(99);
    }
    close(out[1]);
    Child child{-1, ""};
    int wstatus = drain_and_wait(out[0], pid, &child.out);
    child.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    child.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    return child;
}

void say(const char* text) {
    // A plain write may be used inside a signal handler and has no buffer that `_exit` would drop.
    if (write(1, text, std::strlen(text)) < 0) _exit(98);
}

// The parent does not run the callback, so the count starts from 0 in each child.
int callback_runs = 0;

// Stands in for the entry's handler: reaches the safe point again, as closing the board does.
void fake_ending(int number) {
    ++callback_runs;
    // This call must return without starting the callback again; the "runs 1" in the expected
    // output proves it.
    signal_safe_point();
    std::string line =
        "callback " + std::to_string(number) + " runs " + std::to_string(callback_runs) + "\n";
    say(line.c_str());
    _exit(7);
}

} // namespace

TEST(Signals, WithNoBoardOpenTheProcessEndsAtOnce) {
    struct Case {
        int number;
        const char* name;
    };
    for (Case c : {Case{SIGINT, "SIGINT"},
                   {SIGTERM, "SIGTERM"},
                   {SIGHUP, "SIGHUP"},
                   {SIGQUIT, "SIGQUIT"},
                   {SIGUSR1, "SIGUSR1"},
                   {SIGUSR2, "SIGUSR2"},
                   {SIGALRM, "SIGALRM"},
                   {SIGVTALRM, "SIGVTALRM"},
                   {SIGPROF, "SIGPROF"},
                   {SIGXCPU, "SIGXCPU"},
                   {SIGXFSZ, "SIGXFSZ"},
                   {SIGPWR, "SIGPWR"},
                   {SIGIO, "SIGIO"},
                   {SIGSTKFLT, "SIGSTKFLT"},
                   {SIGRTMIN + 1, "a real-time signal"},
                   {SIGRTMAX, "a real-time signal"}}) {
        Child child = in_child([c] {
            install_signal_handlers(fake_ending);
            say("before\n");
            raise(c.number);
            // Must not be reached: the expected output has neither "after" nor a line from the
            // callback.
            say("after");
        });
        EXPECT_EQ(child.status, 50) << c.name;
        EXPECT_EQ(child.out,
                  std::string("before\nerror: interrupted by ") + c.name + "; no board was open\n");
    }
}

// A fault of the program itself: the board is powered down in the handler, and the process
// dies by the signal, as it would have without a handler.
TEST(Signals, AFaultPowersDownAndDiesByTheSignal) {
    for (int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP}) {
        Child c = in_child([number] {
            install_signal_handlers(fake_ending, [] { say("powered down\n"); });
            // Even with a board open a fault is not put off, because the faulty code cannot be
            // trusted to reach a safe point.
            signal_defer = 1;
            raise(number);
        });
        EXPECT_EQ(c.signal, number);
        EXPECT_EQ(c.out, std::string("powered down\nerror: interrupted by ") + signal_name(number) +
                             "; the chip was powered down, its contents are unknown\n");
    }
}

TEST(Signals, WithABoardOpenTheWorkWaitsForASafePoint) {
    Child c = in_child([] {
        install_signal_handlers(fake_ending);
        signal_defer = 1;
        raise(SIGTERM);
        if (pending_signal() == SIGTERM) say("pending\n");
        signal_safe_point();
    });
    EXPECT_EQ(c.status, 7);
    EXPECT_EQ(c.out, "pending\ncallback 15 runs 1\n");
}

TEST(Signals, HeldWorkRunsOnRelease) {
    Child c = in_child([] {
        install_signal_handlers(fake_ending);
        signal_defer = 1;
        hold_signal_work();
        raise(SIGINT);
        // While the work is held, a safe point passes without effect. The release then runs the
        // callback itself, with no further safe point.
        signal_safe_point();
        say("held\n");
        release_signal_work();
    });
    EXPECT_EQ(c.status, 7);
    EXPECT_EQ(c.out, "held\ncallback 2 runs 1\n");
}

TEST(Signals, ASecondSignalDuringTheEndingIsIgnored) {
    Child c = in_child([] {
        install_signal_handlers([](int) {
            // With 0 here a new signal would normally end the process with 50 and cut the ending
            // short; 7 shows that it was ignored.
            signal_defer = 0; // the board is closed by now
            raise(SIGINT);
            say("ending went on\n");
            _exit(7);
        });
        signal_defer = 1;
        raise(SIGTERM);
        signal_safe_point();
    });
    EXPECT_EQ(c.status, 7);
    EXPECT_EQ(c.out, "ending went on\n");
}

// Whether `pid` sleeps in read(2): /proc/PID/syscall names the call only while the process sleeps
// in it.
bool asleep_in_read(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_read;
}

TEST(Signals, ABlockingReadIsInterrupted) {
    Child c = in_child([] {
        install_signal_handlers(fake_ending);
        signal_defer = 1;
        int never[2];
        if (pipe(never) != 0) _exit(97);
        pid_t parent = getpid();
        if (fork() == 0) {
            // A signal before the read would leave it blocked for good; the bound only keeps a
            // broken /proc from hanging the test.
            for (int ms = 0; ms < 10000 && !asleep_in_read(parent); ++ms)
                usleep(1000);
            kill(parent, SIGINT);
            _exit(0);
        }
        char byte;
        ssize_t n = read(never[0], &byte, 1);
        if (n < 0 && errno == EINTR && pending_signal() == SIGINT) say("interrupted\n");
        signal_safe_point();
    });
    EXPECT_EQ(c.status, 7);
    EXPECT_EQ(c.out, "interrupted\ncallback 2 runs 1\n");
}

// A prompt's wait for a key gives the bytes and then the input's end; a signal that came before
// the wait began ends it at once, where a blocking read would wait for a key that may never come.
TEST(Signals, TheWaitForInputGivesBytesTheEndAndAPendingSignal) {
    Child c = in_child([] {
        install_signal_handlers(fake_ending);
        signal_defer = 1;
        int input[2], never[2];
        if (pipe(input) != 0 || pipe(never) != 0 || write(input[1], "q", 1) != 1) _exit(97);
        close(input[1]);
        dup2(input[0], STDIN_FILENO);
        char byte = 0;
        if (wait_for_input_byte(byte) == InputWait::BYTE && byte == 'q') say("byte\n");
        if (wait_for_input_byte(byte) == InputWait::END) say("end\n");
        dup2(never[0], STDIN_FILENO);
        // A wait that misses the signal would never end: the alarm then ends the child.
        signal(SIGALRM, SIG_DFL);
        alarm(10);
        raise(SIGINT);
        if (wait_for_input_byte(byte) == InputWait::SIGNAL && pending_signal() == SIGINT)
            say("signal\n");
        signal_safe_point();
    });
    EXPECT_EQ(c.status, 7);
    EXPECT_EQ(c.out, "byte\nend\nsignal\ncallback 2 runs 1\n");
}

// What was ignored when the process started (nohup, a background job) keeps being ignored; the
// others are still handled.
TEST(Signals, ASignalIgnoredAtStartStaysIgnored) {
    Child c = in_child([] {
        // Has to come before the handlers are installed, since that is when the inherited setting
        // can be seen.
        signal(SIGHUP, SIG_IGN);
        install_signal_handlers(fake_ending);
        signal_defer = 1;
        raise(SIGHUP);
        if (pending_signal() == 0) say("ignored\n");
        raise(SIGUSR1);
        signal_safe_point();
    });
    EXPECT_EQ(c.status, 7);
    EXPECT_EQ(c.out, "ignored\ncallback " + std::to_string(SIGUSR1) + " runs 1\n");
}
