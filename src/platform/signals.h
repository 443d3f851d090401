// Interrupt, termination, hang-up, quit and user signals. The handler itself only records the
// signal (and ends the process at once when no board is open); the work of ending a run with a
// board open happens at a safe point in normal context, which the board bus, the delays and the
// insert prompt reach within a few milliseconds.
#pragma once

#include <csignal>

// Non-zero while the board may be driven: the handler then defers to the next safe point.
// board_open sets it before it touches a port, board_close clears it once the port is closed.
extern volatile sig_atomic_t signal_defer;

// Installs the handler for every signal whose default ends the process (leaving alone those that
// were ignored at start), and ignores SIGPIPE; `on_signal` runs at the safe point (never inside
// the handler) and must not return. A fault of the program (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGSYS, SIGTRAP) cannot wait for one: with a board open, `power_down_now` runs inside
// the handler, and the process then dies by the signal. It must use only async-signal-safe calls
// where it can.
void install_signal_handlers(void (*on_signal)(int), void (*power_down_now)() = nullptr);
// "SIGINT" for SIGINT, and so on; "a real-time signal", or "a signal" for one it does not know.
// Async-signal-safe.
const char* signal_name(int number);
// Runs the deferred work when a signal is pending. Reentry (from the close it runs) does nothing.
void signal_safe_point();
// The signal caught and not yet handled, or 0.
int pending_signal();
// While held, safe points leave a pending signal alone: the close of the connection holds it so
// that its power-down is not cut short. Releasing runs what was deferred in the meantime.
void hold_signal_work();
void release_signal_work();
// While set, a signal that comes with no board open is only recorded, as one with a board open
// is: a run of many chips ends at its next chip boundary, with its records complete.
void set_signal_wait(bool waiting);
// Takes the pending signal (0: none) so that no safe point runs its work: the caller ends the
// run itself.
int take_pending_signal();
// Back to the start: nothing caught, nothing held, no board (tests).
void reset_signal_state();

// One byte of standard input for a prompt, or how the wait for it ended: the input ended (or
// failed), or a signal is pending. A signal that came just before a blocking read would not end
// it, and the run would wait for a key press that may never come, so the wait looks at the
// signal record between short polls.
enum class InputWait { BYTE, END, SIGNAL };
InputWait wait_for_input_byte(char& byte);
