// The process-wide record of what the user asked for and the option handlers that fill it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fuses/fuse_values.h"
#include "image/buffers.h"
#include "image/serial.h"
#include "msg/msg.h"
#include "prog/mode.h"

// The text a run shows instead of any work; the option table gives each its number.
enum class InfoAction : int16_t { NONE = 0, HELP = 1, VERSION = 2, LICENSE = 4 };

// The verbosity belongs to the messages; the record only shows it there, so that a dump of the
// request and `settings.verbosity = ...' still read and set the one value msg prints at.
struct VerbosityView {
    operator int16_t() const { return static_cast<int16_t>(msg_verbosity()); }
    VerbosityView& operator=(int level) {
        set_msg_verbosity(level);
        return *this;
    }
};

// What the user asked, as the options said it. The entry hands each layer its part as plain
// values (hand_down_request), the fuse values the options gave too: a job folds its fuse files
// and texts into the fuses layer's copy of them, so every job starts from the same.
struct Settings {
    InfoAction info_action = InfoAction::NONE;
    bool list_chips = false;
    bool fuse_help = false;
    bool read_action = false;
    bool read_id = false;
    bool read_flash = false;
    bool read_eeprom = false;
    bool read_fuses = false;
    int16_t detail_level = 0;
    bool erase_action = false;
    bool verify_only = false;
    bool calib_copy = false;
    bool ignore_errors = false;
    bool insert_query = false;
    bool quick_power = false;
    // Microseconds added after every register write of the board, in every mode (--slow).
    uint16_t slow_us = 0;
    // Bit k: a byte word for byte k (--low and its kin, -l) came after the -f text, so the text's
    // items for that byte give way to it, as any later word does.
    uint16_t fuse_text_overridden = 0;
    FuseRecord fuses; // from --low and its kin, and -l
    std::optional<std::string> flash_file;
    FileMode flash_file_mode = FileMode::NONE;
    std::optional<std::string> eeprom_file;
    FileMode eeprom_file_mode = FileMode::NONE;
    std::optional<std::string> fuse_file;
    std::optional<std::string> fuse_text;
    std::optional<std::string> device_name;
    ProgMode first_mode = PAR;
    ProgMode mode = PAR;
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
    // A libpq connection string ("" for libpq's environment alone): the chip records go to its
    // database, and the serial numbers too unless a counter file is named. Never printed.
    std::optional<std::string> database;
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
    std::optional<OptionWord> batch, serial, serial_file, serial_start, log, database;
};
extern AskedWords asked;

// "`-e'", or "`-e' in qorp.cfg line 3".
std::string quoted(const OptionWord& word);

// Back to the start values (the verbosity and the fuse value record too), texts released, the
// words above forgotten, and what the entry handed down from them cleared (tests).
void reset_settings();
// Hands each layer below its part of the request as plain values (the board its port and
// voltages, the chip connection its chip, mode and detection options, the images their files,
// the operations what to do, the fuses layer the fuse values); no layer below reads the record
// itself. Each job starts with it.
void hand_down_request();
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
int opt_database(const char* parameter, int16_t extra);
int handle_file_word(const char* word);

// The one check of the whole request before any action: actions that exclude each other. 0, or
// 20 after its one error line.
int check_request();
