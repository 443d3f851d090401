// The log of a production run: one CSV line per chip, appended as the chip is done with, for a
// spreadsheet or any CSV reader. CSV with a header line, because a production record ends up in
// a spreadsheet, which opens it as it is; the fields are quoted as RFC 4180 says, so an error
// line with commas and quotes stays one field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "prog/job.h"

// What became of one chip, as the log and the batch's summary tell it: the chip's job and
// where it stands in the run.
struct ChipRecord {
    int number = 0;       // 1 for the first chip of the run
    std::string finished; // ISO 8601 with the time zone: 2026-05-04T10:17:03+02:00
    std::string port;     // as -p gave it: 1, 2, 3 or 0x378
    std::optional<uint64_t> serial;
    JobResult job;
};

// ok, failed or interrupted.
const char* chip_result(const JobResult& job);

// The first line of a new log, naming the columns.
extern const char chip_log_header[];
// The record as one CSV line, with its line feed.
std::string chip_log_line(const ChipRecord& record);
// The local time now in ISO 8601 with its offset from UTC.
std::string iso8601_now();
