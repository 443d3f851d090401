#include "cli/settings.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

Settings settings;

void reset_settings() {
    settings = Settings{};
}

void release_setting_texts() {
    settings.device_name.reset();
    settings.fuse_text.reset();
    settings.flash_file.reset();
    settings.eeprom_file.reset();
    settings.fuse_file.reset();
}

void msg(int level, const char* format, ...) {
    if (level > settings.verbosity) return;
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

const char* error_text(int code) {
    static const char unknown[] = "Unknown error :((";
    if (code < 0) return unknown;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // strerror would make up "Unknown error N" in a buffer of its own; this one admits it.
    const char* text = strerrordesc_np(code);
    return text != nullptr ? text : unknown;
#else
    const char* text = std::strerror(code);
    return std::strncmp(text, "Unknown error", 13) == 0 ? unknown : text;
#endif
}

void show_debug_info() {
    static const char who[] = "show_debug_info()";
    if (settings.flash_file) {
        msg(MSG_DEBUG, "%s: Flash file: `%s'\n", who, settings.flash_file->c_str());
        msg(MSG_DEBUG, "%s: Flash file mode: `%d'\n", who, settings.flash_file_mode);
    }
    if (settings.eeprom_file) {
        msg(MSG_DEBUG, "%s: EEPROM file: `%s'\n", who, settings.eeprom_file->c_str());
        msg(MSG_DEBUG, "%s: EEPROM file mode: `%d'\n", who, settings.eeprom_file_mode);
    }
    if (settings.fuse_file)
        msg(MSG_DEBUG, "%s: Fuses file: `%s'\n", who, settings.fuse_file->c_str());
    if (settings.fuse_text) msg(MSG_DEBUG, "%s: Fuses: `%s'\n", who, settings.fuse_text->c_str());
    if (settings.device_name)
        msg(MSG_DEBUG, "%s: device name: `%s'\n", who, settings.device_name->c_str());
    msg(MSG_DEBUG, "%s: Vcc: %d, Vpp: %d\n", who, settings.vcc, settings.vpp);
    msg(MSG_DEBUG, "%s: port: %d\n", who, settings.port);
}

namespace {

constexpr int ACCEPT = 0;
constexpr int REFUSE = 1;

// strtol as a 32-bit conversion: out-of-range values stick to the nearest 32-bit limit, as
// they would where long has 32 bits.
int32_t to_int32(const char* text, char** end, int base) {
    long value = std::strtol(text, end, base);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The whole parameter as one number: "0x" (lower case only) selects hexadecimal, anything else
// `other_base`. False when characters follow the number.
bool whole_number(const char* parameter, int other_base, int32_t* value) {
    bool hex = parameter[0] == '0' && parameter[1] == 'x';
    char* end = nullptr;
    *value = hex ? to_int32(parameter + 2, &end, 16) : to_int32(parameter, &end, other_base);
    return *end == '\0';
}

// The leading decimal number, 0 when there is none; the rest of the text does not matter.
int32_t leading_number(const char* parameter) {
    char* end = nullptr;
    return to_int32(parameter, &end, 10);
}

std::string lower_ascii(const char* text) {
    std::string copy = text;
    for (char& c : copy)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return copy;
}

bool ends_with(const std::string& text, const char* tail) {
    size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// A name has an ending only when something precedes it: ".hex" alone is no HEX file's name.
bool named_with(const std::string& lower, const char* ending) {
    return lower.size() > std::strlen(ending) && ends_with(lower, ending);
}

struct FileEnding {
    const char* ending;
    int16_t file_mode;
};

// The endings that make a plain word a Flash file, in the order the bad-filename message gives
// them. A load reads ELF and HEX by content; the mode says how a read saves the image and
// whether a load may take it as binary.
constexpr FileEnding FLASH_ENDINGS[] = {
    {".elf", FILE_ELF},  {".hex", FILE_HEX},    {".srec", FILE_HEX}, {".s19", FILE_HEX},
    {".s28", FILE_HEX},  {".s37", FILE_HEX},    {".mot", FILE_HEX},  {".ihx", FILE_HEX},
    {".ihex", FILE_HEX}, {".bin", FILE_BINARY},
};

// The mode a Flash ending gives, or FILE_NONE for a name with none of them.
int16_t flash_ending_mode(const std::string& lower) {
    for (const FileEnding& e : FLASH_ENDINGS)
        if (named_with(lower, e.ending)) return e.file_mode;
    return FILE_NONE;
}

void report_bad_filename(const char* word) {
    std::string endings;
    constexpr size_t n = sizeof FLASH_ENDINGS / sizeof FLASH_ENDINGS[0];
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) endings += i + 1 == n ? " or " : ", ";
        endings += FLASH_ENDINGS[i].ending;
    }
    msg(MSG_ERROR,
        "error: bad filename: `%s': a Flash file ends in %s, an EEPROM file in .eep, a fuse file "
        "in .fus; name any other file with -C, -D or -F\n",
        word, endings.c_str());
}

enum FileKind { KIND_FLASH = 0, KIND_EEPROM = 1, KIND_FUSES = 2 };

constexpr const char* KIND_NAMES[3] = {"Flash", "EEPROM", "Fuses"};

std::optional<std::string>& file_slot(int kind) {
    if (kind == KIND_FLASH) return settings.flash_file;
    if (kind == KIND_EEPROM) return settings.eeprom_file;
    return settings.fuse_file;
}

// The first name given for a kind stays: a second one is only a warning, never an error.
void name_file(int kind, const char* name, int16_t file_mode) {
    std::optional<std::string>& slot = file_slot(kind);
    if (slot) {
        msg(MSG_ERROR, "warning: `%s' rejected: you should specify only one file for %s\n", name,
            KIND_NAMES[kind]);
        return;
    }
    slot = name;
    if (kind == KIND_FLASH) settings.flash_file_mode = file_mode;
    if (kind == KIND_EEPROM) settings.eeprom_file_mode = file_mode;
}

} // namespace

int opt_info(const char*, int16_t extra) {
    if (settings.info_action == 0) settings.info_action = extra;
    return ACCEPT;
}

int opt_name(const char* parameter, int16_t) {
    if (parameter == nullptr) return REFUSE;
    if (std::strcmp(parameter, "help") == 0) {
        settings.list_chips = 1;
        return ACCEPT;
    }
    bool at_prefix = (parameter[0] == 'a' || parameter[0] == 'A') &&
                     (parameter[1] == 't' || parameter[1] == 'T');
    settings.device_name = at_prefix ? parameter + 2 : parameter;
    return ACCEPT;
}

int opt_read(const char* parameter, int16_t) {
    if (parameter == nullptr) return REFUSE;
    std::string word = parameter;
    if (word == "i") {
        settings.read_id = 1;
    } else if (word == "p") {
        settings.read_flash = 1;
    } else if (word == "e") {
        settings.read_eeprom = 1;
    } else if (word == "f") {
        settings.read_fuses = 1;
    } else if (word == "ff" || word == "fff") {
        settings.read_fuses = 1;
        settings.detail_level = static_cast<int16_t>(word.size() - 1);
    } else {
        return REFUSE;
    }
    settings.read_action = 1;
    return ACCEPT;
}

int opt_verify(const char*, int16_t) {
    settings.verify_only = 1;
    return ACCEPT;
}

int opt_erase(const char*, int16_t) {
    settings.erase_action = 1;
    return ACCEPT;
}

int opt_fuse(const char* parameter, int16_t) {
    if (parameter == nullptr) return REFUSE;
    std::string word = parameter;
    if (word == "help" || word == "heelp" || word == "heeelp") {
        settings.fuse_help = 1;
        settings.detail_level = static_cast<int16_t>(word.size() - 4);
    } else {
        settings.fuse_text = word;
    }
    return ACCEPT;
}

int opt_lock(const char*, int16_t) {
    settings.fuse_default_mask |= 1u << 3;
    settings.fuse_write_mask |= 1u << 3;
    return ACCEPT;
}

int opt_fuse_byte(const char* parameter, int16_t extra) {
    if (parameter == nullptr || extra < 0 || extra > 3) return REFUSE;
    const unsigned bit = 1u << extra;
    if (std::strcmp(parameter, "*") == 0) {
        settings.fuse_write_mask |= bit;
        settings.fuse_default_mask |= bit;
        return ACCEPT;
    }
    int32_t value = 0;
    if (!whole_number(parameter, 2, &value) || value < 0 || value > 255) return REFUSE;
    settings.fuse_and[extra] = static_cast<uint8_t>(value);
    settings.fuse_or[extra] = static_cast<uint8_t>(value);
    settings.fuse_write_mask |= bit;
    return ACCEPT;
}

int opt_calib(const char*, int16_t) {
    settings.calib_copy = 1;
    return ACCEPT;
}

int opt_file(const char* parameter, int16_t extra) {
    if (parameter == nullptr || extra < KIND_FLASH || extra > KIND_FUSES) return REFUSE;
    // The whole name decides: a long path whose ".hex" lay beyond a cut would be read as
    // binary, and its text programmed into the chip.
    std::string lower = lower_ascii(parameter);
    int16_t file_mode = FILE_NONE;
    if (extra != KIND_FUSES) {
        file_mode = flash_ending_mode(lower);
        if (extra == KIND_EEPROM && named_with(lower, ".eep")) file_mode = FILE_HEX;
        // Any other name may hold a binary image.
        if (file_mode == FILE_NONE) file_mode = FILE_BINARY;
    }
    name_file(extra, parameter, file_mode);
    return ACCEPT;
}

int opt_quick(const char*, int16_t) {
    settings.quick_power = 1;
    return ACCEPT;
}

int opt_voltage(const char* parameter, int16_t extra) {
    if (parameter == nullptr || (extra != 1 && extra != 2)) return REFUSE;
    int32_t value = leading_number(parameter);
    // The supply steps are compared unsigned, so a negative value would pick the highest one.
    if (value <= 0) return REFUSE;
    (extra == 1 ? settings.vcc : settings.vpp) = static_cast<int16_t>(value);
    return ACCEPT;
}

int opt_port(const char* parameter, int16_t) {
    if (parameter == nullptr) return REFUSE;
    int32_t value = 0;
    // 0 names no port, and from 0x8000 up the value no longer fits the signed 16-bit setting.
    if (!whole_number(parameter, 10, &value) || value <= 0 || value >= 0x8000) return REFUSE;
    settings.port = static_cast<int16_t>(value);
    return ACCEPT;
}

int opt_mode(const char*, int16_t extra) {
    int16_t chosen = extra == 1 ? HVS : extra == 2 ? HVS15 : extra == 3 ? ISP : -1;
    if (chosen < 0) return REFUSE;
    settings.first_mode = chosen;
    settings.mode = chosen;
    return ACCEPT;
}

int opt_block(const char* parameter, int16_t) {
    if (parameter == nullptr) return REFUSE;
    int32_t value = leading_number(parameter);
    // An Intel HEX record holds 1 to 255 data bytes.
    if (value < 1 || value > 255) return REFUSE;
    settings.hex_block_size = static_cast<int16_t>(value);
    return ACCEPT;
}

int opt_insert(const char*, int16_t) {
    settings.insert_query = 1;
    return ACCEPT;
}

int opt_diag(const char*, int16_t extra) {
    if (extra == 1) {
        if (settings.verbosity < INT16_MAX) ++settings.verbosity;
    } else if (extra == 2) {
        settings.verbosity = -1;
    } else if (extra == 3) {
        settings.ignore_errors = 1;
    } else {
        return REFUSE;
    }
    return ACCEPT;
}

int handle_file_word(const char* word) {
    if (word == nullptr) return 1;
    std::string lower = lower_ascii(word);
    int kind = -1;
    int16_t file_mode = flash_ending_mode(lower);
    if (file_mode != FILE_NONE) {
        kind = KIND_FLASH;
    } else if (named_with(lower, ".eep")) {
        kind = KIND_EEPROM;
        file_mode = FILE_HEX;
    } else if (named_with(lower, ".fus")) {
        kind = KIND_FUSES;
    }
    if (kind < 0) {
        report_bad_filename(word);
        return 1;
    }
    name_file(kind, word, file_mode);
    return 0;
}
