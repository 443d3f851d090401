// A production run: the one chip's write job done on chip after chip (--batch), each chip given
// the next serial number before it is touched (--serial), and each one's result appended to the
// log (--log). The job itself is the same as for one chip, and each chip gets a fresh one; the
// batch only numbers the chip, changes the image by the serial's bytes, and logs the job's
// result.
#pragma once

#include "prog/job.h"

// Whether the request asks for a production run (--batch, --serial, --log or --db).
bool production_run();
// Runs `job` on each chip (one without --batch): the whole job, to the chip powered down, into
// the result it is given. Gives the run's status: 0 only when every chip was ok.
int run_chips(void (*job)(JobResult& result));
// The chip's serial number, taken from the counter file or the database when the request places
// one: 0, or the status after its error line. Called by the job before the chip is touched.
int take_chip_serial();
// The image change of the chip being done: its serial number into the loaded image. Called by
// the job once its files are loaded, before the chip is touched.
void place_chip_serial();
// The look at a chip just selected: 0, or 13 after its error line when the chip is not the
// batch's (the first chip's, or the -n chip's, signature).
int check_batch_chip();
// At the end of a run by a signal, once the chip is powered down: the interrupted chip's log line
// (its job's result says how far it got) and the summary of the batch, if a production run was
// under way.
void end_chips_by_signal();
