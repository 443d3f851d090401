#include "fuses/fuse_file.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <string>
#include <strings.h>

#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "fuses/chip_state.h"
#include "fuses/fuse_values.h"
#include "msg/msg.h"
#include "platform/outfile.h"

int16_t fuse_detail_level = 0;

namespace {

// Text files are read in pieces of at most this many characters; a longer line comes as several.
constexpr size_t LINE_PIECE = 199;

// One piece of a line into `buf`, without its line end. `line_ended` tells whether the piece
// reached the end of its line. false at the end of the file.
bool read_piece(FILE* in, char (&buf)[LINE_PIECE + 1], bool& line_ended) {
    size_t len = 0;
    int c = EOF;
    line_ended = false;
    while (len < LINE_PIECE && (c = std::getc(in)) != EOF) {
        if (c == '\n') {
            line_ended = true;
            break;
        }
        buf[len++] = static_cast<char>(c);
    }
    buf[len] = '\0';
    if (len == 0 && !line_ended) return false;
    if (len == LINE_PIECE) {
        // A line end right after a full piece belongs to it, not to an empty line of its own.
        c = std::getc(in);
        if (c == '\r') {
            c = std::getc(in);
            if (c != '\n' && c != EOF) std::ungetc(c, in);
            line_ended = c == '\n' || c == EOF;
        } else if (c == '\n' || c == EOF) {
            line_ended = true;
        } else {
            std::ungetc(c, in);
        }
    }
    return true;
}

void cut_line_end(char* line) {
    line[std::strcspn(line, "\r\n")] = '\0';
}

bool is_comment_start(char c) {
    return c == '#' || c == ';';
}

constexpr const char* BYTE_LABELS[4] = {"Low", "High", "Ext", "Lock"};
// The third line of every listing, after the chip's name and its bytes.
constexpr const char LEGEND[] = "; 0 = programmed, 1 = unprogrammed";

struct Glyphs {
    const char* vertical;
    const char* corner;
    const char* horizontal;
};

constexpr Glyphs CP437_GLYPHS = {"\xB3", "\xC0", "\xC4"};
constexpr Glyphs UTF8_GLYPHS = {"\xE2\x94\x82", "\xE2\x94\x94", "\xE2\x94\x80"};

bool names_utf8(const char* codeset) {
    return strcasestr(codeset, "UTF-8") != nullptr || strcasestr(codeset, "UTF8") != nullptr;
}

// The locale variable that decides the character type, as setlocale looks for it.
const char* ctype_locale_name() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return "C";
}

// Asks the user's locale and puts the process locale back, so that nothing else changes its
// behaviour because of the drawing. A UTF-8 locale that is not installed still means the user
// reads UTF-8, so then its name decides.
bool user_locale_is_utf8() {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    std::string previous = current ? current : "C";
    bool answer = false;
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
        const char* codeset = nl_langinfo(CODESET);
        answer = codeset != nullptr && names_utf8(codeset);
    } else {
        answer = names_utf8(ctype_locale_name());
    }
    std::setlocale(LC_CTYPE, previous.c_str());
    return answer;
}

// The drawing is for the user to read, on the terminal or later out of a file or a pipe, so it
// follows the user's character set wherever it goes; the reader takes either.
const Glyphs& drawing_glyphs() {
    return user_locale_is_utf8() ? UTF8_GLYPHS : CP437_GLYPHS;
}

bool described(int n) {
    return fuse_list[n].name.has_value();
}

// Set while a display shows bytes just read from the chip, not defaults.
bool showing_read = false;

constexpr const char* NOT_READABLE = "  (not readable in ISP)";

// Chips without a serial fuse read show nothing of their fuse and lock bytes in ISP: what the
// read gives is a stand-in, and a locked chip would be listed as unlocked.
bool byte_unread(int k) {
    return showing_read && chip_state.read_over_isp && device->fuse_protocol == 0 && k >= 0 &&
           k <= 3;
}

// A bit the chip's serial read does not report: its value is a stand-in, not the chip's.
bool unreadable(int n) {
    if (byte_unread(n / 8)) return true;
    return showing_read && chip_state.read_over_isp && n < 24 && device->fuse_protocol != 0 &&
           ((device->isp_unreported[n / 8] >> (n % 8)) & 1) != 0;
}

int bit_of(uint8_t value, int bit) {
    return (value >> bit) & 1;
}

uint8_t fuse_byte_value(int k) {
    return k < 3 ? chip_state.fuse[k] : chip_state.lock;
}

void print_description(const FuseBitInfo& info, FILE* out) {
    if (!info.description.empty()) std::fprintf(out, "  (%s)", info.description.c_str());
}

// A byte with a bit the read did not give has no value to show, only its readable bits in the
// list.
bool byte_partly_unread(int k) {
    if (byte_unread(k)) return true;
    return showing_read && chip_state.read_over_isp && k < 3 && device->fuse_protocol != 0 &&
           (device->isp_unreported[k] & device->fuse_mask[k]) != 0;
}

void print_summary_byte(const char* label, int k, uint8_t value, FILE* out) {
    if (byte_partly_unread(k))
        std::fprintf(out, "%s: ??", label);
    else
        std::fprintf(out, "%s: %02X", label, value);
}

// The first line names the chip: the same bit names mean other things on another chip, so a
// file read back is held to it.
void print_summary(bool use_defaults, FILE* out) {
    std::fprintf(out, "; AT%s\n", device->name);
    print_summary_byte("; Low", 0, chip_state.fuse[0], out);
    if (device->fuse_bytes >= 2) print_summary_byte("  High", 1, chip_state.fuse[1], out);
    if (device->fuse_bytes >= 3) print_summary_byte("  Ext", 2, chip_state.fuse[2], out);
    if (!use_defaults) {
        print_summary_byte("  Lock", 3, chip_state.lock, out);
        if (device->calib_bytes != 0) {
            std::fputs("  Cal:", out);
            constexpr int held = sizeof chip_state.calibration;
            int count = device->calib_bytes < held ? device->calib_bytes : held;
            for (int i = 0; i < count; ++i)
                std::fprintf(out, " %02X", chip_state.calibration[i]);
        }
    }
    std::fputc('\n', out);
    std::fprintf(out, "%s\n", LEGEND);
}

void print_bit_list(FILE* out) {
    for (int n = 0; n < FUSE_BITS; ++n) {
        if (!described(n)) continue;
        // A comment without a value, so that writing the file back leaves the chip's real bit
        // alone and nobody takes the stand-in for it.
        if (unreadable(n))
            std::fprintf(out, "; %s", fuse_list[n].name->c_str());
        else
            std::fprintf(out, "%s=%d", fuse_list[n].name->c_str(),
                         bit_of(fuse_byte_value(n / 8), n % 8));
        if (fuse_detail_level == 1) print_description(fuse_list[n], out);
        if (unreadable(n)) std::fputs(NOT_READABLE, out);
        std::fputc('\n', out);
    }
}

void print_drawing(FILE* out) {
    print_fuse_byte(0, chip_state.fuse[0], out);
    if (device->fuse_bytes >= 2) print_fuse_byte(1, chip_state.fuse[1], out);
    if (device->fuse_bytes >= 3) print_fuse_byte(2, chip_state.fuse[2], out);
    print_fuse_byte(3, chip_state.lock, out);
}

// The tree lines of a drawing begin, after any blanks, with one of its line glyphs, in either
// character set.
bool is_drawing_line(const char* line) {
    while (*line == ' ')
        ++line;
    auto c = static_cast<unsigned char>(line[0]);
    if (c == 0xB3 || c == 0xC0 || c == 0xC4) return true;
    for (const char* glyph : {UTF8_GLYPHS.vertical, UTF8_GLYPHS.corner, UTF8_GLYPHS.horizontal})
        if (std::strncmp(line, glyph, std::strlen(glyph)) == 0) return true;
    return false;
}

// The byte a drawing's bit row stands for ("1---0001   (Low)"), or -1 for any other line.
int bit_row_byte(const char* line) {
    if (std::strspn(line, "01-?") != 8) return -1;
    for (int k = 0; k < 4; ++k) {
        std::string tail = std::string("   (") + BYTE_LABELS[k] + ")";
        const char* rest = line + 8;
        size_t n = tail.size();
        if (std::strncmp(rest, tail.c_str(), n) == 0 &&
            rest[n + std::strspn(rest + n, " \t")] == '\0')
            return k;
    }
    return -1;
}

// A bit row sets every bit it shows as 0 or 1, as the items of a plain list would; "-" (no such
// bit) and "?" (not read) leave a bit alone. A digit where this chip has no fuse bit means the
// file is not this chip's.
int apply_bit_row(const char* line, int k, const char* where, bool& applied) {
    std::string items;
    for (int bit = 7; bit >= 0; --bit) {
        char c = line[7 - bit];
        if (c == '-' || c == '?') continue;
        int n = k * 8 + bit;
        if (!described(n)) {
            msg(MSG_ERROR,
                "error: %sbit %d of the %s byte is no fuse bit of AT%s: `%s'; is the file "
                "another chip's?\n",
                where, bit, BYTE_LABELS[k], device->name, line);
            return 20;
        }
        if (!items.empty()) items += ',';
        items += *fuse_list[n].name + "=" + c;
    }
    if (items.empty()) return 0;
    applied = true;
    return parse_fuses(items.c_str(), where);
}

// A description in parentheses after a setting ("CKSEL0=1  (Clock source ...)") is comment.
// True when one was cut off.
bool cut_description(char* line) {
    char* open = std::strchr(line, '(');
    if (open == nullptr) return false;
    char* end = open;
    while (end > line && (end[-1] == ' ' || end[-1] == '\t'))
        --end;
    if (end == line) return false; // nothing before it: no setting to describe
    *end = '\0';
    return true;
}

// One line, or the first piece of one, of a fuse file: a setting, with or without its
// description, or a line of a drawing. `rest_is_comment` tells whether later pieces of the same
// line are description or drawing too; `applied` is set when the line set a bit.
int apply_fuse_line(char* line, bool starts_line, bool& rest_is_comment, const char* where,
                    bool& applied) {
    if (starts_line && is_drawing_line(line)) {
        rest_is_comment = true;
        return 0;
    }
    if (starts_line) {
        int k = bit_row_byte(line);
        if (k >= 0) return apply_bit_row(line, k, where, applied);
    }
    if (cut_description(line)) rest_is_comment = true;
    applied = true;
    return parse_fuses(line, where);
}

// A file that sets nothing would make a run that writes no fuse, beside a Flash write too, and
// end as if it had.
int refuse_empty(const char* name, int line_number) {
    msg(MSG_ERROR,
        "error: `%s' sets no fuse or lock bit: it %s (lines such as CKSEL0=1 set them, as "
        "`qorp -r f FILE' saves them)\n",
        name, line_number == 0 ? "is empty" : "holds only comments and blank lines");
    return 20;
}

// The chip a header comment line names ("; ATmega8"), or nullptr for any other line.
const DeviceEntry* chip_named_by(const char* line) {
    if (line[0] != ';') return nullptr;
    std::string word = line + 1;
    word.erase(0, word.find_first_not_of(" \t"));
    word.erase(word.find_last_not_of(" \t\r") + 1);
    if (word.size() <= 2 || strncasecmp(word.c_str(), "AT", 2) != 0) return nullptr;
    for (const DeviceEntry* entry : dev_list) {
        if (entry == nullptr) break;
        if (strcasecmp(entry->name, word.c_str() + 2) == 0) return entry;
    }
    return nullptr;
}

// A file saved from another chip sets bits that mean other things on this one.
int refuse_other_chip(const char* name, int line_number, const DeviceEntry& named) {
    msg(MSG_ERROR,
        "error: `%s' line %d: the file holds the fuses of an AT%s, and the chip is an AT%s; "
        "write it to an AT%s, or save this chip's own with `qorp -r f <file>'\n",
        name, line_number, named.name, device->name, named.name);
    return 20;
}

} // namespace

int parse_fuses_file(const char* file_name) {
    const char* name = file_name;
    FILE* in = std::fopen(name, "r");
    if (in == nullptr) {
        msg(MSG_ERROR, "error: can't open `%s': %s\n", name, error_text(errno));
        return 40;
    }
    char line[LINE_PIECE + 1];
    bool line_ended = true;
    bool in_comment = false;
    bool in_header = true;
    bool applied = false;
    int line_number = 0;
    for (;;) {
        bool starts_line = line_ended;
        if (!read_piece(in, line, line_ended)) break;
        ++line_number;
        // The rest of an over-long comment is still comment, never a setting.
        if (starts_line) in_comment = is_comment_start(line[0]);
        if (in_comment && starts_line && in_header) {
            const DeviceEntry* named = chip_named_by(line);
            // By name: a part of an alias line with waits of its own is its chip's part too.
            if (named != nullptr && device != nullptr &&
                std::strcmp(named->name, device->name) != 0) {
                std::fclose(in);
                return refuse_other_chip(name, line_number, *named);
            }
        }
        if (in_comment) continue;
        cut_line_end(line);
        if (line[0] == '\0') continue;
        in_header = false;
        const std::string where =
            "`" + std::string(name) + "' line " + std::to_string(line_number) + ": ";
        int result = apply_fuse_line(line, starts_line, in_comment, where.c_str(), applied);
        if (result != 0) {
            std::fclose(in);
            return result;
        }
    }
    bool read_failed = std::ferror(in) != 0;
    int saved = errno;
    std::fclose(in);
    if (read_failed) {
        // A file that stops being readable part way is not the whole file.
        msg(MSG_ERROR, "error: can't read `%s': %s\n", name, error_text(saved));
        return 40;
    }
    return applied ? 0 : refuse_empty(name, line_number);
}

FuseFileHolds fuse_file_holds(const char* file_name) {
    FILE* in = std::fopen(file_name, "r");
    // A file that cannot be read is left to the write, which says why it fails.
    if (in == nullptr) return FuseFileHolds::NOTHING;
    char line[LINE_PIECE + 1];
    bool line_ended = true;
    std::string lines[3];
    int count = 0;
    while (count < 3 && read_piece(in, line, line_ended)) {
        cut_line_end(line);
        lines[count++] = line;
    }
    std::fclose(in);
    if (count == 0) return FuseFileHolds::NOTHING;
    if (count != 3 || lines[0].rfind("; AT", 0) != 0 || lines[1].rfind("; Low: ", 0) != 0 ||
        lines[2] != LEGEND)
        return FuseFileHolds::OTHER;
    // Only what a chip gave has a lock byte to show beside the fuses.
    return lines[1].find("  Lock: ") == std::string::npos ? FuseFileHolds::DEFAULTS
                                                          : FuseFileHolds::CHIP_READ;
}

int print_fuses(bool use_defaults, const char* file_name) {
    OutputFile file;
    FILE* out = stdout;
    if (file_name != nullptr) {
        if (!file.open(file_name, false)) {
            msg(MSG_ERROR, "error: can't open `%s': %s\n", file_name, error_text(errno));
            return 42;
        }
        out = file.stream();
    }
    if (use_defaults) {
        std::memcpy(chip_state.fuse, device->fuse_default, sizeof chip_state.fuse);
        chip_state.lock = 0xFF;
    }
    if (chip_state.read_over_isp && device->fuse_protocol == 0 && !use_defaults)
        msg(MSG_ERROR, "warning: ISP mode cannot read this chip's fuse and lock bits; they are "
                       "listed as not readable\n");
    showing_read = !use_defaults;
    print_summary(use_defaults, out);
    if (fuse_detail_level >= 2)
        print_drawing(out);
    else
        print_bit_list(out);
    showing_read = false;
    if (file_name != nullptr) {
        if (file.commit()) return 0;
        msg(MSG_ERROR, "error: can't write `%s': %s\n", file_name, error_text(errno));
        return 42;
    }
    // A display that never reached its reader is no success either.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    note_stdout_failure(errno);
    return 42;
}

void print_fuse_byte(int index, uint8_t value, FILE* out) {
    static constexpr const char* labels[4] = {"   (Low)\n", "   (High)\n", "   (Ext)\n",
                                              "   (Lock)\n"};
    if (index < 0 || index > 3) return;
    const Glyphs& g = drawing_glyphs();
    int base = index * 8;
    std::fputc('\n', out);
    // An unread bit's stand-in value would be taken for the chip's by the fuse file reader.
    for (int bit = 7; bit >= 0; --bit) {
        int n = base + bit;
        std::fputc(!described(n) ? '-' : unreadable(n) ? '?' : '0' + bit_of(value, bit), out);
    }
    std::fputs(labels[index], out);
    for (int b = 0; b <= 7; ++b) {
        if (!described(base + b)) continue;
        for (int j = 7; j >= 0; --j) {
            if (j > b)
                std::fputs(described(base + j) ? g.vertical : " ", out);
            else
                std::fputs(j == b ? g.corner : g.horizontal, out);
        }
        std::fprintf(out, "%s%s %s", g.horizontal, g.horizontal, fuse_list[base + b].name->c_str());
        print_description(fuse_list[base + b], out);
        if (unreadable(base + b)) std::fputs(NOT_READABLE, out);
        std::fputc('\n', out);
    }
}
