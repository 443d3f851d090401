#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/settings.h"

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

Parsed parse(std::vector<std::string> args) {
    reset_settings();
    reports.clear();
    args.insert(args.begin(), "qorp");
    std::vector<char*> words;
    for (auto& a : args)
        words.push_back(a.data());
    words.push_back(nullptr);
    testing::internal::CaptureStderr();
    int errors = parse_options(static_cast<int>(args.size()), words.data(), option_table,
                               OPTION_ENTRIES, collect_report);
    return {errors, testing::internal::GetCapturedStderr()};
}

// Every field, so that "a refused option changed nothing" can be checked whole.
std::string dump(const Settings& s) {
    auto text = [](const std::optional<std::string>& t) { return t ? "`" + *t + "'" : "none"; };
    char head[400];
    std::snprintf(
        head, sizeof head,
        "info %d list %d fhelp %d read %d %d %d %d %d detail %d erase %d verify %d calib %d "
        "ignore %d insert %d quick %d and %02X%02X%02X%02X or %02X%02X%02X%02X wm %X dm %X "
        "fm %d em %d mode %d %d port %d vcc %d vpp %d block %d verb %d ",
        s.info_action, s.list_chips, s.fuse_help, s.read_action, s.read_id, s.read_flash,
        s.read_eeprom, s.read_fuses, s.detail_level, s.erase_action, s.verify_only, s.calib_copy,
        s.ignore_errors, s.insert_query, s.quick_power, s.fuse_and[0], s.fuse_and[1], s.fuse_and[2],
        s.fuse_and[3], s.fuse_or[0], s.fuse_or[1], s.fuse_or[2], s.fuse_or[3], s.fuse_write_mask,
        s.fuse_default_mask, s.flash_file_mode, s.eeprom_file_mode, s.first_mode, s.mode, s.port,
        s.vcc, s.vpp, s.hex_block_size, s.verbosity);
    return head + text(s.flash_file) + " " + text(s.eeprom_file) + " " + text(s.fuse_file) + " " +
           text(s.fuse_text) + " " + text(s.device_name);
}

std::string defaults() {
    reset_settings();
    return dump(settings);
}

const std::string unrecognized = "warning: unrecognized option `";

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
        {{"--port", "3"},
         2,
         {"error: option `--port' needs an argument"},
         "error: bad filename: `3'" + BAD_NAME_END,
         [] { EXPECT_EQ(settings.port, 1); }},
        {{"--help"}, 0, {}, "", [] { EXPECT_EQ(settings.info_action, INFO_HELP); }},
        {{"--help=x"}, 0, {}, "", [] { EXPECT_EQ(settings.info_action, INFO_HELP); }},
        {{"--helpx", "--hel", "--"},
         0,
         {unrecognized + "--helpx'", unrecognized + "--hel'"},
         "",
         [] { EXPECT_EQ(settings.info_action, 0); }},
        {{"--name="}, 0, {}, "", [] { EXPECT_EQ(settings.device_name, ""); }},
        {{"-dd", "-d5"},
         0,
         {"warning: option `-d' doesn't need an argument",
          "warning: option `-d' doesn't need an argument"},
         "",
         [] { EXPECT_EQ(settings.verbosity, 2); }},
        {{"-x", "-d"}, 0, {unrecognized + "-x'"}, "", [] { EXPECT_EQ(settings.verbosity, 1); }},
        // A refused value is named as the word it came in.
        {{"-r", "x", "-rx", "--read=x"},
         0,
         {unrecognized + "x'", unrecognized + "-rx'", unrecognized + "--read'"},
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
         1,
         {"error: option `-n' needs an argument", unrecognized + "-x'"},
         "",
         [] { EXPECT_FALSE(settings.device_name); }},
        {{"-n", ""}, 0, {}, "", [] { EXPECT_EQ(settings.device_name, ""); }},
        {{"-v", "-V"},
         0,
         {},
         "",
         [] {
             EXPECT_EQ(settings.verify_only, 1);
             EXPECT_EQ(settings.info_action, INFO_VERSION);
         }},
        {{"--low"}, 1, {"error: option `--low' needs an argument"}, "", [] {}},
        {{"--calib=1"}, 0, {}, "", [] { EXPECT_EQ(settings.calib_copy, 1); }},
        {{"prog.txt", "x.hex", "-dx", "y.eep"},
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
    parse_options(2, words, option_table, OPTION_ENTRIES, collect_report);
    EXPECT_STREQ(option, "--read");
    EXPECT_EQ(reports, std::vector<std::string>{unrecognized + "--read'"});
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
                 EXPECT_EQ(settings.fuse_and[k], expected[k]);
                 EXPECT_EQ(settings.fuse_or[k], expected[k]);
             }
             EXPECT_EQ(settings.fuse_write_mask, 0xF);
             EXPECT_EQ(settings.fuse_default_mask, 0);
         }},
        {{"--low=0xE1", "--low=0xE2"}, [] { EXPECT_EQ(settings.fuse_and[0], 0xE2); }},
        {{"--high=", "--ext=0x"},
         [] {
             EXPECT_EQ(settings.fuse_and[1], 0);
             EXPECT_EQ(settings.fuse_or[2], 0);
             EXPECT_EQ(settings.fuse_write_mask, 0x6);
         }},
        {{"--low=*"},
         [] {
             EXPECT_EQ(settings.fuse_write_mask, 0x1);
             EXPECT_EQ(settings.fuse_default_mask, 0x1);
             EXPECT_EQ(settings.fuse_and[0], 0xFF);
         }},
        {{"--lock=0xFC", "-l"},
         [] {
             EXPECT_EQ(settings.fuse_write_mask, 0x8);
             EXPECT_EQ(settings.fuse_default_mask, 0x8);
         }},
        {{"-l", "--lock=0xFC"}, [] { EXPECT_EQ(settings.fuse_default_mask, 0x8); }},
        {{"-C", "prog.HEX"},
         [] {
             EXPECT_EQ(settings.flash_file, "prog.HEX");
             EXPECT_EQ(settings.flash_file_mode, FILE_HEX);
         }},
        {{"-C", "prog.bin"}, [] { EXPECT_EQ(settings.flash_file_mode, FILE_BINARY); }},
        {{"-C", ".hex"}, [] { EXPECT_EQ(settings.flash_file_mode, FILE_BINARY); }},
        {{"-C", "data.eep"}, [] { EXPECT_EQ(settings.flash_file_mode, FILE_BINARY); }},
        {{"-D", "data.eep"}, [] { EXPECT_EQ(settings.eeprom_file_mode, FILE_HEX); }},
        {{"-D", "data.Hex"}, [] { EXPECT_EQ(settings.eeprom_file_mode, FILE_HEX); }},
        {{"-D", "data.bin"}, [] { EXPECT_EQ(settings.eeprom_file_mode, FILE_BINARY); }},
        {{"-C", "fw.ELF", "-D", "fw.elf"},
         [] {
             EXPECT_EQ(settings.flash_file_mode, FILE_ELF);
             EXPECT_EQ(settings.eeprom_file_mode, FILE_ELF);
         }},
        {{"-C", "fw.s19", "-D", "data.srec"},
         [] {
             EXPECT_EQ(settings.flash_file_mode, FILE_HEX);
             EXPECT_EQ(settings.eeprom_file_mode, FILE_HEX);
         }},
        // Every ending a plain word may have names the Flash file; .bin alone makes it binary.
        {{"blink.elf"}, [] { EXPECT_EQ(settings.flash_file_mode, FILE_ELF); }},
        {{"blink.SREC"}, [] { EXPECT_EQ(settings.flash_file_mode, FILE_HEX); }},
        {{"a.s19"}, [] { EXPECT_EQ(settings.flash_file_mode, FILE_HEX); }},
        {{"a.s28"}, [] { EXPECT_EQ(settings.flash_file_mode, FILE_HEX); }},
        {{"a.s37"}, [] { EXPECT_EQ(settings.flash_file_mode, FILE_HEX); }},
        {{"a.mot"}, [] { EXPECT_EQ(settings.flash_file_mode, FILE_HEX); }},
        {{"a.ihx"}, [] { EXPECT_EQ(settings.flash_file_mode, FILE_HEX); }},
        {{"a.ihex"}, [] { EXPECT_EQ(settings.flash_file, "a.ihex"); }},
        {{"a.bin"}, [] { EXPECT_EQ(settings.flash_file_mode, FILE_BINARY); }},
        {{"-F", "a.bin"},
         [] {
             EXPECT_EQ(settings.fuse_file, "a.bin");
             EXPECT_EQ(settings.flash_file_mode, FILE_NONE);
         }},
        // A long path must not lose its extension to a cut.
        {{"-C", std::string(300, 'd') + "/p.hex", std::string(300, 'e') + ".EEP"},
         [] {
             EXPECT_EQ(settings.flash_file_mode, FILE_HEX);
             EXPECT_EQ(settings.eeprom_file_mode, FILE_HEX);
         }},
        {{"prog.HEX", "b.fus"},
         [] {
             EXPECT_EQ(settings.flash_file, "prog.HEX");
             EXPECT_EQ(settings.flash_file_mode, FILE_HEX);
             EXPECT_EQ(settings.fuse_file, "b.fus");
         }},
        {{"-C", "a.hex", "b.hex"},
         [] { EXPECT_EQ(settings.flash_file, "a.hex"); },
         "warning: `b.hex' rejected: you should specify only one file for Flash\n"},
        {{"b.hex", "-C", "a.bin"},
         [] {
             EXPECT_EQ(settings.flash_file, "b.hex");
             EXPECT_EQ(settings.flash_file_mode, FILE_HEX);
         },
         "warning: `a.bin' rejected: you should specify only one file for Flash\n"},
        {{"-D", "a.bin", "b.eep", "-F", "a.fus", "B.FUS"},
         [] {
             EXPECT_EQ(settings.eeprom_file, "a.bin");
             EXPECT_EQ(settings.eeprom_file_mode, FILE_BINARY);
             EXPECT_EQ(settings.fuse_file, "a.fus");
         },
         "warning: `b.eep' rejected: you should specify only one file for EEPROM\n"
         "warning: `B.FUS' rejected: you should specify only one file for Fuses\n"},
        {{"-Q", "-C", "a.hex", "b.hex"}, [] { EXPECT_EQ(settings.flash_file, "a.hex"); }},
        {{"--vcc=50", "--vpp=125"},
         [] {
             EXPECT_EQ(settings.vcc, 50);
             EXPECT_EQ(settings.vpp, 125);
         }},
        {{"--vcc=5.5"}, [] { EXPECT_EQ(settings.vcc, 5); }},
        {{"--vcc= 33V"}, [] { EXPECT_EQ(settings.vcc, 33); }},
        {{"-p", "0x278"}, [] { EXPECT_EQ(settings.port, 0x278); }},
        {{"-p", "2"}, [] { EXPECT_EQ(settings.port, 2); }},
        {{"-p", " 3"}, [] { EXPECT_EQ(settings.port, 3); }},
        {{"-p", "0x7fff"}, [] { EXPECT_EQ(settings.port, 0x7FFF); }},
        {{"-8", "-0"},
         [] {
             EXPECT_EQ(settings.first_mode, ISP);
             EXPECT_EQ(settings.mode, ISP);
         }},
        {{"-0", "-5"}, [] { EXPECT_EQ(settings.mode, HVS15); }},
        {{"--hvs"}, [] { EXPECT_EQ(settings.first_mode, HVS); }},
        {{"-s", "32"}, [] { EXPECT_EQ(settings.hex_block_size, 32); }},
        {{"-s", "255"}, [] { EXPECT_EQ(settings.hex_block_size, 255); }},
        {{"-s", "1x"}, [] { EXPECT_EQ(settings.hex_block_size, 1); }},
        {{"-d", "-Q"}, [] { EXPECT_EQ(settings.verbosity, -1); }},
        {{"-Q", "-d"}, [] { EXPECT_EQ(settings.verbosity, 0); }},
        {{"-d", "--debug", "-d"}, [] { EXPECT_EQ(settings.verbosity, 3); }},
        {{"-I", "-q", "-i", "-c", "-e"},
         [] {
             EXPECT_EQ(settings.ignore_errors + settings.quick_power + settings.insert_query +
                           settings.calib_copy + settings.erase_action,
                       5);
         }},
        {{"-V", "-h", "-L"}, [] { EXPECT_EQ(settings.info_action, INFO_VERSION); }},
        {{"--license", "-V"}, [] { EXPECT_EQ(settings.info_action, INFO_LICENSE); }},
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

TEST(OptionHandlers, RefusedValuesChangeNothing) {
    const std::vector<std::string> refused[] = {
        {"-r", "x"},
        {"-r", "P"},
        {"-r", "pe"},
        {"-r", "ffff"},
        {"--low=0XE1"},
        {"--low=E1"},
        {"--low=12"},
        {"--low=100000000"},
        {"--low=-1"},
        {"--low=0x100"},
        {"--lock=0x1FFFFFFFFFF"},
        {"--low=**"},
        {"--vcc=0"},
        {"--vcc=x"},
        {"--vpp=-120"},
        {"--vcc="},
        {"-p", "2x"},
        {"-p-1"},
        {"-p", "0"},
        {"-p", "0x8000"},
        {"-p", "99999999999"},
        {"-p", ""},
        {"-s", "abc"},
        {"-s", "0"},
        {"-s", "256"},
        {"-s-16"},
    };
    const std::string start = defaults();
    for (const auto& args : refused) {
        SCOPED_TRACE(args.back());
        Parsed p = parse(args);
        EXPECT_EQ(p.errors, 0);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].rfind(unrecognized, 0), 0u);
        EXPECT_EQ(dump(settings), start);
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
