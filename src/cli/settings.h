// The process-wide record of what the user asked for and the option handlers that fill it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image/serial.h"
#include "msg/msg.h"

enum ProgMode : int16_t { PAR = 0, HVS = 1, HVS15 = 2, HVS15_OLD = 3, ISP = 4 };

// The mode says how a file is saved and whether a load may take it as binary; a load reads
// ELF, HEX and S-records by their content whatever the mode. FILE_ELF files are read, never
// written.
enum FileMode : int16_t {
    FILE_NONE = 0,
    FILE_HEX = 1,
    FILE_BINARY = 2,
    FILE_ELF = 3,
    FILE_SREC = 4,
};

enum InfoAction : int16_t { INFO_HELP = 1, INFO_VERSION = 2, INFO_LICENSE = 4 };

// The verbosity belongs to the messages; the record only shows it there, so that a dump of the
// request and `settings.verbosity = ...' still read and set the one value msg prints at.
struct VerbosityView {
    operator int16_t() const { return static_cast<int16_t>(msg_verbosity()); }
    VerbosityView& operator=(int level) {
        set_msg_verbosity(level);
        return *this;
    }
};

struct Settings {
    int16_t info_action = 0;
    int16_t list_chips = 0;
    int16_t fuse_help = 0;
    int16_t read_action = 0;
    int16_t read_id = 0;
    int16_t read_flash = 0;
    int16_t read_eeprom = 0;
    int16_t read_fuses = 0;
    int16_t detail_level = 0;
    int16_t erase_action = 0;
    int16_t verify_only = 0;
    int16_t calib_copy = 0;
    int16_t ignore_errors = 0;
    int16_t insert_query = 0;
    int16_t quick_power = 0;
    // Microseconds added after every register write of the board, in every mode (--slow).
    uint16_t slow_us = 0;
    // The fuse value record: bit k of the masks and index k of the arrays is fuse byte k
    // (0 low, 1 high, 2 extended, 3 lock).
    uint8_t fuse_and[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t fuse_or[4] = {0x00, 0x00, 0x00, 0x00};
    uint16_t fuse_write_mask = 0;
    uint16_t fuse_default_mask = 0;
    // Bit k: a byte word for byte k (--low and its kin, -l) came after the -f text, so the text's
    // items for that byte give way to it, as any later word does.
    uint16_t fuse_text_overridden = 0;
    std::optional<std::string> flash_file;
    int16_t flash_file_mode = FILE_NONE;
    std::optional<std::string> eeprom_file;
    int16_t eeprom_file_mode = FILE_NONE;
    std::optional<std::string> fuse_file;
    std::optional<std::string> fuse_text;
    std::optional<std::string> device_name;
    // May hold ISP + 1 after a failed detection, a value on which every mode operation does
    // nothing.
    int16_t first_mode = PAR;
    int16_t mode = PAR;
    // 1 to 3, or an I/O address up to 0xFFF8: PCI and PCIe cards sit far above 0x7FFF.
    uint16_t port = 1;
    int16_t vcc = 45; // tenths of a volt
    int16_t vpp = 120;
    int16_t hex_block_size = 16;
    // Chip after chip: 0 one chip, -1 until the user stops, n > 0 that many chips.
    int32_t batch = 0;
    std::optional<SerialPlace> serial_place;
    std::optional<std::string> serial_file;
    uint64_t serial_start = 1; // for a counter file that does not exist yet
    uint64_t serial_step = 1;
    std::optional<std::string> log_file;
    VerbosityView verbosity;
};

extern Settings settings;

// A word as the user wrote it (`-r P', `--low=0x1FF', `prog.hex') and where: line 0 is the
// command line, n > 0 is line n of qorp.cfg.
struct OptionWord {
    std::string text;
    int line = 0;
};

// The word the parser hands to a handler, set before each call, and the reason a handler gives
// when it refuses: what it would have accepted. The parser puts both into its error line.
extern OptionWord option_word;
extern std::string option_refusal;

// The words that asked for what the request check weighs against each other.
struct AskedWords {
    std::optional<OptionWord> info, read, erase, verify;
    std::optional<OptionWord> fuse_values; // --low and its kin, -l, a -f text
    std::optional<OptionWord> file[3];     // Flash, EEPROM, Fuses
    std::optional<OptionWord> first_mode;  // -8, -5 or -0
    std::string chip_name;                 // the value of -n as typed, for messages
    std::optional<OptionWord> batch, serial, serial_file, serial_start, log;
};
extern AskedWords asked;

// "`-e'", or "`-e' in qorp.cfg line 3".
std::string quoted(const OptionWord& word);

// Back to the start values (the verbosity too), texts released, the words above forgotten
// (tests).
void reset_settings();
// Releases the five option texts and sets them to none; safe to call twice.
void release_setting_texts();

void show_debug_info();

// Option handlers: 0 accepts, non-zero refuses (and then nothing was changed).
int opt_info(const char* parameter, int16_t extra);
int opt_name(const char* parameter, int16_t extra);
int opt_read(const char* parameter, int16_t extra);
int opt_verify(const char* parameter, int16_t extra);
int opt_erase(const char* parameter, int16_t extra);
int opt_fuse(const char* parameter, int16_t extra);
int opt_lock(const char* parameter, int16_t extra);
int opt_fuse_byte(const char* parameter, int16_t extra);
int opt_calib(const char* parameter, int16_t extra);
int opt_file(const char* parameter, int16_t extra);
int opt_quick(const char* parameter, int16_t extra);
int opt_voltage(const char* parameter, int16_t extra);
int opt_port(const char* parameter, int16_t extra);
int opt_mode(const char* parameter, int16_t extra);
int opt_block(const char* parameter, int16_t extra);
int opt_slow(const char* parameter, int16_t extra);
int opt_insert(const char* parameter, int16_t extra);
int opt_diag(const char* parameter, int16_t extra);
int opt_batch(const char* parameter, int16_t extra);
int opt_serial(const char* parameter, int16_t extra);
int opt_run_file(const char* parameter, int16_t extra);
int opt_serial_number(const char* parameter, int16_t extra);
int handle_file_word(const char* word);

// The one check of the whole request before any action: actions that exclude each other. 0, or
// 20 after its one error line.
int check_request();
