// Opening and closing the chip connection, and finding out which chip is in the socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fuses/chip_state.h"
#include "prog/job.h"
#include "prog/mode.h"

// What the run asks of the chip connection; the entry sets it before the connection opens.
struct ChipRequest {
    std::optional<std::string> chip_name; // the chip to select, as chips.cfg names it; none: detect
    std::string chip_name_typed;          // the name as the user typed it, for messages
    // The mode detection starts in. The connection keeps here the mode a named chip's package
    // needs, so a later detection starts there.
    ProgMode first_mode = PAR;
    std::string first_mode_word; // the option that chose first_mode, quoted; empty when none did
    bool first_mode_in_file = false; // that option is a line of qorp.cfg
    bool insert_query = false;       // wait for Enter before the chip is looked at
    bool ignore_errors = false;      // a chip other than the named one is a warning
};
extern ChipRequest chip_request;

// 0 open (or already open), 11 no fuse descriptions, 12 no board, 13 no chip selected.
int initialize_port(bool power_up_chip);
// 0 found (device and mode set), 1 nothing found, 2 the locked-chip signature in ISP.
int detect_device(ProgMode first, ProgMode last, void (*report)());
void show_detection();
// After the work of a step, whether the chip still answers in programming mode with the signature
// it gave when it was selected. A chip whose supply dipped, or a board whose cable came loose,
// answers every command in silence and reads as erased; that must not pass for success. When it
// does not answer, prints "error: <step> failed: ..." and gives false.
bool chip_still_answers(const char* step);
// "" while the chip answers with its signature, else what it answers instead, as text.
std::string chip_silence();
// Powers the chip down when the board is open, then closes the board; harmless when closed.
void shut_down_board();
// Safe when nothing is open and when called twice; also run at the end of a run by signal.
void close_port();
// The chip the connection selected, as the job's result names it: its name, the signature it
// answered and the mode it is reached in. Nothing when no chip is selected.
void note_selected_chip(JobResult& job);

// Test seam: false stops detection and named chips from retrying a high-voltage mode with the
// quick power-up (on by default).
void set_quick_retry(bool enabled);

// chip_state back to zero and the quick retry on (tests).
void reset_connection_state();
