// A production run: the one chip's write job done on chip after chip (--batch), each chip given
// the next serial number before it is touched (--serial), and each one's result appended to the
// log (--log). The job itself is the same as for one chip; the batch only resets what a job
// leaves behind, changes the image by the serial's bytes, and listens to what the job did.
#pragma once

#include <string>

// Whether the request asks for a production run (--batch, --serial or --log).
bool production_run();
// Runs `job` on each chip (one without --batch), and `close` with its status after it, which
// powers the chip down and gives the chip's status. Gives the run's status: 0 only when every
// chip was ok.
int run_chips(int (*job)(), int (*close)(int status));
// The image change of the chip being done: its serial number into the loaded image. Called by
// the job once its files are loaded, before the chip is touched.
void place_chip_serial();
// The look at a chip just selected: 0, or 13 after its error line when the chip is not the
// batch's (the first chip's, or the -n chip's, signature). Also notes the chip for the log.
int check_batch_chip();
// At the end of a run by a signal, once the chip is powered down: the interrupted chip's log line
// (with the run's own `error:` line) and the summary of the batch, if a production run was under
// way.
void end_chips_by_signal(const std::string& error_line);
// No run under way (tests).
void reset_batch();
