// The Arduino IDE example with Debian's Arduino AVR core and builder: a sketch compiled for the
// Uno, then "Upload Using Programmer" and "Burn Bootloader" as the IDE 1.8 runs them, from the
// patterns of examples/arduino/avr expanded with the core's own boards.txt values, against a
// virtual ATmega328P.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_chip.h"
#include "support/e2e.h"

namespace fs = std::filesystem;

namespace {

const std::string core = "/usr/share/arduino/hardware/arduino/avr";
const std::string example = QORP_SOURCE_DIR "/examples/arduino/avr";

using Prefs = std::map<std::string, std::string>;

// A properties file as the IDE reads it: key=value lines, "#" comments.
Prefs read_properties(const std::string& path) {
    Prefs p;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        p[line.substr(start, eq - start)] = line.substr(eq + 1);
    }
    return p;
}

// The entries below `prefix` (a board, programmer or tool), with the prefix taken off.
Prefs subtree(const Prefs& p, const std::string& prefix) {
    Prefs out;
    for (const auto& [key, value] : p)
        if (key.starts_with(prefix)) out[key.substr(prefix.size())] = value;
    return out;
}

void put_all(Prefs& to, const Prefs& from) {
    for (const auto& [key, value] : from)
        to[key] = value;
}

// The IDE's StringReplacer.formatAndSplit: {key} replaced from the map, again and again up to
// ten times while anything changes, then split at blanks with "..." and '...' keeping blanks
// in a word and empty words dropped.
std::vector<std::string> format_and_split(std::string src, const Prefs& prefs) {
    for (int i = 0; i < 10; ++i) {
        std::string res = src;
        for (const auto& [key, value] : prefs) {
            const std::string braced = "{" + key + "}";
            for (size_t at = res.find(braced); at != std::string::npos;
                 at = res.find(braced, at + value.size()))
                res.replace(at, braced.size(), value);
        }
        if (res == src) break;
        src = res;
    }
    std::vector<std::string> words;
    std::string quoted;
    char quote = 0;
    size_t from = 0;
    for (;;) {
        size_t blank = src.find(' ', from);
        std::string word =
            src.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
        if (!quote) {
            if (word.empty() || (word[0] != '"' && word[0] != '\'')) {
                if (!word.empty()) words.push_back(word);
            } else {
                quote = word[0];
                word.erase(0, 1);
                quoted.clear();
            }
        }
        if (quote) {
            if (!word.empty() && word.back() == quote) {
                quoted += word.substr(0, word.size() - 1);
                if (!quoted.empty()) words.push_back(quoted);
                quote = 0;
            } else {
                quoted += word + " ";
            }
        }
        if (blank == std::string::npos) break;
        from = blank + 1;
    }
    EXPECT_EQ(quote, 0) << "no closing quote in " << src;
    return words;
}

// The words of a command line, each in brackets.
std::string shown(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words)
        line += "[" + w + "]";
    return line;
}

// One past the highest address an Intel HEX file's data records fill (types 02 and 04 move
// them up).
size_t hex_end(const std::string& path) {
    std::ifstream in(path);
    size_t base = 0, end = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 11 || line[0] != ':') continue;
        size_t count = std::stoul(line.substr(1, 2), nullptr, 16);
        size_t address = std::stoul(line.substr(3, 4), nullptr, 16);
        int type = std::stoi(line.substr(7, 2), nullptr, 16);
        if (type == 0) end = std::max(end, base + address + count);
        if (type == 2) base = std::stoul(line.substr(9, 4), nullptr, 16) << 4;
        if (type == 4) base = std::stoul(line.substr(9, 4), nullptr, 16) << 16;
    }
    return end;
}

ShellResult run_words(const std::vector<std::string>& words, const VirtualChip& chip) {
    std::string command = "QORP_SIM=" + shell_quote(chip.sim_value());
    for (const std::string& w : words)
        command += " " + shell_quote(w);
    return run_shell(command + " 2>&1");
}

// The IDE's own values: the board's platform is the running one, the programmer is
// "qorp:qorp" from the example's platform directory (with a platform.local.txt that points at
// the qorp under test, as a user does for a qorp outside /usr/bin).
struct Ide {
    Prefs global, qorp_platform, programmer;
    Ide() {
        global["runtime.platform.path"] = core;
        global["runtime.hardware.path"] = fs::path(core).parent_path().string();
        global["runtime.ide.version"] = "10819";
        qorp_platform = read_properties(example + "/platform.txt");
        put_all(qorp_platform, {{"tools.qorp.path", fs::path(QORP_BINARY).parent_path().string()}});
        programmer = subtree(read_properties(example + "/programmers.txt"), "qorp.");
    }
    Prefs board(const std::string& id, const std::string& cpu = "") const {
        Prefs all = read_properties(core + "/boards.txt");
        Prefs b = subtree(all, id + ".");
        if (!cpu.empty()) put_all(b, subtree(all, id + ".menu.cpu." + cpu + "."));
        return b;
    }
    // SerialUploader.uploadUsingProgrammer, not verbose, verify on.
    std::vector<std::string> upload(const Prefs& board, const std::string& build_path,
                                    const std::string& project) const {
        Prefs p = global;
        put_all(p, board);
        put_all(p, qorp_platform);
        put_all(p, programmer);
        put_all(p, subtree(qorp_platform, "tools." + p.at("program.tool") + "."));
        p["build.path"] = build_path;
        p["build.project_name"] = project;
        p["program.verbose"] = p.at("program.params.quiet");
        p["program.verify"] = p.at("program.params.verify");
        return format_and_split(p.at("program.pattern"), p);
    }
    // SerialUploader.burnBootloader, not verbose: the erase command, then the bootloader one.
    std::vector<std::vector<std::string>> burn_bootloader(const Prefs& board) const {
        Prefs p = global;
        put_all(p, board);
        put_all(p, programmer);
        std::string tool = p.at("bootloader.tool");
        EXPECT_EQ(tool.substr(0, 5), "qorp:");
        put_all(p, subtree(qorp_platform, "tools." + tool.substr(5) + "."));
        p["erase.verbose"] = p.at("erase.params.quiet");
        p["bootloader.verbose"] = p.at("bootloader.params.quiet");
        return {format_and_split(p.at("erase.pattern"), p),
                format_and_split(p.at("bootloader.pattern"), p)};
    }
};

void expect_fuses(const VirtualChip& chip, uint8_t low, uint8_t high, uint8_t ext, uint8_t lock) {
    RunResult r = chip.run({"-r", "ff"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = fuse_summary(r.out);
    EXPECT_EQ(f["Low"], std::vector<uint8_t>{low}) << r.out;
    EXPECT_EQ(f["High"], std::vector<uint8_t>{high}) << r.out;
    EXPECT_EQ(f["Ext"], std::vector<uint8_t>{ext}) << r.out;
    // The ATmega328P has lock bits 0 to 5; the two above read as 1.
    EXPECT_EQ(f["Lock"], std::vector<uint8_t>{uint8_t(lock | 0xC0)}) << r.out;
}

std::string qorp = QORP_BINARY;

} // namespace

TEST(ArduinoIde, UploadUsingProgrammerWritesTheSketch) {
    std::string dir = scratch_dir() + ".sketch";
    fs::remove_all(dir);
    fs::create_directories(dir + "/Blink");
    fs::create_directories(dir + "/build");
    // The IDE's Blink example.
    write_whole_file(dir + "/Blink/Blink.ino",
                     "void setup() {\n  pinMode(LED_BUILTIN, OUTPUT);\n}\n\n"
                     "void loop() {\n  digitalWrite(LED_BUILTIN, HIGH);\n"
                     "  delay(1000);\n  digitalWrite(LED_BUILTIN, LOW);\n"
                     "  delay(1000);\n}\n");
    // Debian 12's core does not build with its own avr-gcc (whose float.h gives DECIMAL_DIG
    // only to C): the flag the README tells users to add.
    ShellResult r =
        run_shell("arduino-builder -compile -hardware /usr/share/arduino/hardware -hardware "
                  "/usr/share/arduino-builder -tools /usr/bin -fqbn arduino:avr:uno -build-path " +
                  shell_quote(dir + "/build") +
                  " -prefs 'compiler.cpp.extra_flags=-DDECIMAL_DIG=__DECIMAL_DIG__' " +
                  shell_quote(dir + "/Blink/Blink.ino") + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(fs::exists(dir + "/build/Blink.ino.hex")) << r.output;

    Ide ide;
    std::vector<std::string> upload = ide.upload(ide.board("uno"), dir + "/build", "Blink.ino");
    EXPECT_EQ(shown(upload), "[" + qorp + "][-n][atmega328p][" + dir + "/build/Blink.ino.hex]");

    VirtualChip chip("mega328P");
    r = run_words(upload, chip);
    ASSERT_EQ(r.status, 0) << r.output;
    RunResult v = chip.run({"-v", "sketch.hex"},
                           {{"sketch.hex", read_whole_file(dir + "/build/Blink.ino.hex")}});
    EXPECT_EQ(v.status, 0) << v.err;
}

TEST(ArduinoIde, BurnBootloaderFollowsTheBoardsRecipe) {
    Ide ide;
    // The Uno: fuses FF DE FD, unlock 3F, lock 0F, Optiboot.
    auto uno = ide.burn_bootloader(ide.board("uno"));
    EXPECT_EQ(shown(uno[0]), "[/bin/sh][-c]['" + qorp + "'  -n atmega328p -e && '" + qorp +
                                 "'  -n atmega328p --lock=0x3F && '" + qorp +
                                 "'  -n atmega328p --ext=0xFD --high=0xDE --low=0xFF]");
    const std::string optiboot = core + "/bootloaders/optiboot/optiboot_atmega328.hex";
    EXPECT_EQ(shown(uno[1]), "[" + qorp + "][-n][atmega328p][" + optiboot + "][--lock=0x0F]");

    VirtualChip chip("mega328P");
    // A chip left locked by an earlier bootloader.
    ASSERT_EQ(chip.run({"-n", "m328p", "--lock=0x0F"}).status, 0);
    ShellResult r = run_words(uno[0], chip);
    ASSERT_EQ(r.status, 0) << r.output;
    expect_fuses(chip, 0xFF, 0xDE, 0xFD, 0x3F);
    r = run_words(uno[1], chip);
    // Debian 12's Optiboot for the ATmega328 is 532 bytes long, from 7E00 up to 8013: beyond the
    // chip's 32 KiB, so no chip can hold it, and qorp says so without writing anything.
    if (hex_end(optiboot) <= 0x8000) {
        EXPECT_EQ(r.status, 0) << r.output;
        RunResult v = chip.run({"-v", optiboot});
        EXPECT_EQ(v.status, 0) << v.err;
        expect_fuses(chip, 0xFF, 0xDE, 0xFD, 0x0F);
    } else {
        EXPECT_EQ(r.status, 32) << r.output;
        EXPECT_NE(r.output.find("error: flash: program size > memory size: data up to 0x08013, "
                                "the chip has 0x08000 bytes"),
                  std::string::npos)
            << r.output;
        expect_fuses(chip, 0xFF, 0xDE, 0xFD, 0x3F);
    }

    // The same steps for an ATmega328P board whose bootloader fits: the Nano with the old one,
    // fuses FF DA FD, bootloader from 7800.
    auto nano = ide.burn_bootloader(ide.board("nano", "atmega328old"));
    const std::string old_boot = core + "/bootloaders/atmega/ATmegaBOOT_168_atmega328.hex";
    EXPECT_EQ(shown(nano[1]), "[" + qorp + "][-n][atmega328p][" + old_boot + "][--lock=0x0F]");
    VirtualChip nano_chip("mega328P");
    for (const auto& step : nano) {
        r = run_words(step, nano_chip);
        ASSERT_EQ(r.status, 0) << shown(step) << "\n" << r.output;
    }
    RunResult v = nano_chip.run({"-v", "boot.hex"}, {{"boot.hex", read_whole_file(old_boot)}});
    EXPECT_EQ(v.status, 0) << v.err;
    expect_fuses(nano_chip, 0xFF, 0xDA, 0xFD, 0x0F);
}
