// What the user sees of the work on the chip: one line per step, drawn in place while it runs
// when standard error is a terminal, and a summary of a run that did what was asked.
#pragma once

#include <cstdint>
#include <string>

#include "prog/job.h"

enum StepKind : int {
    STEP_ERASE,
    STEP_READ_FLASH,
    STEP_READ_EEPROM,
    STEP_WRITE_FLASH,
    STEP_VERIFY_FLASH,
    STEP_WRITE_EEPROM,
    STEP_VERIFY_EEPROM,
    STEP_WRITE_FUSE, // started with fuse_step_begin
    STEP_KINDS
};

// Opens the line of a step ("Writing Flash. . . "); the step's result closes it.
void step_begin(int kind);
// The step that writes fuse byte `index` (0 low, 1 high, 2 extended, 3 lock) with `value`.
void fuse_step_begin(int index, uint8_t value);
void step_done();
void step_failed();

// The progress callback of the memory loops: `done` of `total` bytes.
void show_progress(uint32_t total, uint32_t done);
// Where the open step is in the chip's memory: the byte or page a write or verification works
// on, which the progress, counting the bytes a file holds, is not.
void show_step_address(uint32_t address);
// The mismatch callback of the verifications; it ends the step as failed.
void report_mismatch(uint32_t address, uint8_t expected, uint8_t found);

// What a job did, as its summary names it: "Flash 8,192 bytes read, fuses Low E1 read"; "" for
// nothing.
std::string job_work_text(const JobResult& job);
// The summary line of a job that succeeded, if it did anything on the chip.
void print_run_summary(const JobResult& job);
// The clock a job's time is taken on where the board keeps none: a job notes it when it starts,
// and note_job_time fills in its time at the end (the virtual board's own clock where it runs).
uint64_t job_clock_us();
void note_job_time(JobResult& job, uint64_t started_us);

// What a signal cut short, for its error line: " while writing Flash at 0x0400; the chip is
// partly written", or "" between steps. The open step's line ends as "interrupted".
std::string interrupted_work();

// Everything back to the start of a run (tests).
void reset_progress();
// Test seams: force the answer to "is standard error a terminal" (-1: ask it again), and the
// clock the display reads, in microseconds (nullptr: the monotonic clock).
void set_progress_terminal(int answer);
void set_progress_clock(uint64_t (*now_us)());
