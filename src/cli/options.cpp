#include "cli/options.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/settings.h"
#include "msg/msg.h"
#include "prog/mode.h"

namespace {

// Table order is help order, and the first match wins for both short and long forms.
constexpr OptionSpec OPTIONS_BEFORE_MODES[] = {
    {'V', "version", 0, opt_info, 2, "show version text", nullptr},
    {'L', "license", 0, opt_info, 4, "show license text", nullptr},
    {'h', "help", 0, opt_info, 1, "show help text", nullptr},
    {'n', "name", 1, opt_name, 0, "set chip name (`-n help' to list supported chips)", "name"},
    {'r', "read", 1, opt_read, 0, "read ID / Flash / EEPROM / Fuses", "i|p|e|f[f[f]]"},
    {'v', "verify", 0, opt_verify, 0, "verify Flash / EEPROM", nullptr},
    {'e', "erase", 0, opt_erase, 0, "erase Flash / EEPROM", nullptr},
    {'f', "fuse", 1, opt_fuse, 0, "write fuse bits NAME=0|1|*,...; `-f help' for help", "values"},
    {'l', nullptr, 0, opt_lock, 0, "lock device (write both lock bits)", nullptr},
    {0, "low", 1, opt_fuse_byte, 0, "write low fuse byte (0xHH, 8 binary digits, *)", "value"},
    {0, "high", 1, opt_fuse_byte, 1, "write high fuse byte (0xHH, 8 binary digits, *)", "value"},
    {0, "ext", 1, opt_fuse_byte, 2, "write extended fuse byte (0xHH, 8 binary digits, *)", "value"},
    {0, "lock", 1, opt_fuse_byte, 3, "write lock byte (0xHH, 8 binary digits, *)", "value"},
    {'c', "calib", 0, opt_calib, 0, "copy calibration value(s)", nullptr},
    {'C', "code", 1, opt_file, 0, "name of file for Flash", "file"},
    {'D', "data", 1, opt_file, 1, "name of file for EEPROM", "file"},
    {'F', nullptr, 1, opt_file, 2, "name of file for Fuses", "file"},
    {'q', "quick", 0, opt_quick, 0, "quick power-up", nullptr},
    {0, "slow", 1, opt_slow, 0, "hold every line change this long, 1 to 1000 us (long cable)",
     "us"},
    {0, "vcc", 1, opt_voltage, 1, "set Vcc, tenths of a volt: 45 = 4.5 V, max. 60", "voltage"},
    {0, "vpp", 1, opt_voltage, 2, "set Vpp, tenths of a volt: 120 = 12.0 V, max. 130", "voltage"},
    {'p', "port", 1, opt_port, 0, "set port: 1, 2, 3 or I/O address 0x100-0xFFF8", "port"},
};

constexpr OptionSpec OPTIONS_AFTER_MODES[] = {
    {'s', "block", 1, opt_block, 0, "set HEX record size for output, 1 to 255 bytes", "size"},
    {'i', nullptr, 0, opt_insert, 0, "enable `insert chip' query", nullptr},
    {0, "batch", OPTIONAL_PARAMETER, opt_batch, 0, "program chip after chip (count, or until q)",
     "count"},
    {0, "serial", 1, opt_serial, 0, "write a serial number: flash|eeprom:addr:size:le|be|ascii",
     "place"},
    {0, "serial-file", 1, opt_run_file, 0, "counter file that gives the serial numbers", "file"},
    {0, "serial-start", 1, opt_serial_number, 0, "first number of a new counter file or sequence",
     "n"},
    {0, "serial-step", 1, opt_serial_number, 1, "step of a new counter file or sequence", "n"},
    {0, "log", 1, opt_run_file, 1, "append one CSV line per chip to this file", "file"},
    {0, "db", SECRET_PARAMETER, opt_database, 0,
     "PostgreSQL database for chip records and serial numbers", "conninfo"},
    {'d', "debug", 0, opt_diag, 1, "enable debug output", nullptr},
    {'Q', "quiet", 0, opt_diag, 2, "disable debug and error output", nullptr},
    {'I', "ignore", 0, opt_diag, 3, "ignore non-fatal errors", nullptr},
};

constexpr bool has_option(const ModeRow& row) {
    return row.option_letter != 0 || row.option_name != nullptr;
}

constexpr size_t mode_options() {
    size_t n = 0;
    for (const ModeRow& row : MODE_TABLE)
        n += has_option(row);
    return n;
}

// The options that start detection in a mode come from the table of modes, in its order.
constexpr auto OPTION_TABLE = [] {
    std::array<OptionSpec,
               std::size(OPTIONS_BEFORE_MODES) + mode_options() + std::size(OPTIONS_AFTER_MODES)>
        table{};
    size_t i = 0;
    for (const OptionSpec& option : OPTIONS_BEFORE_MODES)
        table[i++] = option;
    for (const ModeRow& row : MODE_TABLE)
        if (has_option(row))
            table[i++] = {
                row.option_letter, row.option_name, 0, opt_mode, static_cast<int16_t>(row.mode),
                row.option_help,   nullptr};
    for (const OptionSpec& option : OPTIONS_AFTER_MODES)
        table[i++] = option;
    return table;
}();

} // namespace

const OptionSpec* const option_table = OPTION_TABLE.data();
const int OPTION_ENTRIES = static_cast<int>(OPTION_TABLE.size());

const char help_head[] = "usage: qorp [option]... [file]...\nOptions:\n";
const char help_tail[] =
    "\nSample invocation:\n   qorp -r p program.hex\n"
    "Without a board: QORP_SIM=mega8 qorp -r i (a virtual board and chip)\n"
    "The manual, with every option, QORP_SIM and the exit statuses: man qorp\n\n";

namespace {

// `text` is the word after "--"; an abbreviation matches nothing.
const OptionSpec* find_long(const char* text, const OptionSpec* table, int entries) {
    for (int i = 0; i < entries; ++i) {
        const char* name = table[i].long_name;
        if (name == nullptr) continue;
        size_t n = std::strlen(name);
        if (std::strncmp(text, name, n) == 0 && (text[n] == '=' || text[n] == '\0'))
            return &table[i];
    }
    return nullptr;
}

const OptionSpec* find_short(char letter, const OptionSpec* table, int entries) {
    for (int i = 0; i < entries; ++i)
        if (table[i].letter != 0 && table[i].letter == letter) return &table[i];
    return nullptr;
}

std::string origin(int line) {
    return line > 0 ? " in qorp.cfg line " + std::to_string(line) : "";
}

// A long option's value is not repeated: one that qorp does not know may be a connection string
// with its password, under a mistyped or a guessed name (--dbb=, --serial-db=).
int unrecognized(const char* word, int line, OptionReport report) {
    const std::string name(word, word[1] == '-' ? std::strcspn(word, "=") : std::strlen(word));
    report("error: unrecognized option `%s'%s (qorp -h lists the options)", name.c_str(),
           origin(line).c_str());
    return 1;
}

// Runs a handler on the word as written; a refusal is an error that names the word and what the
// handler would have accepted. Gives the number of errors (0 or 1).
int handle(OptionHandler handler, const char* parameter, int16_t extra, std::string written,
           int line, OptionReport report) {
    option_word = OptionWord{std::move(written), line};
    option_refusal.clear();
    if (handler(parameter, extra) == 0) return 0;
    report("error: %s: %s", quoted(option_word).c_str(),
           option_refusal.empty() ? "not accepted" : option_refusal.c_str());
    return 1;
}

// A word that is no file name at all has had its message from the handler; a second file of a
// kind has a reason, which is reported here like a refused option.
int file_word(const char* word, int line, OptionReport report) {
    option_word = OptionWord{word, line};
    option_refusal.clear();
    if (handle_file_word(word) == 0) return 0;
    if (!option_refusal.empty())
        report("error: %s: %s", quoted(option_word).c_str(), option_refusal.c_str());
    return 1;
}

// Gives the number of errors (0 or 1); advances `index` past a value typed as the next word,
// which is taken as meant for the option rather than as a file name of its own.
int parse_long(int count, char** words, const int* lines, int* index, const OptionSpec* table,
               int entries, OptionReport report) {
    char* word = words[*index];
    const int line = lines ? lines[*index] : 0;
    const OptionSpec* opt = find_long(word + 2, table, entries);
    if (opt == nullptr) return unrecognized(word, line, report);
    const bool secret = opt->takes_parameter == SECRET_PARAMETER;
    const std::string written = secret ? std::string("--") + opt->long_name : word;
    const char* parameter = nullptr;
    if (opt->takes_parameter) {
        char* equals = word + 2 + std::strlen(opt->long_name);
        if (*equals != '=' && opt->takes_parameter == OPTIONAL_PARAMETER)
            return handle(opt->handler, nullptr, opt->extra, written, line, report);
        if (*equals != '=') {
            const char* next = *index + 1 < count ? words[*index + 1] : nullptr;
            if (next != nullptr && next[0] != '-') {
                ++*index;
                if (secret)
                    report("error: option `--%s'%s takes its value after `=' (`--%s=<%s>')",
                           opt->long_name, origin(line).c_str(), opt->long_name,
                           opt->parameter_description);
                else
                    report("error: option `--%s'%s takes its value after `=': did you mean "
                           "`--%s=%s'?",
                           opt->long_name, origin(line).c_str(), opt->long_name, next);
            } else {
                report("error: option `--%s' needs an argument", opt->long_name);
            }
            return 1;
        }
        *equals = '\0'; // from here on the word names only the option
        parameter = equals + 1;
    }
    return handle(opt->handler, parameter, opt->extra, written, line, report);
}

// `-dd`, `-qq` and the blanks a line of qorp.cfg may end in mean nothing else.
bool repeats_letter(const char* word) {
    for (const char* c = word + 2; *c != '\0'; ++c)
        if (*c != word[1] && *c != ' ' && *c != '\t') return false;
    return true;
}

// Gives the number of errors (0 or 1); advances `index` past a parameter taken from the next word.
int parse_short(int count, char** words, const int* lines, int* index, const OptionSpec* table,
                int entries, OptionReport report) {
    const char* word = words[*index];
    const int line = lines ? lines[*index] : 0;
    // A long option typed with one dash would otherwise run as its first letter: `-low=0xE4`
    // as `-l`, which locks the chip.
    if (const OptionSpec* meant = word[2] != '\0' ? find_long(word + 1, table, entries) : nullptr) {
        if (meant->takes_parameter == SECRET_PARAMETER)
            report("error: `-%s'%s: a long option begins with `--': did you mean `--%s=<%s>'?",
                   meant->long_name, origin(line).c_str(), meant->long_name,
                   meant->parameter_description);
        else
            report("error: `%s'%s: a long option begins with `--': did you mean `-%s'?", word,
                   origin(line).c_str(), word);
        return 1;
    }
    const OptionSpec* opt = find_short(word[1], table, entries);
    if (opt == nullptr) return unrecognized(word, line, report);
    const char* parameter = nullptr;
    std::string written = word;
    if (opt->takes_parameter) {
        if (word[2] != '\0') {
            parameter = word + 2;
        } else if (*index + 1 < count && words[*index + 1] != nullptr &&
                   words[*index + 1][0] != '-') {
            ++*index;
            parameter = words[*index];
            written += std::string(" ") + parameter;
        } else {
            report("error: option `-%c' needs an argument", opt->letter);
            return 1;
        }
    } else if (word[2] != '\0') {
        if (!repeats_letter(word)) {
            report("error: option `-%c'%s takes no value: `%s' has text after its letter",
                   opt->letter, origin(line).c_str(), word);
            return 1;
        }
        // Nothing is lost: the option is applied once.
        report("warning: option `-%c' doesn't need an argument", opt->letter);
    }
    return handle(opt->handler, parameter, opt->extra, written, line, report);
}

} // namespace

int parse_options(int count, char** words, const OptionSpec* table, int entries,
                  OptionReport report, const int* lines) {
    int errors = 0;
    for (int i = 1; i < count && words[i] != nullptr; ++i) {
        char* word = words[i];
        const int line = lines ? lines[i] : 0;
        if (word[0] != '-' || std::strcmp(word, "-") == 0) {
            errors += file_word(word, line, report);
        } else if (std::strcmp(word, "--") == 0) {
            for (++i; i < count && words[i] != nullptr; ++i)
                errors += file_word(words[i], lines ? lines[i] : 0, report);
            return errors;
        } else if (word[1] == '-') {
            errors += parse_long(count, words, lines, &i, table, entries, report);
        } else {
            errors += parse_short(count, words, lines, &i, table, entries, report);
        }
    }
    return errors;
}

// At the verbosity, as every message: -Q means not even errors.
void option_report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted_text(format, args);
    va_end(args);
    msg(MSG_ERROR, "%s\n", text.c_str());
}

namespace {

std::string short_form(const OptionSpec& opt, const char* parameter) {
    if (opt.letter == 0) return "";
    std::string form = std::string("-") + opt.letter;
    if (opt.takes_parameter) form += std::string(" <") + parameter + ">";
    return form;
}

std::string long_form(const OptionSpec& opt, const char* parameter) {
    if (opt.long_name == nullptr) return "";
    std::string form = std::string("--") + opt.long_name;
    if (opt.takes_parameter == OPTIONAL_PARAMETER)
        form += std::string("[=<") + parameter + ">]";
    else if (opt.takes_parameter)
        form += std::string("=<") + parameter + ">";
    return form;
}

} // namespace

void print_help(const char* head, const char* tail, const OptionSpec* table, int entries) {
    std::fputs(head, stdout);
    for (int i = 0; i < entries; ++i) {
        const OptionSpec& opt = table[i];
        const char* parameter = opt.parameter_description ? opt.parameter_description : "param";
        std::string short_text = short_form(opt, parameter);
        std::string long_text = long_form(opt, parameter);
        bool both = !short_text.empty() && !long_text.empty();
        std::string combined = both ? short_text + ", " + long_text : short_text + long_text;
        if (both && combined.size() > 22) {
            std::printf("    %-22s  %s\n", long_text.c_str(), opt.description);
            std::printf("     %s\n", short_text.c_str());
        } else {
            std::printf("    %-22s  %s\n", combined.c_str(), opt.description);
        }
    }
    std::fputs(tail, stdout);
}
