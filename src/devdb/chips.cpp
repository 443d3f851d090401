#include "devdb/chips.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include "msg/msg.h"

DeviceEntry* dev_list[DEV_LIST_SLOTS];
DeviceEntry* device;
const char* const socket_names[8] = {"---",          "DIP-8",  "DIP-14",       "DIP-20 (T2313)",
                                     "DIP-20 (T26)", "DIP-28", "DIP-40 (M32)", "DIP-40 (M8515)"};
std::string prog_dir;
#ifdef QORP_DATADIR
std::string data_dir = QORP_DATADIR;
#else
std::string data_dir;
#endif
#ifdef QORP_DATADIR_FROM_BINDIR
std::string data_dir_from_prog = QORP_DATADIR_FROM_BINDIR;
#else
std::string data_dir_from_prog;
#endif
std::vector<ChipAlias> chip_aliases;

namespace {

// Whether the last fill_dev_list found a chips.cfg, and what was wrong in it, for the error
// that follows a failure.
bool chips_cfg_found = false;
std::string chips_cfg_problem;

// Keeps why a line of chips.cfg was refused for the error line, and says it at -d -d as well.
void bad_chip_line(int line_number, const char* format, ...) __attribute__((format(printf, 2, 3)));
void bad_chip_line(int line_number, const char* format, ...) {
    char text[300];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string what = text;
    if (!what.empty() && what.back() == '\n') what.pop_back();
    chips_cfg_problem = "`chips.cfg' line " + std::to_string(line_number) + ": " + what +
                        "; its comment header explains every column";
    msg(MSG_DEBUG, "reading `chips.cfg': line %d: %s", line_number, text);
}

FILE* open_logged(const std::string& path) {
    FILE* stream = std::fopen(path.c_str(), "r");
    int open_error = errno;
    msg(MSG_DEBUG, "looking for `%s': %s\n", path.c_str(),
        stream ? "found" : error_text(open_error));
    return stream;
}

// The fields of one chip line as the scan leaves them: numbers in 16 bits (sizes in 32),
// before the byte-wide fields drop their high bits.
struct ChipLine {
    char name[20];
    unsigned short signature[3];
    unsigned int flash_size;
    short flash_page_size;
    unsigned int eeprom_size;
    short eeprom_page_size;
    short erase_delay;
    short fuse_delay;
    unsigned short lock_default;
    short fuse_bytes;
    short calib_bytes;
    unsigned short fuse_mask[3];
    unsigned short fuse_default[3];
    short fuse_protocol;
    short flash_delay;
    short eeprom_delay;
    unsigned short poll_value;
    short socket;
    unsigned short isp_fixed_ones[3];
    unsigned short isp_unreported[3];
    unsigned int erase_us; // 0: not given
    int end = -1; // where the 24th field ends in the line; -1 when the scan stopped before it
};

constexpr int CHIP_FIELDS = 24;
// The optional columns after the 24th come in groups of three (low, high, extended): first the
// bits a serial fuse write fixes at 1, then the bits a serial fuse read leaves out. A group
// counts only when all three of its numbers are there. After both groups, the erase time in
// microseconds. Anything else after the 24th column is ignored, as before.
constexpr int ISP_MASK_GROUP = 3;

// The number of fields read, or -1 when the line ends before the first one.
int scan_chip_line(const char* line, ChipLine& c) {
    return std::sscanf(line,
                       "%19s %hx %hx %hx %u %hd %u %hd %hd %hd %hx %hd %hd %hx %hx %hx %hx %hx "
                       "%hx %hd %hd %hd %hx %hd%n",
                       c.name, &c.signature[0], &c.signature[1], &c.signature[2], &c.flash_size,
                       &c.flash_page_size, &c.eeprom_size, &c.eeprom_page_size, &c.erase_delay,
                       &c.fuse_delay, &c.lock_default, &c.fuse_bytes, &c.calib_bytes,
                       &c.fuse_mask[0], &c.fuse_mask[1], &c.fuse_mask[2], &c.fuse_default[0],
                       &c.fuse_default[1], &c.fuse_default[2], &c.fuse_protocol, &c.flash_delay,
                       &c.eeprom_delay, &c.poll_value, &c.socket, &c.end);
}

void scan_optional_columns(const char* line, ChipLine& c) {
    if (c.end < 0) return;
    const char* rest = line + c.end;
    unsigned short v[2 * ISP_MASK_GROUP] = {};
    unsigned int erase_us = 0;
    int read = std::sscanf(rest, "%hx %hx %hx %hx %hx %hx %u", &v[0], &v[1], &v[2], &v[3], &v[4],
                           &v[5], &erase_us);
    for (int k = 0; k < ISP_MASK_GROUP; ++k) {
        if (read >= ISP_MASK_GROUP) c.isp_fixed_ones[k] = v[k];
        if (read >= 2 * ISP_MASK_GROUP) c.isp_unreported[k] = v[ISP_MASK_GROUP + k];
    }
    if (read > 2 * ISP_MASK_GROUP) c.erase_us = erase_us;
}

// The chip's read-back record holds three fuse bytes and four calibration bytes; a line
// that claims more would make every reader of the entry overrun it.
bool check_chip_line(const ChipLine& c, int line_number) {
    if (c.fuse_bytes < 0 || c.fuse_bytes > 3) {
        bad_chip_line(line_number, "%d fuse bytes (0 to 3)\n", c.fuse_bytes);
        return false;
    }
    if (c.calib_bytes < 0 || c.calib_bytes > 4) {
        bad_chip_line(line_number, "%d calibration bytes (0 to 4)\n", c.calib_bytes);
        return false;
    }
    return true;
}

void store_chip_line(const ChipLine& c, DeviceEntry& e) {
    std::memcpy(e.name, c.name, sizeof e.name);
    e.name[sizeof e.name - 1] = '\0';
    for (int i = 0; i < 3; ++i) {
        e.signature[i] = static_cast<uint8_t>(c.signature[i]);
        e.fuse_mask[i] = static_cast<uint8_t>(c.fuse_mask[i]);
        e.fuse_default[i] = static_cast<uint8_t>(c.fuse_default[i]);
        e.isp_fixed_ones[i] = static_cast<uint8_t>(c.isp_fixed_ones[i]);
        e.isp_unreported[i] = static_cast<uint8_t>(c.isp_unreported[i]);
    }
    e.flash_size = c.flash_size;
    e.flash_page_size = static_cast<uint16_t>(c.flash_page_size);
    e.eeprom_size = c.eeprom_size;
    e.eeprom_page_size = static_cast<uint16_t>(c.eeprom_page_size);
    e.erase_delay = static_cast<uint16_t>(c.erase_delay);
    e.erase_us = c.erase_us != 0 ? c.erase_us : uint32_t{e.erase_delay} * 1000;
    e.fuse_delay = static_cast<uint16_t>(c.fuse_delay);
    e.lock_default = static_cast<uint8_t>(c.lock_default);
    e.fuse_bytes = static_cast<uint8_t>(c.fuse_bytes);
    e.calib_bytes = static_cast<uint8_t>(c.calib_bytes);
    e.fuse_protocol = static_cast<uint16_t>(c.fuse_protocol);
    e.flash_delay = static_cast<uint16_t>(c.flash_delay);
    e.eeprom_delay = static_cast<uint16_t>(c.eeprom_delay);
    e.poll_value = c.poll_value;
    e.socket = static_cast<uint16_t>(c.socket);
}

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool ascii_equal_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (lower_ascii(*a) != lower_ascii(*b)) return false;
    return *a == *b;
}

const DeviceEntry* table_entry(const char* name) {
    for (const DeviceEntry* entry : dev_list) {
        if (!entry) break;
        if (ascii_equal_nocase(name, entry->name)) return entry;
    }
    return nullptr;
}

const DeviceEntry* alias_entry(const char* name) {
    for (const ChipAlias& alias : chip_aliases)
        if (ascii_equal_nocase(name, alias.name)) return alias.entry;
    return nullptr;
}

// The next blank-separated word of `text` from `*pos` on, or an empty view at the end.
std::string_view next_word(std::string_view text, size_t* pos) {
    const char* blanks = " \t\n\r\v\f";
    size_t start = text.find_first_not_of(blanks, *pos);
    if (start == std::string_view::npos) start = text.size();
    size_t end = std::min(text.find_first_of(blanks, start), text.size());
    *pos = end;
    return text.substr(start, end - start);
}

// An alias line: "=", a chip named on a line above it, then that chip's other names. A name
// may stand for one chip only, so that no spelling selects a chip the user did not mean.
bool read_alias_line(const char* line, int line_number) {
    std::string_view text(line + 1);
    size_t pos = 0;
    std::string chip(next_word(text, &pos));
    const DeviceEntry* entry = table_entry(chip.c_str());
    if (!entry) {
        bad_chip_line(line_number, "no chip `%s' above it\n", chip.c_str());
        return false;
    }
    int names = 0;
    for (std::string_view word; !(word = next_word(text, &pos)).empty(); ++names) {
        ChipAlias alias{};
        if (word.size() >= sizeof alias.name) {
            bad_chip_line(line_number, "`%.*s' is longer than %d characters\n", int(word.size()),
                          word.data(), int(sizeof alias.name - 1));
            return false;
        }
        word.copy(alias.name, word.size());
        alias.entry = entry;
        const DeviceEntry* named = table_entry(alias.name);
        if (!named) named = alias_entry(alias.name);
        if (named && named != entry) {
            bad_chip_line(line_number, "`%s' already names AT%s\n", alias.name, named->name);
            return false;
        }
        if (!named) chip_aliases.push_back(alias);
    }
    if (names == 0) {
        bad_chip_line(line_number, "no other names for `%s'\n", chip.c_str());
        return false;
    }
    return true;
}

// Reads the chip lines into the free slots; 0 at the end of the file, 1 on a bad line.
int read_chip_lines(FILE* stream) {
    char line[CFG_LINE_MAX + 1];
    int line_number = 0;
    int count = 0;
    while (read_cfg_line(line, sizeof line, stream)) {
        ++line_number;
        if (char* cr = std::strchr(line, '\r')) *cr = '\n';
        if (line[0] == ';' || line[0] == '\n') continue;
        if (line[0] == '=') {
            if (!read_alias_line(line, line_number)) return 1;
            continue;
        }
        if (count == DEV_LIST_SLOTS) {
            msg(MSG_ERROR,
                "warning: `chips.cfg' lists more than %d chips; line %d and later are ignored\n",
                DEV_LIST_SLOTS, line_number);
            return 0;
        }
        DeviceEntry* entry = new (std::nothrow) DeviceEntry{};
        if (!entry) {
            msg(MSG_DEBUG, "reading `chips.cfg': out of memory for chip %d (%d bytes)\n", count + 1,
                int(sizeof(DeviceEntry)));
            return 1;
        }
        ChipLine fields{};
        int read = scan_chip_line(line, fields);
        if (read != CHIP_FIELDS) {
            bad_chip_line(line_number, "%d of the %d fields of a chip line\n", read < 0 ? 0 : read,
                          CHIP_FIELDS);
            delete entry;
            return 1;
        }
        scan_optional_columns(line, fields);
        if (!check_chip_line(fields, line_number)) {
            delete entry;
            return 1;
        }
        store_chip_line(fields, *entry);
        dev_list[count++] = entry;
    }
    if (std::ferror(stream)) {
        const int reason = errno ? errno : EIO;
        msg(MSG_DEBUG, "reading `chips.cfg': the read failed after line %d\n", line_number);
        chips_cfg_problem = std::string("can't read `chips.cfg': ") + error_text(reason);
        return 1;
    }
    return 0;
}

} // namespace

std::vector<std::string> cfg_dirs() {
    std::vector<std::string> dirs;
    auto add = [&dirs](const std::string& dir) {
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    };
    if (!prog_dir.empty()) {
        add(prog_dir);
        if (!data_dir_from_prog.empty()) {
            std::string below =
                std::filesystem::path(prog_dir + data_dir_from_prog).lexically_normal().string();
            if (below.empty() || below.back() != '/') below += '/';
            add(below);
        }
    }
    if (!data_dir.empty()) add(data_dir);
    return dirs;
}

FILE* open_cfgfile(const char* name) {
    if (FILE* stream = open_logged(name)) return stream;
    // The path is not cut to a length: any path the system accepts is a valid place.
    for (const std::string& dir : cfg_dirs())
        if (FILE* stream = open_logged(dir + name)) return stream;
    return nullptr;
}

std::string cfg_places() {
    std::string text = "the current directory";
    std::vector<std::string> dirs = cfg_dirs();
    for (size_t i = 0; i < dirs.size(); ++i)
        text += (i + 1 == dirs.size() ? " or `" : ", `") + dirs[i] + "'";
    return text;
}

char* read_cfg_line(char* buffer, int size, FILE* stream) {
    if (size < 2) return nullptr;
    int n = 0;
    while (n < size - 1) {
        int c = std::getc(stream);
        if (c == EOF) break;
        if (c == '\r') {
            int next = std::getc(stream);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                std::ungetc(next, stream);
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0) return nullptr;
    buffer[n] = '\0';
    return buffer;
}

int fill_dev_list() {
    free_dev_list();
    FILE* stream = open_cfgfile("chips.cfg");
    chips_cfg_found = stream != nullptr;
    chips_cfg_problem.clear();
    if (!stream) {
        msg(MSG_INFO, "can't find `chips.cfg' in any of the places searched (-d -d lists them)\n");
        return 1;
    }
    int result = read_chip_lines(stream);
    std::fclose(stream);
    return result;
}

void report_chips_cfg_failure() {
    if (chips_cfg_found && !chips_cfg_problem.empty())
        msg(MSG_ERROR, "error: %s\n", chips_cfg_problem.c_str());
    else if (chips_cfg_found)
        msg(MSG_ERROR, "error: can't load `chips.cfg': out of memory\n");
    else
        msg(MSG_ERROR, "error: can't find `chips.cfg' in %s\n", cfg_places().c_str());
}

void free_dev_list() {
    chip_aliases.clear();
    for (DeviceEntry*& entry : dev_list) {
        if (!entry) break;
        // Leave no dangling selection behind when the table goes.
        if (device == entry) device = nullptr;
        delete entry;
        entry = nullptr;
    }
    for (DeviceEntry*& entry : dev_list)
        entry = nullptr;
}

const DeviceEntry* named_device(const char* name) {
    if (name == nullptr) return nullptr;
    const DeviceEntry* entry = table_entry(name);
    return entry != nullptr ? entry : alias_entry(name);
}

int find_device(const char* name) {
    const DeviceEntry* entry = named_device(name);
    // The aliases point into dev_list, whose entries are not const.
    device = const_cast<DeviceEntry*>(entry);
    return entry ? 0 : 1;
}

namespace {

// Edits (insert, delete, replace a character) between two names, letter case ignored.
size_t name_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            size_t replace = diagonal + (lower_ascii(a[i - 1]) == lower_ascii(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, replace});
            diagonal = above;
        }
    }
    return row[b.size()];
}

struct NameMatch {
    size_t distance;
    int order; // table position of the chip, so that ties keep the table's order
    const char* name;
    const DeviceEntry* entry;
};

// The closest name of each chip, closest chips first.
std::vector<NameMatch> closest_names(const char* name) {
    std::vector<NameMatch> best;
    int order = 0;
    for (const DeviceEntry* entry : dev_list) {
        if (!entry) break;
        NameMatch m{name_distance(name, entry->name), order++, entry->name, entry};
        for (const ChipAlias& alias : chip_aliases) {
            size_t d = alias.entry == entry ? name_distance(name, alias.name) : m.distance;
            if (d < m.distance) {
                m.distance = d;
                m.name = alias.name;
            }
        }
        best.push_back(m);
    }
    std::stable_sort(best.begin(), best.end(), [](const NameMatch& a, const NameMatch& b) {
        return a.distance < b.distance;
    });
    return best;
}

} // namespace

void report_invalid_name(const char* name, const char* typed) {
    const bool as_typed = typed != nullptr && *typed != '\0';
    msg(MSG_ERROR, "error: invalid device name: `%s'\n", as_typed ? typed : name);
    std::vector<NameMatch> best = closest_names(name);
    std::string text;
    for (size_t i = 0; i < best.size() && i < 3; ++i) {
        if (i > 0) text += i + 1 == std::min<size_t>(best.size(), 3) ? " or " : ", ";
        text += best[i].name;
        if (best[i].name != best[i].entry->name)
            text += std::string(" (AT") + best[i].entry->name + ")";
    }
    if (!text.empty())
        msg(MSG_ERROR, "  the closest names are %s; `qorp -n help' lists every chip\n",
            text.c_str());
    else
        msg(MSG_ERROR, "  `qorp -n help' lists every chip\n");
}

void print_chip_list() {
    std::printf("Name            ID         Flash  EEPROM   Socket\n");
    std::printf("-------------   --------   ------ ------   --------------\n");
    for (const DeviceEntry* e : dev_list) {
        if (!e) break;
        const char* socket = e->socket < 8 ? socket_names[e->socket] : "?";
        std::printf("AT%-11s   %02X-%02X-%02X   %6ld   %4ld   %s\n", e->name, e->signature[0],
                    e->signature[1], e->signature[2], long(e->flash_size), long(e->eeprom_size),
                    socket);
    }
    if (chip_aliases.empty()) return;
    // Each chip's other names on one line, in the order of the alias lines.
    std::printf("\nOther names for -n:\n");
    for (const DeviceEntry* e : dev_list) {
        if (!e) break;
        const char* sep = "";
        for (const ChipAlias& a : chip_aliases) {
            if (a.entry != e) continue;
            if (!*sep) std::printf("AT%-11s   ", e->name);
            std::printf("%s%s", sep, a.name);
            sep = " ";
        }
        if (*sep) std::printf("\n");
    }
}

void print_device_info() {
    const DeviceEntry* e = device;
    if (!e) return;
    std::printf("Device name: AT%s\n", e->name);
    std::printf("Device signature: %02X-%02X-%02X\n", e->signature[0], e->signature[1],
                e->signature[2]);
    std::printf("Flash memory size: %ld\n", long(e->flash_size));
    if (e->flash_page_size != 0) {
        std::printf("Flash memory page size: %d\n", e->flash_page_size);
        std::printf("Number of flash pages: %lu\n",
                    static_cast<unsigned long>(e->flash_size / e->flash_page_size));
    }
    if (e->eeprom_size != 0) {
        std::printf("EEPROM size: %ld\n", long(e->eeprom_size));
        if (e->eeprom_page_size != 0) {
            std::printf("EEPROM page size: %d\n", e->eeprom_page_size);
            std::printf("Number of EEPROM pages: %lu\n",
                        static_cast<unsigned long>(e->eeprom_size / e->eeprom_page_size));
        }
    }
}
