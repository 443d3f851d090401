#include "cli/settings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "board/board.h"
#include "fuses/fuse_file.h"
#include "fuses/fuse_values.h"
#include "image/buffers.h"
#include "platform/database.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "prog/operations.h"

Settings settings;
OptionWord option_word;
std::string option_refusal;
AskedWords asked;

void reset_settings() {
    settings = Settings{};
    set_msg_verbosity(0);
    fuse_record = FuseRecord{};
    board_setup = BoardSetup{};
    image_request = ImageRequest{};
    fuse_detail_level = 0;
    chip_request = ChipRequest{};
    prog_mode = PAR;
    quick_power = false;
    operations_request = OperationsRequest{};
    option_word = OptionWord{};
    option_refusal.clear();
    asked = AskedWords{};
}

void hand_down_request() {
    const Settings& s = settings;
    board_setup = {.port = s.port,
                   .vcc = static_cast<uint16_t>(s.vcc),
                   .vpp = static_cast<uint16_t>(s.vpp),
                   .slow_us = s.slow_us};
    image_request = {.flash_file = s.flash_file,
                     .flash_file_mode = s.flash_file_mode,
                     .eeprom_file = s.eeprom_file,
                     .eeprom_file_mode = s.eeprom_file_mode,
                     .fuse_file = s.fuse_file,
                     .read_flash = s.read_flash,
                     .read_eeprom = s.read_eeprom,
                     .read_fuses = s.read_fuses,
                     .fuse_help = s.fuse_help,
                     .ignore_errors = s.ignore_errors,
                     .hex_block_size = s.hex_block_size};
    fuse_record = s.fuses;
    fuse_detail_level = s.detail_level;
    const std::optional<OptionWord>& mode_word = asked.first_mode;
    chip_request = {.chip_name = s.device_name,
                    .chip_name_typed = asked.chip_name,
                    .first_mode = s.first_mode,
                    .first_mode_word = mode_word ? quoted(*mode_word) : "",
                    .first_mode_in_file = mode_word && mode_word->line > 0,
                    .insert_query = s.insert_query,
                    .ignore_errors = s.ignore_errors};
    prog_mode = s.mode;
    quick_power = s.quick_power;
    operations_request = {.read_id = s.read_id,
                          .read_flash = s.read_flash,
                          .read_eeprom = s.read_eeprom,
                          .read_fuses = s.read_fuses,
                          .verify_only = s.verify_only,
                          .calib_copy = s.calib_copy,
                          .ignore_errors = s.ignore_errors};
}

std::string quoted(const OptionWord& word) {
    std::string text = "`" + word.text + "'";
    if (word.line > 0) text += " in qorp.cfg line " + std::to_string(word.line);
    return text;
}

void release_setting_texts() {
    settings.device_name.reset();
    settings.fuse_text.reset();
    settings.flash_file.reset();
    settings.eeprom_file.reset();
    settings.fuse_file.reset();
}

namespace {

const char* file_mode_name(FileMode mode) {
    switch (mode) {
    case FileMode::HEX:
        return "Intel HEX";
    case FileMode::BINARY:
        return "binary";
    case FileMode::ELF:
        return "ELF";
    case FileMode::SREC:
        return "S-records";
    default:
        return "standard output";
    }
}

const char* encoding_name(int encoding) {
    if (encoding == SERIAL_BIG) return "most significant byte first";
    if (encoding == SERIAL_ASCII) return "decimal digits";
    return "least significant byte first";
}

// The work on the chip, in the options' terms; none for a run that only prints a text.
std::string work_asked() {
    if (settings.info_action != InfoAction::NONE || settings.list_chips || settings.fuse_help)
        return "";
    std::string work;
    auto add = [&work](const std::string& item) { work += (work.empty() ? "" : ", ") + item; };
    if (settings.read_action) {
        if (settings.read_id) add("read the signature");
        if (settings.read_flash) add("read Flash");
        if (settings.read_eeprom) add("read EEPROM");
        if (settings.read_fuses) add("read the fuse and lock bytes");
        return work;
    }
    if (settings.erase_action) add("erase Flash and EEPROM");
    const std::string image = settings.verify_only ? "verify " : "write and verify ";
    if (settings.flash_file) add(image + "Flash");
    if (settings.eeprom_file) add(image + "EEPROM");
    if (settings.fuses.fuse_write_mask != 0 || settings.fuses.fuse_default_mask != 0 ||
        settings.fuse_text || settings.fuse_file)
        add("write fuse or lock bits");
    if (settings.calib_copy) add("copy the calibration bytes");
    return work;
}

} // namespace

// What the run was asked, once the command line and qorp.cfg are read, in the options' terms.
void show_debug_info() {
    if (const std::string work = work_asked(); !work.empty())
        msg(MSG_DEBUG, "to do: %s\n", work.c_str());
    if (settings.flash_file)
        msg(MSG_DEBUG, "Flash file: `%s' (%s)\n", settings.flash_file->c_str(),
            file_mode_name(settings.flash_file_mode));
    if (settings.eeprom_file)
        msg(MSG_DEBUG, "EEPROM file: `%s' (%s)\n", settings.eeprom_file->c_str(),
            file_mode_name(settings.eeprom_file_mode));
    if (settings.fuse_file) msg(MSG_DEBUG, "fuse file: `%s'\n", settings.fuse_file->c_str());
    if (settings.fuse_text)
        msg(MSG_DEBUG, "fuse bits to write: `%s'\n", settings.fuse_text->c_str());
    if (settings.device_name)
        msg(MSG_DEBUG, "chip named: `%s'\n",
            asked.chip_name.empty() ? settings.device_name->c_str() : asked.chip_name.c_str());
    msg(MSG_DEBUG, "voltages: Vcc %d.%d V, Vpp %d.%d V\n", settings.vcc / 10, settings.vcc % 10,
        settings.vpp / 10, settings.vpp % 10);
    if (settings.port <= 3)
        msg(MSG_DEBUG, "port: parallel port %d\n", settings.port);
    else
        msg(MSG_DEBUG, "port: the parallel port at I/O address 0x%04X\n", settings.port);
    if (asked.first_mode)
        msg(MSG_DEBUG, "detection: starts at %s mode, as %s asks\n",
            mode_row(settings.first_mode).name, quoted(*asked.first_mode).c_str());
    if (settings.quick_power) msg(MSG_DEBUG, "power-up: the quick one (-q)\n");
    if (settings.slow_us != 0)
        msg(MSG_DEBUG, "line levels: each held %u us longer (--slow)\n",
            static_cast<unsigned>(settings.slow_us));
    if (settings.batch > 0) msg(MSG_DEBUG, "batch: %d chips, one after another\n", settings.batch);
    if (settings.batch < 0) msg(MSG_DEBUG, "batch: chip after chip until stopped\n");
    if (settings.serial_place) {
        const SerialPlace& place = *settings.serial_place;
        msg(MSG_DEBUG, "serial number: %u bytes at %s address 0x%X, %s, counted in %s\n",
            place.size, place.memory == SERIAL_FLASH ? "Flash" : "EEPROM", place.address,
            encoding_name(place.encoding),
            settings.serial_file ? ("`" + *settings.serial_file + "'").c_str()
                                 : "the database's sequence `qorp_serial'");
    }
    if (settings.log_file) msg(MSG_DEBUG, "log file: `%s'\n", settings.log_file->c_str());
    if (settings.database)
        msg(MSG_DEBUG, "chip records: into the table `qorp_chips' of the database --db names\n");
}

namespace {

constexpr int ACCEPT = 0;
constexpr int REFUSE = 1;

int refuse(std::string reason) {
    option_refusal = std::move(reason);
    return REFUSE;
}

// A qorp.cfg line keeps the blanks typed around its value; they mean nothing.
std::string_view trimmed(const char* text) {
    std::string_view word = text;
    while (!word.empty() && (word.front() == ' ' || word.front() == '\t'))
        word.remove_prefix(1);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t'))
        word.remove_suffix(1);
    return word;
}

// Digits of `base` and nothing else, at most `limit`. A number that stopped at a stray character
// would be a guess at what the user meant (`--vcc=5.5' is not 5).
bool whole_number(std::string_view digits, unsigned base, uint32_t limit, uint32_t* value) {
    if (digits.empty()) return false;
    uint32_t result = 0;
    for (char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (digit >= base) return false;
        result = result * base + digit;
        if (result > limit) return false;
    }
    *value = result;
    return true;
}

bool hex_prefixed(std::string_view word) {
    return word.size() >= 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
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
    FileMode file_mode;
};

// The endings that make a plain word a Flash file, in the order the bad-filename message gives
// them. A load reads ELF and HEX by content; the mode says how a read saves the image and
// whether a load may take it as binary.
constexpr FileEnding FLASH_ENDINGS[] = {
    {".elf", FileMode::ELF},    {".hex", FileMode::HEX},  {".srec", FileMode::SREC},
    {".s19", FileMode::SREC},   {".s28", FileMode::SREC}, {".s37", FileMode::SREC},
    {".mot", FileMode::SREC},   {".ihx", FileMode::HEX},  {".ihex", FileMode::HEX},
    {".bin", FileMode::BINARY},
};

// The mode a Flash ending gives, or FileMode::NONE for a name with none of them.
FileMode flash_ending_mode(const std::string& lower) {
    for (const FileEnding& e : FLASH_ENDINGS)
        if (named_with(lower, e.ending)) return e.file_mode;
    return FileMode::NONE;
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

constexpr const char* KIND_NAMES[3] = {"Flash", "EEPROM", "fuse"};

std::optional<std::string>& file_slot(int kind) {
    if (kind == KIND_FLASH) return settings.flash_file;
    if (kind == KIND_EEPROM) return settings.eeprom_file;
    return settings.fuse_file;
}

// The rules around files, whatever kind a name is: one file of a kind from each source, and the
// command line's replaces qorp.cfg's. A second one dropped would leave the user's own file to be
// overwritten by a read, or the wrong image written.
int name_file(int kind, const char* name, FileMode file_mode) {
    std::optional<std::string>& slot = file_slot(kind);
    std::optional<OptionWord>& named_by = asked.file[kind];
    if (slot) {
        const OptionWord earlier = named_by ? *named_by : OptionWord{*slot, 0};
        if (earlier.line == 0 || option_word.line > 0)
            return refuse(std::string("only one ") + KIND_NAMES[kind] + " file; " +
                          quoted(earlier) + " names one already");
        msg(MSG_DEBUG, "the command line's `%s' replaces %s\n", name, quoted(earlier).c_str());
    }
    slot = name;
    named_by = option_word;
    if (kind == KIND_FLASH) settings.flash_file_mode = file_mode;
    if (kind == KIND_EEPROM) settings.eeprom_file_mode = file_mode;
    return ACCEPT;
}

} // namespace

int opt_info(const char*, int16_t extra) {
    // The first one given wins, and the command line's over qorp.cfg's.
    const bool from_file = asked.info && asked.info->line > 0;
    if (settings.info_action == InfoAction::NONE || (from_file && option_word.line == 0)) {
        settings.info_action = static_cast<InfoAction>(extra);
        asked.info = option_word;
    }
    return ACCEPT;
}

int opt_name(const char* parameter, int16_t) {
    if (parameter == nullptr) return REFUSE;
    if (std::strcmp(parameter, "help") == 0) {
        settings.list_chips = true;
        return ACCEPT;
    }
    bool at_prefix = (parameter[0] == 'a' || parameter[0] == 'A') &&
                     (parameter[1] == 't' || parameter[1] == 'T');
    settings.device_name = at_prefix ? parameter + 2 : parameter;
    asked.chip_name = parameter;
    return ACCEPT;
}

int opt_read(const char* parameter, int16_t) {
    static const char forms[] = "read what? i, p, e, f, ff or fff";
    if (parameter == nullptr) return refuse(forms);
    std::string word = parameter;
    if (word == "i") {
        settings.read_id = true;
    } else if (word == "p") {
        settings.read_flash = true;
    } else if (word == "e") {
        settings.read_eeprom = true;
    } else if (word == "f") {
        settings.read_fuses = true;
    } else if (word == "ff" || word == "fff") {
        settings.read_fuses = true;
        settings.detail_level = static_cast<int16_t>(word.size() - 1);
    } else {
        return refuse(forms);
    }
    settings.read_action = true;
    asked.read = option_word;
    return ACCEPT;
}

int opt_verify(const char*, int16_t) {
    settings.verify_only = true;
    asked.verify = option_word;
    return ACCEPT;
}

int opt_erase(const char*, int16_t) {
    settings.erase_action = true;
    asked.erase = option_word;
    return ACCEPT;
}

int opt_fuse(const char* parameter, int16_t) {
    if (parameter == nullptr) return REFUSE;
    std::string word = parameter;
    if (word == "help" || word == "heelp" || word == "heeelp") {
        settings.fuse_help = true;
        settings.detail_level = static_cast<int16_t>(word.size() - 4);
        return ACCEPT;
    }
    // An empty text would make a run that writes nothing and says nothing of it.
    if (fuse_text_is_empty(parameter))
        return refuse("fuse bits are NAME=0, NAME=1 or NAME=*, separated by commas; the text is "
                      "empty");
    // The names need the chip's fuse descriptions; the syntax can be refused before the board is
    // opened.
    if (const char* wrong = fuse_text_error(parameter))
        return refuse(std::string("fuse bits are NAME=0, NAME=1 or NAME=*, separated by "
                                  "commas (wrong from `") +
                      wrong + "')");
    settings.fuse_text = word;
    settings.fuse_text_overridden = 0;
    asked.fuse_values = option_word;
    return ACCEPT;
}

namespace {

// A byte word given after the -f text wins over the text's items for its byte.
void note_byte_word(unsigned bit) {
    if (settings.fuse_text) settings.fuse_text_overridden |= static_cast<uint16_t>(bit);
}

} // namespace

int opt_lock(const char*, int16_t) {
    settings.fuses.fuse_default_mask |= 1u << 3;
    settings.fuses.fuse_write_mask |= 1u << 3;
    note_byte_word(1u << 3);
    asked.fuse_values = option_word;
    return ACCEPT;
}

namespace {

// For a byte typed as hex without `0x' (E2) or in decimal (226), the form that was likely meant.
std::string fuse_byte_meant(const char* text, int16_t index) {
    static constexpr const char* names[4] = {"low", "high", "ext", "lock"};
    const size_t length = std::strlen(text);
    // Digits alone could be binary or decimal as well; a letter says hex.
    const bool hex = length >= 1 && length <= 2 &&
                     std::strspn(text, "0123456789abcdefABCDEF") == length &&
                     std::strpbrk(text, "abcdefABCDEF") != nullptr;
    const bool decimal =
        length == 3 && std::strspn(text, "0123456789") == 3 && std::atoi(text) <= 255;
    if (!hex && !decimal) return "";
    char meant[8];
    std::snprintf(meant, sizeof meant, "0x%02X",
                  hex ? unsigned(std::strtoul(text, nullptr, 16)) : unsigned(std::atoi(text)));
    return std::string("; did you mean `--") + names[index] + "=" + meant + "'" +
           (decimal ? " (" + std::string(text) + " in decimal)" : "") + "?";
}

} // namespace

int opt_fuse_byte(const char* parameter, int16_t extra) {
    static const std::string forms = "a fuse byte is 0x00 to 0xFF, eight binary digits, or *";
    if (parameter == nullptr || extra < 0 || extra > 3) return refuse(forms);
    const unsigned bit = 1u << extra;
    uint8_t value = 0;
    FuseByteValue kind = parse_fuse_byte(parameter, &value);
    if (kind == FUSE_BYTE_BAD) return refuse(forms + fuse_byte_meant(parameter, extra));
    // The later word for a byte wins, whichever of a value, `*' and -l it is: qorp.cfg's `*'
    // must not outlast the command line's value. The factory lock byte is every lock bit
    // unprogrammed, whatever lock value -l takes from the chip table.
    if (kind == FUSE_BYTE_DEFAULT && extra == 3) {
        kind = FUSE_BYTE_VALUE;
        value = 0xFF;
    }
    if (kind == FUSE_BYTE_DEFAULT) {
        settings.fuses.fuse_default_mask |= bit;
    } else {
        settings.fuses.fuse_default_mask &= static_cast<uint16_t>(~bit);
        settings.fuses.fuse_and[extra] = value;
        settings.fuses.fuse_or[extra] = value;
    }
    settings.fuses.fuse_write_mask |= bit;
    note_byte_word(bit);
    asked.fuse_values = option_word;
    return ACCEPT;
}

int opt_calib(const char*, int16_t) {
    settings.calib_copy = true;
    return ACCEPT;
}

int opt_file(const char* parameter, int16_t extra) {
    if (parameter == nullptr || extra < KIND_FLASH || extra > KIND_FUSES)
        return refuse("a file name");
    // The whole name decides: a long path whose ".hex" lay beyond a cut would be read as
    // binary, and its text programmed into the chip.
    std::string lower = lower_ascii(parameter);
    FileMode file_mode = FileMode::NONE;
    if (extra != KIND_FUSES) {
        file_mode = flash_ending_mode(lower);
        if (extra == KIND_EEPROM && named_with(lower, ".eep")) file_mode = FileMode::HEX;
        // Any other name may hold a binary image.
        if (file_mode == FileMode::NONE) file_mode = FileMode::BINARY;
    }
    return name_file(extra, parameter, file_mode);
}

int opt_quick(const char*, int16_t) {
    settings.quick_power = true;
    return ACCEPT;
}

// Above the chips' absolute maximum ratings (6.0 V on VCC, 13.0 V on RESET) nothing is set: a
// value typed in volts or in hundredths would otherwise put 20 V and more on the chip. Below the
// datasheets' programming range nothing is harmed, so the value is taken, with a word about the
// unit: `--vpp=12' meant as 12 V would otherwise fail detection without a hint.
int opt_voltage(const char* parameter, int16_t extra) {
    if (parameter == nullptr || (extra != 1 && extra != 2)) return refuse("a voltage");
    const bool vcc = extra == 1;
    const uint32_t highest = vcc ? 60 : 130;
    const uint32_t lowest_programming = vcc ? 45 : 115;
    uint32_t value = 0;
    if (!whole_number(trimmed(parameter), 10, highest, &value) || value == 0)
        return refuse(vcc ? "Vcc is in tenths of a volt, 1 to 60 (6.0 V, the chips' absolute "
                            "maximum); 50 is 5.0 V"
                          : "Vpp is in tenths of a volt, 1 to 130 (13.0 V, the chips' absolute "
                            "maximum); 120 is 12.0 V");
    if (value < lowest_programming)
        msg(MSG_ERROR, "warning: %s is %u.%u V; the value is in tenths of a volt\n",
            quoted(option_word).c_str(), value / 10, value % 10);
    (vcc ? settings.vcc : settings.vpp) = static_cast<int16_t>(value);
    return ACCEPT;
}

// Below 0x100 sit the DMA and interrupt controllers, the timer and the CMOS clock, never a
// parallel port; a decimal address is refused too, since `-p 378' is almost always 0x378
// mistyped. 0xFFF8 keeps the port's registers below 0x10000.
int opt_port(const char* parameter, int16_t) {
    static const char forms[] =
        "a port is 1, 2 or 3, or an I/O address from 0x100 to 0xFFF8 in hex, such as 0x378";
    if (parameter == nullptr) return refuse(forms);
    const std::string_view word = trimmed(parameter);
    uint32_t value = 0;
    const bool ok = hex_prefixed(word)
                        ? whole_number(word.substr(2), 16, 0xFFF8, &value) && value >= 0x100
                        : whole_number(word, 10, 3, &value) && value >= 1;
    if (!ok) return refuse(forms);
    settings.port = static_cast<uint16_t>(value);
    return ACCEPT;
}

int opt_mode(const char*, int16_t extra) {
    const auto chosen = static_cast<ProgMode>(extra);
    if (chosen < FIRST_MODE || chosen > LAST_MODE) return REFUSE;
    settings.first_mode = chosen;
    settings.mode = chosen;
    asked.first_mode = option_word;
    return ACCEPT;
}

namespace {

// A decimal value from 1 to `highest`.
bool count_in_range(const char* parameter, uint32_t highest, uint32_t& value) {
    return parameter != nullptr && whole_number(trimmed(parameter), 10, highest, &value) &&
           value >= 1;
}

} // namespace

int opt_block(const char* parameter, int16_t) {
    uint32_t value = 0;
    if (!count_in_range(parameter, 255, value))
        return refuse("an Intel HEX record holds 1 to 255 bytes");
    settings.hex_block_size = static_cast<int16_t>(value);
    return ACCEPT;
}

int opt_slow(const char* parameter, int16_t) {
    uint32_t value = 0;
    if (!count_in_range(parameter, 1000, value))
        return refuse("microseconds after every line change, 1 to 1000");
    settings.slow_us = static_cast<uint16_t>(value);
    return ACCEPT;
}

int opt_insert(const char*, int16_t) {
    settings.insert_query = true;
    return ACCEPT;
}

int opt_diag(const char*, int16_t extra) {
    if (extra == 1) {
        if (msg_verbosity() < INT16_MAX) set_msg_verbosity(msg_verbosity() + 1);
    } else if (extra == 2) {
        set_msg_verbosity(-1);
    } else if (extra == 3) {
        settings.ignore_errors = true;
    } else {
        return REFUSE;
    }
    return ACCEPT;
}

int opt_batch(const char* parameter, int16_t) {
    static const char forms[] = "a batch of 1 to 1000000 chips, or --batch alone until stopped";
    uint32_t value = 0;
    if (parameter == nullptr)
        settings.batch = -1;
    else if (whole_number(trimmed(parameter), 10, 1000000, &value) && value >= 1)
        settings.batch = static_cast<int32_t>(value);
    else
        return refuse(forms);
    asked.batch = option_word;
    return ACCEPT;
}

int opt_serial(const char* parameter, int16_t) {
    SerialPlace place;
    std::string error;
    if (parameter == nullptr || !parse_serial_place(std::string(trimmed(parameter)), place, error))
        return refuse(error.empty() ? "a serial number's place" : error);
    settings.serial_place = place;
    asked.serial = option_word;
    return ACCEPT;
}

// The files of a production run: the counter file (0) and the log (1).
int opt_run_file(const char* parameter, int16_t extra) {
    if (parameter == nullptr || *parameter == '\0' || extra < 0 || extra > 1)
        return refuse("a file name");
    (extra == 0 ? settings.serial_file : settings.log_file) = parameter;
    (extra == 0 ? asked.serial_file : asked.log) = option_word;
    return ACCEPT;
}

// The start and step of a counter file that is yet to be made.
int opt_serial_number(const char* parameter, int16_t extra) {
    std::string_view word = parameter == nullptr ? std::string_view() : trimmed(parameter);
    uint64_t value = 0;
    bool ok = !word.empty() && word.size() <= 19;
    for (char c : word) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || (extra == 1 && value == 0))
        return refuse(extra == 1 ? "a step of 1 to 19 decimal digits, not 0"
                                 : "a serial number of up to 19 decimal digits");
    (extra == 1 ? settings.serial_step : settings.serial_start) = value;
    asked.serial_start = option_word;
    return ACCEPT;
}

// The word is named as `--db' alone in every message, since its text may hold a password.
int opt_database(const char* parameter, int16_t) {
    std::string error;
    if (parameter == nullptr) return refuse("a libpq connection string");
    if (!db_conninfo_valid(parameter, error)) return refuse(error);
    settings.database = parameter;
    asked.database = option_word;
    return ACCEPT;
}

int handle_file_word(const char* word) {
    if (word == nullptr) return 1;
    std::string lower = lower_ascii(word);
    int kind = -1;
    FileMode file_mode = flash_ending_mode(lower);
    if (file_mode != FileMode::NONE) {
        kind = KIND_FLASH;
    } else if (named_with(lower, ".eep")) {
        kind = KIND_EEPROM;
        file_mode = FileMode::HEX;
    } else if (named_with(lower, ".fus")) {
        kind = KIND_FUSES;
    }
    // The rest of a connection string the shell split: the password may be among its words.
    if (kind < 0 && db_conninfo_word(word)) {
        msg(MSG_ERROR,
            "error: `%.*s=...' is a word of a connection string, not a file: quote the whole "
            "value of --db (--db='host=db1 dbname=factory'), and keep the password in libpq's "
            "password file (~/.pgpass)\n",
            static_cast<int>(std::strcspn(word, "=")), word);
        return 1;
    }
    if (kind < 0) {
        report_bad_filename(word);
        return 1;
    }
    return name_file(kind, word, file_mode);
}

namespace {

OptionWord asked_or(const std::optional<OptionWord>& word, const char* fallback) {
    return word ? *word : OptionWord{fallback, 0};
}

// The name a file for what is read would have: `x.hex' for an EEPROM read gives `x.eep'.
std::string file_for_read(const std::string& file, const bool (&filled)[3]) {
    static constexpr const char* memories[3] = {"Flash", "EEPROM", "fuse"};
    static constexpr const char* endings[3] = {".hex", ".eep", ".fus"};
    static constexpr const char* options[3] = {"-C", "-D", "-F"};
    for (int kind = KIND_FLASH; kind <= KIND_FUSES; ++kind) {
        if (!filled[kind] || file_slot(kind)) continue;
        size_t dot = file.rfind('.');
        size_t slash = file.rfind('/');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            dot = file.size();
        return std::string("; for the ") + memories[kind] + " read, name it `" +
               file.substr(0, dot) + endings[kind] + "' or give it with " + options[kind];
    }
    return "";
}

int conflict(const OptionWord& action, const OptionWord& other, const char* why) {
    msg(MSG_ERROR, "error: %s and %s: %s\n", quoted(action).c_str(), quoted(other).c_str(), why);
    return 20;
}

bool fuse_values_given() {
    return settings.fuses.fuse_write_mask != 0 || settings.fuse_text.has_value();
}

// A fuse file on the write path is a fuse value source as much as `--low' is.
std::optional<OptionWord> fuse_value_word() {
    if (fuse_values_given()) return asked_or(asked.fuse_values, "--low");
    if (settings.fuse_file) return asked_or(asked.file[KIND_FUSES], settings.fuse_file->c_str());
    return std::nullopt;
}

bool from_option_file(const std::optional<OptionWord>& word) {
    return word && word->line > 0;
}

bool from_command_line(const std::optional<OptionWord>& word) {
    return word && word->line == 0;
}

// A read fills the files of what it reads and writes nothing; any other file named with it was
// meant to be written. A read kept in qorp.cfg must not overwrite a file typed for a write.
int check_read() {
    const OptionWord read = asked_or(asked.read, "-r");
    // A read changes nothing on the chip, so every change asked beside it would be left undone.
    if (settings.erase_action)
        return conflict(read, asked_or(asked.erase, "-e"),
                        "a read changes nothing on the chip; erase in a run of its own");
    if (fuse_values_given())
        return conflict(
            read, asked_or(asked.fuse_values, "--low"),
            "a read changes nothing on the chip; write fuse values in a run of its own");
    if (settings.verify_only)
        return conflict(read, asked_or(asked.verify, "-v"),
                        "a read compares nothing; verify in a run of its own");
    const bool filled[3] = {settings.read_flash, settings.read_eeprom, settings.read_fuses};
    static const std::string why[3] = {
        "this read fills no Flash file (-r p would), and nothing is written to the chip with -r",
        "this read fills no EEPROM file (-r e would), and nothing is written to the chip with -r",
        "this read fills no fuse file (-r f would), and nothing is written to the chip with -r"};
    for (int kind = KIND_FLASH; kind <= KIND_FUSES; ++kind) {
        if (!file_slot(kind)) continue;
        const OptionWord file = asked_or(asked.file[kind], file_slot(kind)->c_str());
        if (!filled[kind])
            return conflict(read, file,
                            (why[kind] + file_for_read(*file_slot(kind), filled)).c_str());
        if (from_option_file(asked.read) && from_command_line(asked.file[kind]))
            return conflict(read, file,
                            "a read from qorp.cfg would overwrite a file named on the command "
                            "line; give -r on the command line to read into it");
    }
    return 0;
}

// An erase run writes nothing, so with an image it would leave an empty chip where the image was
// asked for.
int check_erase() {
    const OptionWord erase = asked_or(asked.erase, "-e");
    for (int kind : {KIND_FLASH, KIND_EEPROM})
        if (file_slot(kind))
            return conflict(erase, asked_or(asked.file[kind], file_slot(kind)->c_str()),
                            "a write always erases first, so leave out -e");
    if (std::optional<OptionWord> fuses = fuse_value_word())
        return conflict(erase, *fuses,
                        "-e only erases; fuse values are written in a run without -e");
    return 0;
}

// Verifying writes no image, but the fuse write after it would still change the chip. A -v kept
// in qorp.cfg must not turn an image typed for a write into a comparison.
int check_verify() {
    const OptionWord verify = asked_or(asked.verify, "-v");
    if (std::optional<OptionWord> fuses = fuse_value_word())
        return conflict(verify, *fuses,
                        "-v only compares Flash and EEPROM; fuse values are written in a run "
                        "without -v");
    if (!from_option_file(asked.verify)) return 0;
    for (int kind : {KIND_FLASH, KIND_EEPROM})
        if (file_slot(kind) && from_command_line(asked.file[kind]))
            return conflict(verify, *asked.file[kind],
                            "a -v from qorp.cfg would only compare a file named on the command "
                            "line for a write; give -v on the command line to verify");
    return 0;
}

// The word that asked for a run of chips with their numbers and log lines, if any did.
std::optional<OptionWord> production_word() {
    for (const std::optional<OptionWord>* word : {&asked.batch, &asked.serial, &asked.serial_file,
                                                  &asked.serial_start, &asked.log, &asked.database})
        if (*word) return **word;
    if (settings.batch != 0) return OptionWord{"--batch", 0};
    if (settings.serial_place) return OptionWord{"--serial", 0};
    if (settings.serial_file) return OptionWord{"--serial-file", 0};
    if (settings.log_file) return OptionWord{"--log", 0};
    if (settings.database) return OptionWord{"--db", 0};
    return std::nullopt;
}

// Numbers, the log and the batch belong to writing chips; each asks for the others it needs.
int check_production() {
    const std::optional<OptionWord> word = production_word();
    if (!word) return 0;
    static const char writes_only[] =
        "a batch, serial numbers and the log are for writing chips; nothing is written with ";
    if (settings.read_action)
        return conflict(asked_or(asked.read, "-r"), *word,
                        (std::string(writes_only) + "-r").c_str());
    if (settings.erase_action)
        return conflict(asked_or(asked.erase, "-e"), *word,
                        (std::string(writes_only) + "-e").c_str());
    const OptionWord serial = asked_or(asked.serial, "--serial");
    const OptionWord counter = asked_or(asked.serial_file, "--serial-file");
    if (settings.serial_place && settings.verify_only)
        return conflict(asked_or(asked.verify, "-v"), serial,
                        "-v only compares, and a serial number is new to each chip");
    if (settings.serial_place && !settings.serial_file && !settings.database) {
        msg(MSG_ERROR,
            "error: %s: the numbers come from a counter file or a database; name one with "
            "--serial-file=FILE or --db=CONNINFO\n",
            quoted(serial).c_str());
        return 20;
    }
    if (!settings.serial_place && (settings.serial_file || asked.serial_start)) {
        msg(MSG_ERROR, "error: %s: no place is named for the number; give it with --serial=PLACE\n",
            quoted(settings.serial_file ? counter : *asked.serial_start).c_str());
        return 20;
    }
    if (settings.serial_place && settings.serial_place->memory == SERIAL_FLASH &&
        !settings.flash_file) {
        msg(MSG_ERROR,
            "error: %s: a serial number in Flash needs the Flash file it goes into, "
            "since a Flash write erases the chip\n",
            quoted(serial).c_str());
        return 20;
    }
    if (!settings.flash_file && !settings.eeprom_file && !settings.serial_place &&
        !fuse_values_given() && !settings.fuse_file) {
        msg(MSG_ERROR, "error: %s: nothing to write on a chip; name a file or fuse values\n",
            quoted(*word).c_str());
        return 20;
    }
    return 0;
}

} // namespace

int check_request() {
    // These never touch the chip, and whichever applies first runs alone.
    if (settings.info_action != InfoAction::NONE || settings.list_chips || settings.fuse_help)
        return 0;
    if (int rc = check_production(); rc != 0) return rc;
    if (settings.read_action) return check_read();
    if (settings.erase_action) return check_erase();
    if (settings.verify_only) return check_verify();
    return 0;
}
