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

// Lines end in CR LF, as RFC 4180 writes them; every CSV reader takes them.
std::string chip_log_line(const ChipRecord& r) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", r.seconds);
    std::string line = field(r.finished) + "," + field(r.port) + "," + field(r.chip) + "," +
                       field(r.signature) + "," + (r.serial ? std::to_string(*r.serial) : "") +
                       "," + field(r.result) + "," + std::to_string(r.status) + "," +
                       field(r.error) + "," + seconds + "," + crc(r.flash_crc32) + "," +
                       crc(r.eeprom_crc32);
    for (int k = 0; k < 4; ++k)
        line += "," + ((r.fuses_written & (1u << k)) ? hex(r.fuse_values[k], 2) : std::string());
    return line + "\r\n";
}
