// The log of a production run: one CSV line per chip, appended as the chip is done with, for a
// spreadsheet or any CSV reader. CSV with a header line, because a production record ends up in
// a spreadsheet, which opens it as it is; the fields are quoted as RFC 4180 says, so an error
// line with commas and quotes stays one field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// The record's fields in the header's order, as the log writes them ("" for none).
std::vector<std::string> chip_log_fields(const ChipRecord& record);
// The record as one CSV line, with its line feed.
std::string chip_log_line(const ChipRecord& record);
// The local time now in ISO 8601 with its offset from UTC.
std::string iso8601_now();

// Fields as one CSV line, each quoted where it must be, with its CR LF.
std::string csv_line(const std::vector<std::string>& fields);
// The lines of a CSV text: a line's fields, or none for one that is no CSV line (a quote left
// open, text after a closing quote) or that ends without its line end, as a line being
// written when its writer was killed does.
struct CsvLine {
    int number = 0; // of its first line in the text, from 1
    std::string text;
    std::optional<std::vector<std::string>> fields;
};
std::vector<CsvLine> csv_lines(const std::string& text);
