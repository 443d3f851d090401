// Opening and closing the chip connection, and finding out which chip is in the socket.
#pragma once

#include <cstdint>

#include "fuses/chip_state.h"

extern const char* const mode_names[5];

// 0 open (or already open), 11 no fuse descriptions, 12 no board, 13 no chip selected.
int initialize_port(int power_up_chip);
// 0 found (device and mode set), 1 nothing found, 2 the locked-chip signature in ISP.
int detect_device(int first, int last, void (*report)());
void show_detection();
// After the work of a step, whether the chip still answers in programming mode with the signature
// it gave when it was selected. A chip whose supply dipped, or a board whose cable came loose,
// answers every command in silence and reads as erased; that must not pass for success. When it
// does not answer, prints "error: <step> failed: ..." and gives false.
bool chip_still_answers(const char* step);
// Powers the chip down when the board is open, then closes the board; harmless when closed.
void shut_down_board();
// Safe when nothing is open and when called twice; also run at the end of a run by signal.
void close_port();

// Test seam: false stops detection and named chips from retrying a high-voltage mode with the
// quick power-up (on by default).
void set_quick_retry(bool enabled);

// chip_state back to zero and the quick retry on (tests).
void reset_connection_state();
