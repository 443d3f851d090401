// What one job did to the chip and how it ended, as a value: each job starts from an empty one,
// the operations fill in what they did, and the entry adds how the job ended. The run's summary,
// a batch's log line and its record are all made from it and from nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "prog/mode.h"

// One memory of the chip as the job left it. A step counts only once it succeeded.
struct MemoryWork {
    // Read: the chip's whole memory; written or verified: the bytes the file holds.
    uint32_t bytes = 0;
    bool read = false;
    bool written = false;
    bool verified = false;
    // The CRC-32 of the image bytes the job set out to write or verify (calibration copy and
    // serial number included), in address order; none when the job never came to it.
    std::optional<uint32_t> crc32;
};

// Bit k of each mask and index k of each array is fuse byte k (0 low, 1 high, 2 extended,
// 3 lock).
struct FuseWork {
    uint16_t written = 0;
    uint16_t verified = 0; // read back as written
    uint8_t written_values[4] = {};
    uint16_t read = 0;    // read for the user
    uint16_t unknown = 0; // of those, the bytes the mode gives only some bits of
    uint8_t read_values[4] = {};
};

// The clock a job's time was taken on: the wall clock, or the virtual board's own, which counts
// what a real board would take.
enum class JobClock : int { WALL = 0, VIRTUAL_BOARD = 1 };

struct JobResult {
    int status = 0;        // the exit status the job ended with
    std::string error;     // its first `error:' line, without the line feed; "" when none was given
    std::string chip;      // ATmega8; "" when no chip was selected
    std::string signature; // 1E-93-07, as the chip answered; "" when no chip was selected
    ProgMode mode = NO_MODE; // the mode the chip was reached in
    bool erased = false;
    MemoryWork flash;
    MemoryWork eeprom;
    FuseWork fuses;
    uint64_t elapsed_us = 0; // from the start of the job to its end, before the power-down
    JobClock clock = JobClock::WALL;
};
