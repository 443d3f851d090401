#include "cli/chip_log.h"

#include <cstdio>
#include <ctime>

const char chip_log_header[] = "time,port,chip,signature,serial,result,status,error,seconds,"
                               "flash_crc32,eeprom_crc32,low_fuse,high_fuse,extended_fuse,lock\r\n";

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
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", r.seconds);
    std::vector<std::string> fields = {r.finished,
                                       r.port,
                                       r.chip,
                                       r.signature,
                                       r.serial ? std::to_string(*r.serial) : "",
                                       r.result,
                                       std::to_string(r.status),
                                       r.error,
                                       seconds,
                                       crc(r.flash_crc32),
                                       crc(r.eeprom_crc32)};
    for (int k = 0; k < 4; ++k)
        fields.push_back((r.fuses_written & (1u << k)) ? hex(r.fuse_values[k], 2) : "");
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
