#include "cli/chip_log.h"

#include <cstdio>
#include <ctime>

#include "msg/status.h"

// Columns are only ever added at the end, so that a reader of an older log reads a newer one.
const char chip_log_header[] = "time,port,chip,signature,serial,result,status,error,seconds,"
                               "flash_crc32,eeprom_crc32,low_fuse,high_fuse,extended_fuse,lock,"
                               "clock\r\n";

namespace {

// Quoted only where RFC 4180 asks for it, so that numbers stay numbers in a spreadsheet.
std::string field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string crc(const std::optional<uint32_t>& value) {
    return value ? hex(*value, 8) : "";
}

} // namespace

const char* chip_result(const JobResult& job) {
    return job.status == 0 ? "ok" : job.status == STATUS_SIGNAL ? "interrupted" : "failed";
}

std::string iso8601_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // Time zones lie within a day of UTC.
    long minutes = local.tm_gmtoff / 60;
    unsigned offset = static_cast<unsigned>(minutes < 0 ? -minutes : minutes) % (24 * 60);
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02u:%02u", minutes < 0 ? '-' : '+', offset / 60,
                  offset % 60);
    return std::string(text) + zone;
}

std::vector<std::string> chip_log_fields(const ChipRecord& r) {
    const JobResult& job = r.job;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(job.elapsed_us) / 1e6);
    std::vector<std::string> fields = {r.finished,
                                       r.port,
                                       job.chip,
                                       job.signature,
                                       r.serial ? std::to_string(*r.serial) : "",
                                       chip_result(job),
                                       std::to_string(job.status),
                                       job.error,
                                       seconds,
                                       crc(job.flash.crc32),
                                       crc(job.eeprom.crc32)};
    for (int k = 0; k < 4; ++k)
        fields.push_back((job.fuses.written & (1u << k)) ? hex(job.fuses.written_values[k], 2)
                                                         : "");
    fields.push_back(job.clock == JobClock::VIRTUAL_BOARD ? "virtual board" : "wall");
    return fields;
}

std::string chip_log_line(const ChipRecord& r) {
    return csv_line(chip_log_fields(r));
}

// Lines end in CR LF, as RFC 4180 writes them; every CSV reader takes them.
std::string csv_line(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i == 0 ? "" : ",") + field(fields[i]);
    return line + "\r\n";
}

std::vector<CsvLine> csv_lines(const std::string& text) {
    std::vector<CsvLine> lines;
    size_t pos = 0;
    int number = 1;
    while (pos < text.size()) {
        CsvLine& line = lines.emplace_back();
        line.number = number;
        std::vector<std::string> fields(1);
        bool quoted = false, after_quote = false, valid = true, ended = false;
        size_t start = pos;
        for (; pos < text.size() && !ended; ++pos) {
            char c = text[pos];
            if (c == '\n') ++number;
            if (quoted) {
                if (c != '"')
                    fields.back() += c;
                else if (pos + 1 < text.size() && text[pos + 1] == '"')
                    fields.back() += text[++pos];
                else
                    quoted = false, after_quote = true;
            } else if (c == '\n') {
                ended = true;
            } else if (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
                continue;
            } else if (c == ',') {
                fields.emplace_back();
                after_quote = false;
            } else if (c == '"' && fields.back().empty() && !after_quote) {
                quoted = true;
            } else {
                valid = valid && !after_quote && c != '"';
                fields.back() += c;
            }
        }
        size_t end = pos - (ended ? 1 : 0);
        if (end > start && text[end - 1] == '\r') --end;
        line.text = text.substr(start, end - start);
        if (valid && ended && !quoted) line.fields = std::move(fields);
    }
    return lines;
}
