#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/settings.h"
#include "fuses/fuse_values.h"
#include "prog/mode.h"

namespace {

// What the bad-filename error says after the word: the endings a word may have.
const std::string BAD_NAME_END =
    ": a Flash file ends in .elf, .hex, .srec, .s19, .s28, .s37, .mot, .ihx, .ihex or .bin, an "
    "EEPROM file in .eep, a fuse file in .fus; name any other file with -C, -D or -F\n";

std::vector<std::string> reports;

void collect_report(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    reports.push_back(text);
}

struct Parsed {
    int errors;
    std::string err; // what went through msg
};

// One more list on top of what the settings hold; `lines` given: the words of qorp.cfg.
Parsed parse_more(std::vector<std::string> args, std::vector<int> lines = {}) {
    reports.clear();
    args.insert(args.begin(), "qorp");
    if (!lines.empty()) lines.insert(lines.begin(), 0);
    std::vector<char*> words;
    for (auto& a : args)
        words.push_back(a.data());
    words.push_back(nullptr);
    testing::internal::CaptureStderr();
    int errors =
        parse_options(static_cast<int>(args.size()), words.data(), option_table, OPTION_ENTRIES,
                      collect_report, lines.empty() ? nullptr : lines.data());
    return {errors, testing::internal::GetCapturedStderr()};
}

Parsed parse(std::vector<std::string> args) {
    reset_settings();
    return parse_more(std::move(args));
}

// Every field, the fuse values the options fill among them, so that "a refused option changed
// nothing" can be checked whole.
std::string dump(const Settings& s) {
    const FuseRecord& f = s.fuses;
    auto text = [](const std::optional<std::string>& t) { return t ? "`" + *t + "'" : "none"; };
    char head[400];
    std::snprintf(
        head, sizeof head,
        "info %d list %d fhelp %d read %d %d %d %d %d detail %d erase %d verify %d calib %d "
        "ignore %d insert %d quick %d and %02X%02X%02X%02X or %02X%02X%02X%02X wm %X dm %X to %X "
        "fm %d em %d mode %d %d port %d vcc %d vpp %d block %d verb %d ",
        static_cast<int>(s.info_action), s.list_chips, s.fuse_help, s.read_action, s.read_id,
        s.read_flash, s.read_eeprom, s.read_fuses, s.detail_level, s.erase_action, s.verify_only,
        s.calib_copy, s.ignore_errors, s.insert_query, s.quick_power, f.fuse_and[0], f.fuse_and[1],
        f.fuse_and[2], f.fuse_and[3], f.fuse_or[0], f.fuse_or[1], f.fuse_or[2], f.fuse_or[3],
        f.fuse_write_mask, f.fuse_default_mask, s.fuse_text_overridden,
        static_cast<int>(s.flash_file_mode), static_cast<int>(s.eeprom_file_mode),
        static_cast<int>(s.first_mode), static_cast<int>(s.mode), s.port, s.vcc, s.vpp,
        s.hex_block_size, static_cast<int16_t>(s.verbosity));
    return head + text(s.flash_file) + " " + text(s.eeprom_file) + " " + text(s.fuse_file) + " " +
           text(s.fuse_text) + " " + text(s.device_name);
}

std::string defaults() {
    reset_settings();
    return dump(settings);
}

std::string unrecognized(const std::string& word) {
    return "error: unrecognized option `" + word + "' (qorp -h lists the options)";
}

const std::string read_forms = "read what? i, p, e, f, ff or fff";

} // namespace

struct ParserCase {
    std::vector<std::string> args;
    int errors;
    std::vector<std::string> reports;
    std::string err;
    std::function<void()> check;
};

TEST(ParseOptions, WordsParametersAndReports) {
    const ParserCase cases[] = {
        {{"-p3"}, 0, {}, "", [] { EXPECT_EQ(settings.port, 3); }},
        {{"-p", "3"},
         0,
         {},
         "",
         [] {
             EXPECT_EQ(settings.port, 3);
             EXPECT_FALSE(settings.flash_file);
         }},
        {{"-p", "-d"},
         1,
         {"error: option `-p' needs an argument"},
         "",
         [] {
             EXPECT_EQ(settings.port, 1);
             EXPECT_EQ(settings.verbosity, 1);
         }},
        {{"-d", "-p"}, 1, {"error: option `-p' needs an argument"}, "", [] {}},
        {{"--port=3"}, 0, {}, "", [] { EXPECT_EQ(settings.port, 3); }},
        // The value typed as a word of its own is the option's, not a file name.
        {{"--port", "3"},
         1,
         {"error: option `--port' takes its value after `=': did you mean `--port=3'?"},
         "",
         [] {
             EXPECT_EQ(settings.port, 1);
             EXPECT_FALSE(settings.flash_file);
         }},
        {{"--help"}, 0, {}, "", [] { EXPECT_EQ(settings.info_action, InfoAction::HELP); }},
        {{"--help=x"}, 0, {}, "", [] { EXPECT_EQ(settings.info_action, InfoAction::HELP); }},
        {{"--helpx", "--hel", "--"},
         2,
         {unrecognized("--helpx"), unrecognized("--hel")},
         "",
         [] { EXPECT_EQ(settings.info_action, InfoAction::NONE); }},
        {{"--name="}, 0, {}, "", [] { EXPECT_EQ(settings.device_name, ""); }},
        // Only a letter said again is taken, once; any other text after a letter that takes no
        // value was meant as something else.
        {{"-dd", "-qqq"},
         0,
         {"warning: option `-d' doesn't need an argument",
          "warning: option `-q' doesn't need an argument"},
         "",
         [] {
             EXPECT_EQ(settings.verbosity, 1);
             EXPECT_EQ(settings.quick_power, 1);
         }},
        {{"-d5", "-dq"},
         2,
         {"error: option `-d' takes no value: `-d5' has text after its letter",
          "error: option `-d' takes no value: `-dq' has text after its letter"},
         "",
         [] { EXPECT_EQ(dump(settings), defaults()); }},
        // A long option typed with one dash, whatever its first letter is as a short option.
        {{"-low=0xE4", "-lock=0xFF", "-high=0xD9", "-code=fw.hex", "-name=mega8", "-batch"},
         6,
         {"error: `-low=0xE4': a long option begins with `--': did you mean `--low=0xE4'?",
          "error: `-lock=0xFF': a long option begins with `--': did you mean `--lock=0xFF'?",
          "error: `-high=0xD9': a long option begins with `--': did you mean `--high=0xD9'?",
          "error: `-code=fw.hex': a long option begins with `--': did you mean `--code=fw.hex'?",
          "error: `-name=mega8': a long option begins with `--': did you mean `--name=mega8'?",
          "error: `-batch': a long option begins with `--': did you mean `--batch'?"},
         "",
         [] { EXPECT_EQ(dump(settings), defaults()); }},
        // A connection string left unquoted: the shell made words of its own of the rest.
        {{"--db=host=db1", "password=S3cr", "port=5433", "prog=x"},
         3,
         {},
         "error: `password=...' is a word of a connection string, not a file: quote the whole "
         "value of --db (--db='host=db1 dbname=factory'), and keep the password in libpq's "
         "password file (~/.pgpass)\n"
         "error: `port=...' is a word of a connection string, not a file: quote the whole value "
         "of --db (--db='host=db1 dbname=factory'), and keep the password in libpq's password "
         "file (~/.pgpass)\n"
         "error: bad filename: `prog=x'" +
             BAD_NAME_END,
         [] {}},
        {{"-x", "-d"}, 1, {unrecognized("-x")}, "", [] { EXPECT_EQ(settings.verbosity, 1); }},
        {{"--verfy", "fw.hex"}, 1, {unrecognized("--verfy")}, "", [] {}},
        // The value of a name qorp does not know, or of --db typed with one dash, may hold a
        // password: it is not repeated.
        {{"--dbb=host=db1 password=S3cr", "--serial-db=postgresql://u:S3cr@db1/f", "--low2=0xE4",
          "-db=password=S3cr"},
         4,
         {unrecognized("--dbb"), unrecognized("--serial-db"), unrecognized("--low2"),
          "error: `-db': a long option begins with `--': did you mean `--db=<conninfo>'?"},
         "",
         [] { EXPECT_EQ(dump(settings), defaults()); }},
        // A refused value is named as the user wrote it, with what would have been accepted.
        {{"-r", "x", "-rx", "--read=x"},
         3,
         {"error: `-r x': " + read_forms, "error: `-rx': " + read_forms,
          "error: `--read=x': " + read_forms},
         "",
         [] { EXPECT_EQ(settings.read_action, 0); }},
        {{"--", "-d", "a.hex"},
         1,
         {},
         "error: bad filename: `-d'" + BAD_NAME_END,
         [] {
             EXPECT_EQ(settings.verbosity, 0);
             EXPECT_EQ(settings.flash_file, "a.hex");
         }},
        {{"-"}, 1, {}, "error: bad filename: `-'" + BAD_NAME_END, [] {}},
        {{"-n-x"}, 0, {}, "", [] { EXPECT_EQ(settings.device_name, "-x"); }},
        {{"-n", "-x"},
         2,
         {"error: option `-n' needs an argument", unrecognized("-x")},
         "",
         [] { EXPECT_FALSE(settings.device_name); }},
        {{"-n", ""}, 0, {}, "", [] { EXPECT_EQ(settings.device_name, ""); }},
        {{"-v", "-V"},
         0,
         {},
         "",
         [] {
             EXPECT_EQ(settings.verify_only, 1);
             EXPECT_EQ(settings.info_action, InfoAction::VERSION);
         }},
        {{"--low"}, 1, {"error: option `--low' needs an argument"}, "", [] {}},
        {{"--calib=1"}, 0, {}, "", [] { EXPECT_EQ(settings.calib_copy, 1); }},
        {{"prog.txt", "x.hex", "-dd", "y.eep"},
         1,
         {"warning: option `-d' doesn't need an argument"},
         "error: bad filename: `prog.txt'" + BAD_NAME_END,
         [] {
             EXPECT_EQ(settings.flash_file, "x.hex");
             EXPECT_EQ(settings.eeprom_file, "y.eep");
             EXPECT_EQ(settings.verbosity, 1);
         }},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.errors, c.errors);
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(p.err, c.err);
        c.check();
    }
}

TEST(ParseOptions, LongOptionWordIsCutAtItsEquals) {
    reset_settings();
    reports.clear();
    char program[] = "qorp", option[] = "--read=q";
    char* words[] = {program, option, nullptr};
    EXPECT_EQ(parse_options(2, words, option_table, OPTION_ENTRIES, collect_report), 1);
    EXPECT_STREQ(option, "--read");
    EXPECT_EQ(reports, std::vector<std::string>{"error: `--read=q': " + read_forms});
}

struct HandlerCase {
    std::vector<std::string> args;
    std::function<void()> check; // empty: every option is refused and nothing changes
    std::string err = "";
};

TEST(OptionHandlers, AcceptedValues) {
    const HandlerCase cases[] = {
        {{"-n", "ATtiny12"}, [] { EXPECT_EQ(settings.device_name, "tiny12"); }},
        {{"-n", "attiny12"}, [] { EXPECT_EQ(settings.device_name, "tiny12"); }},
        {{"-n", "aTmega8", "-n", "tiny12"}, [] { EXPECT_EQ(settings.device_name, "tiny12"); }},
        {{"-n", "help"},
         [] {
             EXPECT_EQ(settings.list_chips, 1);
             EXPECT_FALSE(settings.device_name);
         }},
        {{"-n", "HELP"},
         [] {
             EXPECT_EQ(settings.list_chips, 0);
             EXPECT_EQ(settings.device_name, "HELP");
         }},
        {{"-n", "at"}, [] { EXPECT_EQ(settings.device_name, ""); }},
        {{"-r", "fff", "-r", "f"},
         [] {
             EXPECT_EQ(settings.read_fuses, 1);
             EXPECT_EQ(settings.detail_level, 2);
             EXPECT_EQ(settings.read_action, 1);
         }},
        {{"-r", "ff", "-f", "heeelp"},
         [] {
             EXPECT_EQ(settings.detail_level, 2);
             EXPECT_EQ(settings.fuse_help, 1);
         }},
        {{"-r", "fff", "-f", "help"}, [] { EXPECT_EQ(settings.detail_level, 0); }},
        {{"-f", "heelp"}, [] { EXPECT_EQ(settings.detail_level, 1); }},
        {{"-r", "p", "-r", "e", "-r", "i"},
         [] {
             EXPECT_EQ(settings.read_flash + settings.read_eeprom + settings.read_id, 3);
             EXPECT_EQ(settings.read_fuses, 0);
         }},
        {{"-f", "a=1", "-f", "b=0"},
         [] {
             EXPECT_EQ(settings.fuse_text, "b=0");
             EXPECT_EQ(settings.fuse_help, 0);
         }},
        {{"--low=11100001", "--high=0xD9", "--ext=0xcc", "--lock=11001100"},
         [] {
             const uint8_t expected[4] = {0xE1, 0xD9, 0xCC, 0xCC};
             for (int k = 0; k < 4; ++k) {
                 EXPECT_EQ(settings.fuses.fuse_and[k], expected[k]);
                 EXPECT_EQ(settings.fuses.fuse_or[k], expected[k]);
             }
             EXPECT_EQ(settings.fuses.fuse_write_mask, 0xF);
             EXPECT_EQ(settings.fuses.fuse_default_mask, 0);
         }},
        {{"--low=0xE1", "--low=0xE2"}, [] { EXPECT_EQ(settings.fuses.fuse_and[0], 0xE2); }},
        {{"--high=0XD9", "--ext=0xf", "--lock= 11111100 "},
         [] {
             EXPECT_EQ(settings.fuses.fuse_and[1], 0xD9);
             EXPECT_EQ(settings.fuses.fuse_or[2], 0x0F);
             EXPECT_EQ(settings.fuses.fuse_or[3], 0xFC);
             EXPECT_EQ(settings.fuses.fuse_write_mask, 0xE);
         }},
        {{"--low=*"},
         [] {
             EXPECT_EQ(settings.fuses.fuse_write_mask, 0x1);
             EXPECT_EQ(settings.fuses.fuse_default_mask, 0x1);
             EXPECT_EQ(settings.fuses.fuse_and[0], 0xFF);
         }},
        {{"--lock=0xFC", "-l"},
         [] {
             EXPECT_EQ(settings.fuses.fuse_write_mask, 0x8);
             EXPECT_EQ(settings.fuses.fuse_default_mask, 0x8);
         }},
        // The later word for a byte wins, and the factory lock byte is unlocked.
        {{"-l", "--lock=0xFC"},
         [] {
             EXPECT_EQ(settings.fuses.fuse_default_mask, 0);
             EXPECT_EQ(settings.fuses.fuse_or[3], 0xFC);
         }},
        {{"--low=*", "--low=0x2A"},
         [] {
             EXPECT_EQ(settings.fuses.fuse_default_mask, 0);
             EXPECT_EQ(settings.fuses.fuse_and[0], 0x2A);
             EXPECT_EQ(settings.fuses.fuse_or[0], 0x2A);
         }},
        {{"--low=0x2A", "--low=*"}, [] { EXPECT_EQ(settings.fuses.fuse_default_mask, 0x1); }},
        // The -f text is applied last; byte words after it are marked to win over its items.
        {{"-f", "CKSEL0=*", "--low=0x2A", "-l"},
         [] { EXPECT_EQ(settings.fuse_text_overridden, 0x9); }},
        {{"--low=0x2A", "-f", "CKSEL0=*"}, [] { EXPECT_EQ(settings.fuse_text_overridden, 0); }},
        {{"-f", "CKSEL0=*", "--low=0x2A", "-f", "SUT0=0"},
         [] { EXPECT_EQ(settings.fuse_text_overridden, 0); }},
        {{"-l", "--lock=*"},
         [] {
             EXPECT_EQ(settings.fuses.fuse_write_mask, 0x8);
             EXPECT_EQ(settings.fuses.fuse_default_mask, 0);
             EXPECT_EQ(settings.fuses.fuse_and[3], 0xFF);
             EXPECT_EQ(settings.fuses.fuse_or[3], 0xFF);
         }},
        {{"-C", "prog.HEX"},
         [] {
             EXPECT_EQ(settings.flash_file, "prog.HEX");
             EXPECT_EQ(settings.flash_file_mode, FileMode::HEX);
         }},
        {{"-C", "prog.bin"}, [] { EXPECT_EQ(settings.flash_file_mode, FileMode::BINARY); }},
        {{"-C", ".hex"}, [] { EXPECT_EQ(settings.flash_file_mode, FileMode::BINARY); }},
        {{"-C", "data.eep"}, [] { EXPECT_EQ(settings.flash_file_mode, FileMode::BINARY); }},
        {{"-D", "data.eep"}, [] { EXPECT_EQ(settings.eeprom_file_mode, FileMode::HEX); }},
        {{"-D", "data.Hex"}, [] { EXPECT_EQ(settings.eeprom_file_mode, FileMode::HEX); }},
        {{"-D", "data.bin"}, [] { EXPECT_EQ(settings.eeprom_file_mode, FileMode::BINARY); }},
        {{"-C", "fw.ELF", "-D", "fw.elf"},
         [] {
             EXPECT_EQ(settings.flash_file_mode, FileMode::ELF);
             EXPECT_EQ(settings.eeprom_file_mode, FileMode::ELF);
         }},
        {{"-C", "fw.s19", "-D", "data.srec"},
         [] {
             EXPECT_EQ(settings.flash_file_mode, FileMode::SREC);
             EXPECT_EQ(settings.eeprom_file_mode, FileMode::SREC);
         }},
        // Every ending a plain word may have names the Flash file; .bin alone makes it binary.
        {{"blink.elf"}, [] { EXPECT_EQ(settings.flash_file_mode, FileMode::ELF); }},
        {{"blink.SREC"}, [] { EXPECT_EQ(settings.flash_file_mode, FileMode::SREC); }},
        {{"a.s19"}, [] { EXPECT_EQ(settings.flash_file_mode, FileMode::SREC); }},
        {{"a.s28"}, [] { EXPECT_EQ(settings.flash_file_mode, FileMode::SREC); }},
        {{"a.s37"}, [] { EXPECT_EQ(settings.flash_file_mode, FileMode::SREC); }},
        {{"a.mot"}, [] { EXPECT_EQ(settings.flash_file_mode, FileMode::SREC); }},
        {{"a.ihx"}, [] { EXPECT_EQ(settings.flash_file_mode, FileMode::HEX); }},
        {{"a.ihex"}, [] { EXPECT_EQ(settings.flash_file, "a.ihex"); }},
        {{"a.bin"}, [] { EXPECT_EQ(settings.flash_file_mode, FileMode::BINARY); }},
        {{"-F", "a.bin"},
         [] {
             EXPECT_EQ(settings.fuse_file, "a.bin");
             EXPECT_EQ(settings.flash_file_mode, FileMode::NONE);
         }},
        // A long path must not lose its extension to a cut.
        {{"-C", std::string(300, 'd') + "/p.hex", std::string(300, 'e') + ".EEP"},
         [] {
             EXPECT_EQ(settings.flash_file_mode, FileMode::HEX);
             EXPECT_EQ(settings.eeprom_file_mode, FileMode::HEX);
         }},
        {{"prog.HEX", "b.fus"},
         [] {
             EXPECT_EQ(settings.flash_file, "prog.HEX");
             EXPECT_EQ(settings.flash_file_mode, FileMode::HEX);
             EXPECT_EQ(settings.fuse_file, "b.fus");
         }},
        {{"-C", "a.hex", "-D", "a.bin", "-F", "a.fus"},
         [] {
             EXPECT_EQ(settings.flash_file, "a.hex");
             EXPECT_EQ(settings.eeprom_file, "a.bin");
             EXPECT_EQ(settings.eeprom_file_mode, FileMode::BINARY);
             EXPECT_EQ(settings.fuse_file, "a.fus");
         }},
        // The chips' absolute maximum ratings are accepted, and the programming range quietly.
        {{"--vcc=60", "--vpp=130"},
         [] {
             EXPECT_EQ(settings.vcc, 60);
             EXPECT_EQ(settings.vpp, 130);
         }},
        {{"--vcc=45", "--vpp= 115 "},
         [] {
             EXPECT_EQ(settings.vcc, 45);
             EXPECT_EQ(settings.vpp, 115);
         }},
        // Below it the value is taken, with a word about the unit.
        {{"--vpp=12", "--vcc=44"},
         [] {
             EXPECT_EQ(settings.vpp, 12);
             EXPECT_EQ(settings.vcc, 44);
         },
         "warning: `--vpp=12' is 1.2 V; the value is in tenths of a volt\n"
         "warning: `--vcc=44' is 4.4 V; the value is in tenths of a volt\n"},
        {{"--vpp=114"},
         [] { EXPECT_EQ(settings.vpp, 114); },
         "warning: `--vpp=114' is 11.4 V; the value is in tenths of a volt\n"},
        {{"-p", "0x278"}, [] { EXPECT_EQ(settings.port, 0x278); }},
        {{"-p", "2"}, [] { EXPECT_EQ(settings.port, 2); }},
        {{"-p1"}, [] { EXPECT_EQ(settings.port, 1); }},
        {{"-p", " 3"}, [] { EXPECT_EQ(settings.port, 3); }},
        {{"-p", "0x100"}, [] { EXPECT_EQ(settings.port, 0x100); }},
        {{"--port=0XD010"}, [] { EXPECT_EQ(settings.port, 0xD010); }},
        {{"-p", "0xfff8"}, [] { EXPECT_EQ(settings.port, 0xFFF8); }},
        {{"-8", "-0"},
         [] {
             EXPECT_EQ(settings.first_mode, ISP);
             EXPECT_EQ(settings.mode, ISP);
         }},
        {{"-0", "-5"}, [] { EXPECT_EQ(settings.mode, HVS15); }},
        {{"--hvs"}, [] { EXPECT_EQ(settings.first_mode, HVS); }},
        {{"-s", "32"}, [] { EXPECT_EQ(settings.hex_block_size, 32); }},
        {{"-s", "255"}, [] { EXPECT_EQ(settings.hex_block_size, 255); }},
        {{"-s", "1"}, [] { EXPECT_EQ(settings.hex_block_size, 1); }},
        {{"--slow=20"}, [] { EXPECT_EQ(settings.slow_us, 20); }},
        {{"--slow=1000"}, [] { EXPECT_EQ(settings.slow_us, 1000); }},
        // Blanks around fuse items mean nothing; the names wait for the chip.
        {{"-f", " CKSEL0=1 , SPIEN=0 ,"},
         [] { EXPECT_EQ(settings.fuse_text, " CKSEL0=1 , SPIEN=0 ,"); }},
        {{"-d", "-Q"}, [] { EXPECT_EQ(msg_verbosity(), -1); }},
        {{"-Q", "-d"}, [] { EXPECT_EQ(msg_verbosity(), 0); }},
        {{"-d", "--debug", "-d"}, [] { EXPECT_EQ(msg_verbosity(), 3); }},
        {{"-I", "-q", "-i", "-c", "-e"},
         [] {
             EXPECT_EQ(settings.ignore_errors + settings.quick_power + settings.insert_query +
                           settings.calib_copy + settings.erase_action,
                       5);
         }},
        {{"-V", "-h", "-L"}, [] { EXPECT_EQ(settings.info_action, InfoAction::VERSION); }},
        {{"--license", "-V"}, [] { EXPECT_EQ(settings.info_action, InfoAction::LICENSE); }},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += "[" + a.substr(0, 40) + "]";
        SCOPED_TRACE(joined);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.errors, 0);
        EXPECT_EQ(reports, std::vector<std::string>{});
        EXPECT_EQ(p.err, c.err);
        c.check();
    }
}

TEST(OptionHandlers, RefusedValuesAreErrorsThatChangeNothing) {
    const std::string fuse_byte = "a fuse byte is 0x00 to 0xFF, eight binary digits, or *";
    const std::string vcc = "Vcc is in tenths of a volt, 1 to 60 (6.0 V, the chips' absolute "
                            "maximum); 50 is 5.0 V";
    const std::string vpp = "Vpp is in tenths of a volt, 1 to 130 (13.0 V, the chips' absolute "
                            "maximum); 120 is 12.0 V";
    const std::string port =
        "a port is 1, 2 or 3, or an I/O address from 0x100 to 0xFFF8 in hex, such as 0x378";
    const std::string block = "an Intel HEX record holds 1 to 255 bytes";
    const std::string slow = "microseconds after every line change, 1 to 1000";
    const std::string fuse_text =
        "fuse bits are NAME=0, NAME=1 or NAME=*, separated by commas (wrong from `";
    const std::string empty_fuse_text =
        "fuse bits are NAME=0, NAME=1 or NAME=*, separated by commas; the text is empty";
    struct Case {
        std::vector<std::string> args;
        std::string written; // the word as the report names it
        std::string reason;
    } cases[] = {
        {{"-r", "P"}, "-r P", read_forms},
        {{"-r", "pe"}, "-r pe", read_forms},
        {{"-rffff"}, "-rffff", read_forms},
        {{"--low=0x1FF"}, "--low=0x1FF", fuse_byte},
        {{"--low=0x0E1"}, "--low=0x0E1", fuse_byte},
        {{"--high=10"}, "--high=10", fuse_byte},
        {{"--high=E4"}, "--high=E4", fuse_byte + "; did you mean `--high=0xE4'?"},
        {{"--high=228"},
         "--high=228",
         fuse_byte + "; did you mean `--high=0xE4' (228 in decimal)?"},
        {{"--low=1110000"}, "--low=1110000", fuse_byte},
        {{"--low=100000000"}, "--low=100000000", fuse_byte},
        {{"--low=-1"}, "--low=-1", fuse_byte},
        {{"--low=0x"}, "--low=0x", fuse_byte},
        {{"--low="}, "--low=", fuse_byte},
        {{"--lock=0x1FFFFFFFFFF"}, "--lock=0x1FFFFFFFFFF", fuse_byte},
        {{"--low=**"}, "--low=**", fuse_byte},
        {{"--vcc=0"}, "--vcc=0", vcc},
        {{"--vcc=61"}, "--vcc=61", vcc},
        {{"--vcc=5.5"}, "--vcc=5.5", vcc},
        {{"--vcc= 33V"}, "--vcc= 33V", vcc},
        {{"--vcc=x"}, "--vcc=x", vcc},
        {{"--vcc="}, "--vcc=", vcc},
        {{"--vpp=131"}, "--vpp=131", vpp},
        {{"--vpp=200"}, "--vpp=200", vpp},
        {{"--vpp=1200"}, "--vpp=1200", vpp},
        {{"--vpp=65656"}, "--vpp=65656", vpp},
        {{"--vpp=-120"}, "--vpp=-120", vpp},
        {{"-p", "0"}, "-p 0", port},
        {{"-p", "4"}, "-p 4", port},
        {{"-p", "0x20"}, "-p 0x20", port},
        {{"-p", "0x70"}, "-p 0x70", port},
        {{"-p", "0xFF"}, "-p 0xFF", port},
        {{"-p", "0xFFF9"}, "-p 0xFFF9", port},
        {{"-p", "0x10000"}, "-p 0x10000", port},
        {{"-p", "888"}, "-p 888", port},
        {{"-p", "2x"}, "-p 2x", port},
        {{"-p-1"}, "-p-1", port},
        {{"-p", ""}, "-p ", port},
        {{"-p", "99999999999"}, "-p 99999999999", port},
        {{"-s", "0"}, "-s 0", block},
        {{"-s", "256"}, "-s 256", block},
        {{"-s", "abc"}, "-s abc", block},
        {{"-s", "1x"}, "-s 1x", block},
        {{"-s-16"}, "-s-16", block},
        {{"--slow=0"}, "--slow=0", slow},
        {{"--slow=1001"}, "--slow=1001", slow},
        {{"-f", "RSTDISBL=1BOOTRST=0"}, "-f RSTDISBL=1BOOTRST=0", fuse_text + "BOOTRST=0')"},
        {{"--fuse=CKSEL0=10"}, "--fuse=CKSEL0=10", fuse_text + "0')"},
        {{"-f", "a=1,,b=0"}, "-f a=1,,b=0", fuse_text + ",b=0')"},
        {{"-f", "SPIEN"}, "-f SPIEN", fuse_text + "SPIEN')"},
        // A run with nothing to write would end as a success.
        {{"-f", ""}, "-f ", empty_fuse_text},
        {{"-f", " \t"}, "-f  \t", empty_fuse_text},
    };
    const std::string start = defaults();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.errors, 1);
        EXPECT_EQ(reports, std::vector<std::string>{"error: `" + c.written + "': " + c.reason});
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(dump(settings), start);
    }
}

TEST(OptionHandlers, FilesOfOneKind) {
    // Two from one source: the second is an error, and the first stays.
    Parsed p = parse({"-C", "a.hex", "b.hex", "-Q"});
    EXPECT_EQ(p.errors, 1);
    EXPECT_EQ(reports, std::vector<std::string>{
                           "error: `b.hex': only one Flash file; `-C a.hex' names one already"});
    EXPECT_EQ(settings.flash_file, "a.hex");

    p = parse({"b.hex", "-C", "a.bin"});
    EXPECT_EQ(reports, std::vector<std::string>{
                           "error: `-C a.bin': only one Flash file; `b.hex' names one already"});
    EXPECT_EQ(settings.flash_file_mode, FileMode::HEX);

    reset_settings();
    p = parse_more({"a.eep", "-Db.bin", "B.FUS", "-Fa.fus"}, {2, 5, 6, 7});
    EXPECT_EQ(p.errors, 2);
    EXPECT_EQ(reports,
              (std::vector<std::string>{"error: `-Db.bin' in qorp.cfg line 5: only one EEPROM "
                                        "file; `a.eep' in qorp.cfg line 2 names one already",
                                        "error: `-Fa.fus' in qorp.cfg line 7: only one fuse "
                                        "file; `B.FUS' in qorp.cfg line 6 names one already"}));
    EXPECT_EQ(settings.eeprom_file, "a.eep");

    // The command line's file replaces qorp.cfg's of that kind, and says so at debug level;
    // a second one on the command line is an error all the same.
    reset_settings();
    p = parse_more({"-d", "-d", "fw.hex", "-D", "old.eep"}, {1, 2, 4, 5});
    EXPECT_EQ(p.errors, 0);
    p = parse_more({"-r", "p", "out.hex", "--data=new.bin", "again.hex"});
    EXPECT_EQ(p.errors, 1);
    EXPECT_EQ(p.err, "the command line's `out.hex' replaces `fw.hex' in qorp.cfg line 4\n"
                     "the command line's `new.bin' replaces `-D old.eep' in qorp.cfg "
                     "line 5\n");
    EXPECT_EQ(reports, std::vector<std::string>{
                           "error: `again.hex': only one Flash file; `out.hex' names one already"});
    EXPECT_EQ(settings.flash_file, "out.hex");
    EXPECT_EQ(settings.flash_file_mode, FileMode::HEX);
    EXPECT_EQ(settings.eeprom_file, "new.bin");
    EXPECT_EQ(settings.eeprom_file_mode, FileMode::BINARY);
}

TEST(OptionHandlers, WordsFromTheOptionFileNameTheirLine) {
    reset_settings();
    Parsed p = parse_more({"-rP", "--verfy", "--vpp=12", "-p", "4"}, {2, 3, 5, 7, 8});
    EXPECT_EQ(p.errors, 3);
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "error: `-rP' in qorp.cfg line 2: " + read_forms,
                           "error: unrecognized option `--verfy' in qorp.cfg line 3 (qorp -h "
                           "lists the options)",
                           "error: `-p 4' in qorp.cfg line 7: a port is 1, 2 or 3, or an I/O "
                           "address from 0x100 to 0xFFF8 in hex, such as 0x378"}));
    EXPECT_EQ(
        p.err,
        "warning: `--vpp=12' in qorp.cfg line 5 is 1.2 V; the value is in tenths of a volt\n");
}

TEST(OptionHandlers, TheCommandLinesTextActionWinsOverTheOptionFiles) {
    struct Case {
        std::vector<std::string> file, command;
        InfoAction info;
    } cases[] = {
        {{"-h"}, {"-V"}, InfoAction::VERSION},
        {{"-h", "-V"}, {}, InfoAction::HELP},
        {{"-L"}, {"-V", "-h"}, InfoAction::VERSION},
        {{"-h"}, {"-d"}, InfoAction::HELP},
    };
    for (const auto& c : cases) {
        reset_settings();
        std::vector<int> lines;
        for (size_t i = 0; i < c.file.size(); ++i)
            lines.push_back(static_cast<int>(i) + 1);
        parse_more(c.file, lines);
        parse_more(c.command);
        EXPECT_EQ(settings.info_action, c.info) << c.file[0];
    }
}

TEST(OptionHandlers, BadFileWordsAreErrorsEvenWhenQuiet) {
    const std::string bad[] = {".hex", ".srec", "prog.txt", "a.he", "x", "prog.hex.bak", "a.elf.o"};
    for (const auto& word : bad) {
        SCOPED_TRACE(word);
        Parsed p = parse({word});
        EXPECT_EQ(p.errors, 1);
        EXPECT_EQ(p.err, "error: bad filename: `" + word + "'" + BAD_NAME_END);
        EXPECT_FALSE(settings.flash_file);
        p = parse({"-Q", word});
        EXPECT_EQ(p.errors, 1);
        EXPECT_EQ(p.err, "");
    }
}

// A mode's row brings its option into the table. Two options with one letter or one name would
// leave the second unreachable, since the first match wins.
TEST(OptionTable, EachOptionIsItsOwnAndEachModeOptionStartsItsMode) {
    std::set<char> letters;
    std::set<std::string> names;
    for (int i = 0; i < OPTION_ENTRIES; ++i) {
        const OptionSpec& option = option_table[i];
        if (option.letter != 0) {
            EXPECT_TRUE(letters.insert(option.letter).second) << option.letter;
        }
        if (option.long_name) {
            EXPECT_TRUE(names.insert(option.long_name).second) << option.long_name;
        }
    }
    for (const ModeRow& row : MODE_TABLE) {
        if (row.option_letter == 0) continue;
        for (const std::string& word :
             {std::string("-") + row.option_letter, std::string("--") + row.option_name}) {
            EXPECT_EQ(parse({word}).errors, 0) << word;
            EXPECT_EQ(settings.first_mode, row.mode) << word;
            EXPECT_EQ(settings.mode, row.mode) << word;
        }
    }
}
