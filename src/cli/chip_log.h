// The log of a production run: one CSV line per chip, appended as the chip is done with, for a
// spreadsheet or any CSV reader. CSV with a header line, because a production record ends up in
// a spreadsheet, which opens it as it is; the fields are quoted as RFC 4180 says, so an error
// line with commas and quotes stays one field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What became of one chip, as the log and the batch's summary tell it.
struct ChipRecord {
    int number = 0;        // 1 for the first chip of the run
    std::string finished;  // ISO 8601 with the time zone: 2026-05-04T10:17:03+02:00
    std::string port;      // as -p gave it: 1, 2, 3 or 0x378
    std::string chip;      // ATmega8; empty when no chip was found
    std::string signature; // 1E-93-07 as the chip answered; empty when none was read
    std::optional<uint64_t> serial;
    int status = 0;
    std::string result; // ok, failed or interrupted
    std::string error;  // the first error line, without its line feed
    double seconds = 0;
    std::optional<uint32_t> flash_crc32; // of the Flash data the job wrote
    std::optional<uint32_t> eeprom_crc32;
    uint16_t fuses_written = 0; // bit k: fuse byte k (0 low, 1 high, 2 extended, 3 lock)
    uint8_t fuse_values[4] = {};
};

// The first line of a new log, naming the columns.
extern const char chip_log_header[];
// The record as one CSV line, with its line feed.
std::string chip_log_line(const ChipRecord& record);
// The local time now in ISO 8601 with its offset from UTC.
std::string iso8601_now();
