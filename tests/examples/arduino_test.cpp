// qorp's platform for Arduino IDE 1.8, as `cmake --install' puts it and the README links it into
// the sketchbook, run by Debian's IDE itself: the package file that tools/setup-deps unpacks
// into the cache, under Xvfb, building Blink with Debian's AVR core and uploading it through
// qorp into virtual chips; the IDE's own code asked for its Tools > Programmer menu, for the
// command lines of a plain Upload on qorp's boards and for those of Burn Bootloader on every
// board of the core whose chip qorp takes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_chip.h"
#include "support/e2e.h"

namespace fs = std::filesystem;

namespace {

const std::string core = "/usr/share/arduino/hardware/arduino/avr";
const std::string qorp = QORP_BINARY;

using Props = std::map<std::string, std::string>;

// A properties file as the IDE reads it: key=value lines, "#" comments.
Props read_properties(const std::string& path) {
    Props p;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t eq = line.find('=');
        if (eq != std::string::npos) p[line.substr(start, eq - start)] = line.substr(eq + 1);
    }
    return p;
}

// A home of its own with qorp installed into a prefix and its Arduino platform linked into the
// sketchbook as the README says; `why' tells what is missing where the IDE cannot run here.
struct Ide {
    std::string app, home, prefix, jars, why;

    Ide() {
        // The package tree that tools/setup-deps leaves in the cache.
        ShellResult tree = run_shell(shell_quote(QORP_SOURCE_DIR "/tools/arduino-ide"));
        app = tree.output.substr(0, tree.output.find('\n'));
        if (tree.status != 0)
            why = tree.output.substr(0, tree.output.size() - 1);
        else if (!fs::exists(core + "/boards.txt"))
            why = "no Arduino AVR core (arduino-core-avr) in " + core;
        else if (run_shell("command -v java && command -v xvfb-run").status != 0)
            why = "no java or xvfb-run (default-jre, xvfb)";
        if (!why.empty()) return;
        std::string dir = scratch_dir() + ".ide." + std::to_string(getpid());
        fs::remove_all(dir);
        home = dir + "/home";
        prefix = dir + "/prefix";
        fs::create_directories(home + "/Arduino/hardware");
        fs::create_directories(home + "/tmp");
        ShellResult r = run_shell(std::string(QORP_CMAKE) + " --install " +
                                  shell_quote(QORP_BUILD_DIR) + " --prefix " + shell_quote(prefix));
        EXPECT_EQ(r.status, 0) << r.output;
        fs::create_directory_symlink(prefix + "/share/qorp/arduino",
                                     home + "/Arduino/hardware/qorp");
        for (const auto& entry : fs::directory_iterator(app + "/lib"))
            if (entry.path().extension() == ".jar") jars += entry.path().string() + ":";
    }
    ~Ide() {
        if (!home.empty()) fs::remove_all(fs::path(home).parent_path());
    }

    // The package's launcher line (/usr/bin/arduino) with the tree as its APP_DIR, in `dir',
    // under a display of its own; `main' is the IDE's entry or the probe's source file.
    ShellResult java(const std::string& dir, const std::string& env, const std::string& main,
                     const std::string& args) const {
        return run_shell("cd " + shell_quote(dir) + " && HOME=" + shell_quote(home) +
                         " LD_LIBRARY_PATH=/usr/lib/jni/$(dpkg-architecture -qDEB_HOST_MULTIARCH):"
                         "/usr/lib/jni " +
                         env + " xvfb-run -a -n " + std::to_string(100 + getpid() % 5000) +
                         " java -DAPP_DIR=" + shell_quote(app) + " -Duser.home=" +
                         shell_quote(home) + " -Djava.io.tmpdir=" + shell_quote(home + "/tmp") +
                         " -cp " + shell_quote(jars) + " " + main + " " + args);
    }
};

const Ide& the_ide() {
    static Ide ide;
    return ide;
}

#define SKIP_WITHOUT_IDE()                                                                         \
    if (!the_ide().why.empty()) GTEST_SKIP() << the_ide().why

// Debian 12's core does not build with its own avr-gcc, whose float.h gives DECIMAL_DIG to C
// only: the flag the README tells users to add.
const std::string core_flags = "--pref compiler.cpp.extra_flags=-DDECIMAL_DIG=__DECIMAL_DIG__";

const std::string blink = "void setup() {\n  pinMode(LED_BUILTIN, OUTPUT);\n}\n\n"
                          "void loop() {\n  digitalWrite(LED_BUILTIN, HIGH);\n"
                          "  delay(1000);\n  digitalWrite(LED_BUILTIN, LOW);\n"
                          "  delay(1000);\n}\n";

// A qorp run of `args' on the chip `sim' (a QORP_SIM value).
ShellResult run_on(const std::string& sim, const std::string& args) {
    return run_shell("QORP_CFG=off QORP_SIM=" + shell_quote(sim) + " " + shell_quote(qorp) + " " +
                     args);
}

// The fuse summary line of a chip, "; Low: FF  High: DA ..." (the calibration left out).
std::string fuses_of(const std::string& sim, const std::string& mcu) {
    ShellResult r = run_on(sim, "-n " + mcu + " -r f");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string& line : lines_starting(r.output, "; Low:"))
        return line.substr(0, line.find("  Cal:"));
    return r.output;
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

size_t flash_size(const std::string& mcu) {
    ShellResult r = run_on(mcu, "-n " + mcu + " -r i");
    size_t at = r.output.find("Flash memory size: ");
    return at == std::string::npos ? 0 : std::stoul(r.output.substr(at + 19));
}

// A board of the core (a processor of it, for a board with a menu) whose chip qorp takes.
struct Board {
    std::string fqbn, id, mcu;
    Props values; // the board's bootloader.* values, its processor's over its own
    std::string own() const { return "qorp" + fqbn.substr(fqbn.find(':')); } // qorp's copy
};

std::vector<Board> boards_qorp_takes() {
    Props boards = read_properties(core + "/boards.txt");
    std::vector<Board> supported;
    auto value = [&](const std::string& id, const std::string& cpu, const std::string& key) {
        auto own = boards.find(id + ".menu.cpu." + cpu + "." + key);
        if (!cpu.empty() && own != boards.end()) return own->second;
        auto base = boards.find(id + "." + key);
        return base == boards.end() ? std::string() : base->second;
    };
    for (const auto& [key, name] : boards) {
        if (!key.ends_with(".name") || std::count(key.begin(), key.end(), '.') != 1) continue;
        std::string id = key.substr(0, key.find('.'));
        std::vector<std::string> cpus;
        for (const auto& [k, v] : boards)
            if (k.starts_with(id + ".menu.cpu.") && std::count(k.begin(), k.end(), '.') == 3)
                cpus.push_back(k.substr(k.rfind('.') + 1));
        if (cpus.empty()) cpus.push_back("");
        for (const std::string& cpu : cpus) {
            Board b{"arduino:avr:" + id + (cpu.empty() ? "" : ":cpu=" + cpu),
                    id,
                    value(id, cpu, "build.mcu"),
                    {}};
            if (run_on("none", "-n " + b.mcu + " -f help >/dev/null").status != 0) continue;
            for (const char* k : {"low_fuses", "high_fuses", "extended_fuses", "lock_bits", "file"})
                b.values[k] = value(id, cpu, std::string("bootloader.") + k);
            supported.push_back(b);
        }
    }
    return supported;
}

// What the probe tells of a board: the programmer of the preferences, the Tools > Programmer
// menu, and the commands by step ("upload PROGRAMMER", "erase", "bootloader").
struct Report {
    std::string preference;
    std::vector<std::string> programmers;
    std::map<std::string, std::vector<std::string>> commands;
    std::string failed;
};

// The IDE's own code asked of `boards', started from the preferences file `preferences', with
// `programmer' chosen after the preferences' own, a plain Upload of `hex'.
std::map<std::string, Report> ask_ide(const std::string& preferences, const std::string& programmer,
                                      const std::string& hex,
                                      const std::vector<std::string>& boards) {
    const Ide& ide = the_ide();
    std::string args = shell_quote(preferences) + " " + programmer + " " + shell_quote(hex);
    for (const std::string& b : boards)
        args += " " + b;
    ShellResult probe = ide.java(fs::path(ide.home).parent_path().string(), "",
                                 QORP_SOURCE_DIR "/tests/examples/ArduinoIdeProbe.java", args);
    EXPECT_EQ(probe.status, 0) << probe.output;
    std::map<std::string, Report> report;
    std::string board, command;
    std::istringstream in(probe.output);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("board ")) board = line.substr(6);
        if (line.starts_with("preference ")) report[board].preference = line.substr(11);
        if (line.starts_with("programmer ")) report[board].programmers.push_back(line.substr(11));
        if (line.starts_with("command ")) command = line.substr(8);
        if (line.starts_with("word ")) report[board].commands[command].push_back(line.substr(5));
        if (line.starts_with("failed ")) report[board].failed = line.substr(7);
    }
    return report;
}

// A stand-in for qorp at `path' that prints each word it is given as "word W".
void write_stand_in(const std::string& path) {
    write_whole_file(path, "#!/bin/sh\nprintf 'word %s\\n' \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
}

} // namespace

// Blink built by the IDE and uploaded with Sketch > Upload Using Programmer on the boards of the
// README: the Uno (a board of the core, with the preference), the Nano with its old bootloader,
// the NG with an ATmega8 (with a plain Upload, on the port of the entry chosen) and the Gemma
// (boards of qorp's platform); each chip read back against the .hex the IDE built. A qorp.cfg in
// the directory the IDE starts from and one in the data directory must change nothing, and a
// failed upload must show qorp's error line.
TEST(ArduinoIde, UploadUsingProgrammerWritesTheSketch) {
    SKIP_WITHOUT_IDE();
    const Ide& ide = the_ide();
    std::string dir = fs::path(ide.home).parent_path().string();
    fs::create_directories(dir + "/Blink");
    write_whole_file(dir + "/Blink/Blink.ino", blink);
    // Either, if read, would end every upload with status 20.
    write_whole_file(dir + "/qorp.cfg", "--vcc=70\n");
    write_whole_file(ide.prefix + "/share/qorp/qorp.cfg", "--vcc=70\n");
    // The programmer as its menu (or the preference) sets it. The core's board needs the flag
    // that Debian's core needs (README), qorp's boards have it.
    const std::string run = "/bin/bash " + ide.prefix + "/share/qorp/arduino/avr/ide-run ";
    const std::string bin = ide.prefix + "/bin/qorp -d ";
    struct {
        const char* board;
        std::string options;
        const char* programmer;
        std::string command; // how the IDE's line of what it runs begins
        const char* model;
        const char* chip;
    } cases[] = {{"arduino:avr:uno", "--useprogrammer " + core_flags, "qorp:qorp",
                  run + bin + "-p 1 -n ", "mega328P", "ATmega328P"},
                 {"qorp:avr:nano:cpu=atmega328old", "--useprogrammer", "qorp:qorp",
                  run + bin + "-p 1 -n ", "mega328P", "ATmega328P"},
                 {"qorp:avr:atmegang:cpu=atmega8", "", "qorp:qorp2",
                  run + "--programmer qorp:qorp2 " + ide.home +
                      "/Arduino/hardware/qorp/avr/programmers.txt " + bin + "-n ",
                  "mega8", "ATmega8"},
                 {"qorp:avr:gemma", "--useprogrammer", "qorp:qorp", run + bin + "-p 1 -n ",
                  "tiny85", "ATtiny85"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board);
        VirtualChip chip(c.model);
        std::string build = dir + "/build-" + std::string(c.model);
        fs::remove_all(build);
        fs::create_directories(build);
        ShellResult r =
            ide.java(dir, "QORP_SIM=" + shell_quote(chip.sim_value()), "processing.app.Base",
                     "--upload --verbose-upload --pref programmer=" + std::string(c.programmer) +
                         " --board " + c.board + " " + c.options + " --buildpath " +
                         shell_quote(build) + " Blink/Blink.ino");
        ASSERT_EQ(r.status, 0) << r.output;
        // The IDE's line of what it runs, then qorp's own lines, its summary last.
        EXPECT_NE(r.output.find("\n" + c.command), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\n" + std::string(c.chip) + " ("), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(" bytes written and verified, "), std::string::npos) << r.output;
        RunResult v = chip.run({"-v", "sketch.hex"},
                               {{"sketch.hex", read_whole_file(build + "/Blink.ino.hex")}});
        EXPECT_EQ(v.status, 0) << v.err;
    }

    // Without a chip in the socket the upload fails, and qorp's error line is the last thing
    // shown before the IDE's own line.
    ShellResult r = ide.java(dir, "QORP_SIM=empty", "processing.app.Base",
                             "--upload --useprogrammer --board arduino:avr:uno --pref "
                             "programmer=qorp:qorp " +
                                 core_flags + " Blink/Blink.ino");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("\nerror: no chip answers in the socket"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("the socket for its package, pin 1 first (`qorp -n help' names the "
                            "sockets)\nAn error occurred while uploading the sketch\n"),
              std::string::npos)
        << r.output;
}

// Sketch > Upload on qorp's boards runs qorp, whatever Tools > Programmer has ticked: the chip
// sits in qorp's socket, and a fresh IDE ticks a programmer of the core's, whose own tool the
// IDE runs for a board without an upload.protocol. For every board of qorp's platform, the
// command the IDE's own code makes for a plain Upload from fresh preferences, and with qorp's
// third entry chosen, runs qorp through the run script on the entry's port (port 1 for none of
// qorp's); then the IDE itself, from fresh preferences, uploads Blink to the Uno and the chip
// holds what the IDE built.
TEST(ArduinoIde, PlainUploadRunsQorpWhateverProgrammerIsTicked) {
    SKIP_WITHOUT_IDE();
    const Ide& ide = the_ide();
    std::string dir = fs::path(ide.home).parent_path().string() + "/plain";
    fs::create_directories(dir + "/fresh");
    const std::string fresh = dir + "/fresh/preferences.txt";
    const std::string hex = dir + "/build/Sketch.hex";
    std::vector<Board> supported = boards_qorp_takes();
    ASSERT_GE(supported.size(), 7u);
    std::vector<std::string> own;
    for (const Board& b : supported)
        own.push_back(b.own());
    std::map<std::string, Report> report = ask_ide(fresh, "qorp:qorp3", hex, own);

    // The commands run with a stand-in for qorp that prints the words it is given.
    const std::string qorp_word = ide.prefix + "/bin/qorp";
    const std::string stand_in = dir + "/qorp";
    write_stand_in(stand_in);
    auto run_words = [&](std::vector<std::string> words) {
        std::string line;
        for (std::string& w : words)
            line += " " + shell_quote(w == qorp_word ? stand_in : w);
        return run_shell(line);
    };
    std::string preference = report[own.front()].preference;
    ASSERT_FALSE(preference.empty());
    ASSERT_FALSE(preference.starts_with("qorp:")) << "the preferences are not fresh";
    const std::string run = ide.prefix + "/share/qorp/arduino/avr/ide-run";
    struct Upload {
        std::string board, step, expected;
        std::future<ShellResult> result;
    };
    std::vector<Upload> uploads;
    for (const Board& b : supported) {
        const Report& r = report[b.own()];
        ASSERT_EQ(r.failed, "") << b.own();
        ASSERT_EQ(r.preference, preference);
        std::string job = "word -n\nword " + b.mcu + "\nword " + hex + "\n";
        for (const auto& [step, expected] : std::map<std::string, std::string>{
                 {"upload " + preference,
                  "Tools > Programmer has none of qorp's entries ticked (it names `" + preference +
                      "'): the upload takes qorp (Corvet board on port 1)\nword -p\nword 1\n" +
                      job},
                 {"upload qorp:qorp3", "word -p\nword 3\n" + job}}) {
            auto command = r.commands.find(step);
            ASSERT_NE(command, r.commands.end()) << b.own() << ": " << step;
            // Nothing but the run script may be what the IDE would start (its words are not
            // shown: they would name another program).
            const std::vector<std::string>& words = command->second;
            ASSERT_TRUE(words.size() > 2 && words[0] == "/bin/bash" && words[1] == run)
                << b.own() << ": " << step << " does not run " << run;
            uploads.push_back(
                {b.own(), step, expected, std::async(std::launch::async, run_words, words)});
        }
    }
    for (Upload& u : uploads) {
        SCOPED_TRACE(u.board + ": " + u.step);
        ShellResult r = u.result.get();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, u.expected);
    }

    // The IDE from fresh preferences: Blink built and uploaded with Sketch > Upload.
    VirtualChip chip("mega328P");
    std::string build = dir + "/build-uno";
    fs::create_directories(build);
    fs::create_directories(dir + "/Blink");
    write_whole_file(dir + "/Blink/Blink.ino", blink);
    ShellResult r = ide.java(
        dir, "QORP_SIM=" + shell_quote(chip.sim_value()), "processing.app.Base",
        "--upload --verbose-upload --preferences-file " + shell_quote(fresh) +
            " --board qorp:avr:uno --buildpath " + shell_quote(build) + " Blink/Blink.ino");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("\n/bin/bash " + run + " --programmer " + preference + " "),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("\nTools > Programmer has none of qorp's entries ticked"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("\nATmega328P ("), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" bytes written and verified, "), std::string::npos) << r.output;
    RunResult v =
        chip.run({"-v", "sketch.hex"}, {{"sketch.hex", read_whole_file(build + "/Blink.ino.hex")}});
    EXPECT_EQ(v.status, 0) << v.err;
}

// For every board of the core whose chip qorp takes, and its copy in qorp's platform: the
// IDE's Tools > Programmer menu for qorp's board lists qorp's three entries, and the command
// lines of Burn Bootloader, as the IDE expands them, do on a virtual chip what the board says
// (or refuse a bootloader the core lacks or that does not fit, with the chip untouched), empty
// values included.
TEST(ArduinoIde, BurnBootloaderOnEveryBoardQorpTakes) {
    SKIP_WITHOUT_IDE();
    const Ide& ide = the_ide();
    std::vector<Board> supported = boards_qorp_takes();
    // The Uno, the Nano's three, the NG's two and the Gemma among them.
    ASSERT_GE(supported.size(), 7u);

    std::vector<std::string> fqbns;
    for (const Board& b : supported) {
        fqbns.push_back(b.fqbn);
        fqbns.push_back(b.own());
    }
    std::string dir = fs::path(ide.home).parent_path().string();
    std::map<std::string, Report> report =
        ask_ide(dir + "/burn-preferences.txt", "qorp:qorp", dir + "/Sketch.hex", fqbns);

    // Each board of the core burnt on a chip of its own, four at a time.
    struct Outcome {
        int erase = -1, bootloader = -1;
        std::string output;
    };
    std::string chips = dir + "/chips";
    fs::create_directories(chips);
    auto state = [&](size_t i) { return chips + "/" + std::to_string(i); };
    auto run_words = [](const std::string& sim, const std::vector<std::string>& words) {
        std::string line = "QORP_SIM=" + shell_quote(sim);
        for (const std::string& w : words)
            line += " " + shell_quote(w);
        return run_shell(line);
    };
    auto burn = [&](size_t i) {
        const Report& r = report.at(supported[i].fqbn);
        std::string sim = supported[i].mcu + ",state=" + state(i);
        Outcome o;
        ShellResult e = run_words(sim, r.commands.at("erase"));
        o.erase = e.status;
        o.output = e.output;
        if (e.status == 0) {
            ShellResult b = run_words(sim, r.commands.at("bootloader"));
            o.bootloader = b.status;
            o.output += b.output;
        }
        return o;
    };
    auto burns = [](const Report& r) {
        return r.failed.empty() && r.commands.count("erase") && r.commands.count("bootloader");
    };
    for (const Board& b : supported)
        ASSERT_TRUE(burns(report[b.fqbn])) << b.fqbn << ": " << report[b.fqbn].failed;
    std::vector<Outcome> outcomes(supported.size());
    for (size_t from = 0; from < supported.size(); from += 4) {
        std::vector<std::future<Outcome>> batch;
        for (size_t i = from; i < std::min(from + 4, supported.size()); ++i)
            batch.push_back(std::async(std::launch::async, burn, i));
        for (size_t i = from; i < std::min(from + 4, supported.size()); ++i)
            outcomes[i] = batch[i - from].get();
    }

    for (size_t i = 0; i < supported.size(); ++i) {
        const Board& b = supported[i];
        SCOPED_TRACE(b.fqbn);
        const Report& core_board = report[b.fqbn];
        const Report& own = report[b.own()];
        ASSERT_TRUE(burns(own)) << own.failed;
        // qorp's board lists qorp; its commands are the core board's, the bootloader reached
        // through qorp's platform.
        for (const char* entry :
             {"qorp:qorp qorp (Corvet board on port 1)", "qorp:qorp2 qorp (Corvet board on port 2)",
              "qorp:qorp3 qorp (Corvet board on port 3)"})
            EXPECT_NE(std::find(own.programmers.begin(), own.programmers.end(), entry),
                      own.programmers.end())
                << entry;
        EXPECT_EQ(own.commands.at("bootloader"), core_board.commands.at("bootloader"));
        std::string file = core + "/bootloaders/" + b.values.at("file");
        for (const Report* r : {&core_board, &own})
            EXPECT_EQ(fs::weakly_canonical(r->commands.at("erase").back()),
                      fs::weakly_canonical(file));

        const Outcome& o = outcomes[i];
        std::string sim = b.mcu + ",state=" + state(i);
        const std::string& image = core_board.commands.at("erase").back();
        if (!fs::exists(file)) {
            // Debian's core lacks some bootloaders: refused before the board is opened.
            EXPECT_EQ(o.erase, 40) << o.output;
            EXPECT_NE(o.output.find("error: can't open `" + image + "'"), std::string::npos)
                << o.output;
            EXPECT_FALSE(fs::exists(state(i)));
            continue;
        }
        if (hex_end(file) > flash_size(b.mcu)) {
            // Debian's Optiboot for the ATmega328 reaches past the chip's 32 KiB: refused once
            // the chip is known, before anything is written.
            EXPECT_EQ(o.erase, 32) << o.output;
            EXPECT_NE(o.output.find("error: flash: program size > memory size"), std::string::npos)
                << o.output;
            std::string fresh = b.mcu + ",state=" + state(i) + ".fresh";
            for (const char* read : {"-r p", "-r f"})
                EXPECT_EQ(run_on(sim, "-n " + b.mcu + " " + read).output,
                          run_on(fresh, "-n " + b.mcu + " " + read).output);
            continue;
        }
        ASSERT_EQ(o.erase, 0) << o.output;
        ASSERT_EQ(o.bootloader, 0) << o.output;
        EXPECT_EQ(run_on(sim, "-n " + b.mcu + " -v " + shell_quote(file)).status, 0);
        // The fuses and lock bits as plain qorp writes the board's values on a fresh chip, an
        // empty value leaving its byte as the factory set it.
        std::string reference = b.mcu + ",state=" + state(i) + ".ref";
        std::string args = "-n " + b.mcu;
        for (const auto& [option, key] :
             std::map<std::string, std::string>{{"--low=", "low_fuses"},
                                                {"--high=", "high_fuses"},
                                                {"--ext=", "extended_fuses"},
                                                {"--lock=", "lock_bits"}})
            if (!b.values.at(key).empty()) args += " " + option + b.values.at(key);
        ShellResult ref = run_on(reference, args);
        ASSERT_EQ(ref.status, 0) << ref.output;
        EXPECT_EQ(fuses_of(sim, b.mcu), fuses_of(reference, b.mcu));
    }
}

// The run script of the patterns on its own, with a qorp.cfg in its directory that would end
// every run with status 20: empty fuse and lock values are left out, a value the board lacks
// stops it before qorp runs, qorp's status comes through.
TEST(ArduinoIde, RunScriptLeavesOutWhatTheBoardLeavesEmpty) {
    std::string dir = scratch_dir() + ".run";
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_whole_file(dir + "/qorp.cfg", "--vcc=70\n");
    const std::string run_script =
        "bash " + shell_quote(QORP_SOURCE_DIR "/examples/arduino/avr/ide-run") + " ";
    VirtualChip chip("mega8");
    struct {
        const char* what;
        std::string words;
        int status;
        const char* output;
        const char* fuses;
    } cases[] = {
        {"an empty extended fuse", "-n atmega8 --ext= --high=0xca --low=0xdf --lock=0x0F", 0, "",
         "; Low: DF  High: CA  Lock: CF"},
        {"an empty lock", "-n atmega8 --high=0xca --lock=", 0, "", "; Low: DF  High: CA  Lock: CF"},
        {"a value the board lacks", "-n atmega8 --low={bootloader.low_fuses}", 20,
         "error: the board gives no bootloader.low_fuses (`--low={bootloader.low_fuses}'); "
         "nothing was done\n",
         "; Low: DF  High: CA  Lock: CF"},
        {"qorp's own refusal", "-n atmega8 --low=E2", 20, "error: ", "; Low: DF  High: CA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShellResult r =
            run_shell("cd " + shell_quote(dir) + " && QORP_SIM=" + shell_quote(chip.sim_value()) +
                      " " + run_script + shell_quote(qorp) + " " + c.words);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << r.output;
        EXPECT_EQ(fuses_of(chip.sim_value(), "atmega8").rfind(c.fuses, 0), 0u);
    }
    ShellResult r = run_shell(run_script + "/nowhere/qorp -n atmega8");
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.output, "error: qorp is not at `/nowhere/qorp': install it again, or set "
                        "tools.qorp.path in platform.txt\n");
}

// The port a plain Upload takes, as the run script finds it from the programmer the IDE names:
// the words of qorp's entry, those of the entry `qorp' (port 1) for any other programmer or none,
// and a refusal, before qorp runs, for an entry that is not there.
TEST(ArduinoIde, RunScriptTakesThePortOfTheProgrammerTicked) {
    std::string dir = scratch_dir() + ".port";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string stand_in = dir + "/qorp";
    write_stand_in(stand_in);
    const std::string installed = QORP_SOURCE_DIR "/examples/arduino/avr/programmers.txt";
    // A copy's entries as the IDE reads them on Linux: spaces around the key and the value, the
    // later line of a key over the earlier, a key for Linux as the plain key and one for another
    // system left out, an entry without port words (qorp's own default, port 1).
    const std::string copy = dir + "/programmers.txt";
    write_whole_file(copy, "  board9.name = qorp (card at 0xD010)\n"
                           "board9.program.extra_params=-p 0xBAD\n"
                           "board9.program.extra_params.linux = -p 0xD010 \n"
                           "board9.program.extra_params.windows=-p 0xBAD\n"
                           "# board8.program.extra_params=-p 2\n"
                           "board8.name=qorp (the default port)\n"
                           "qorp.name=qorp (Corvet board on the card)\n"
                           "qorp.program.extra_params=-p 0x3BC\n");
    const std::string job = "word -n\nword atmega8\nword x.hex\n";
    struct {
        const char* what;
        std::string programmer, file;
        int status;
        std::string output;
    } cases[] = {
        {"qorp's entry", "qorp:qorp2", installed, 0, "word -p\nword 2\n" + job},
        {"a programmer of another platform", "arduino:isp", installed, 0,
         "Tools > Programmer has none of qorp's entries ticked (it names `arduino:isp'): the "
         "upload takes qorp (Corvet board on port 1)\nword -p\nword 1\n" +
             job},
        {"no programmer in the preferences", "{programmer}", installed, 0,
         "Tools > Programmer has none of qorp's entries ticked (it names none): the upload takes "
         "qorp (Corvet board on port 1)\nword -p\nword 1\n" +
             job},
        {"an entry of a copy", "qorp:board9", copy, 0, "word -p\nword 0xD010\n" + job},
        {"an entry without port words", "qorp:board8", copy, 0, job},
        {"the copy's entry `qorp' for another programmer", "arduino:isp", copy, 0,
         "Tools > Programmer has none of qorp's entries ticked (it names `arduino:isp'): the "
         "upload takes qorp (Corvet board on the card)\nword -p\nword 0x3BC\n" +
             job},
        {"an entry the file lacks", "qorp:qorp9", installed, 20,
         "error: Tools > Programmer names `qorp:qorp9', which `" + installed +
             "' has no entry for: pick one of qorp's entries there; nothing was done\n"},
        {"a copy without the entry `qorp'", "arduino:isp", dir + "/lacking.txt", 20,
         "error: `" + dir +
             "/lacking.txt' has no entry `qorp' for the upload to take: install qorp again, or "
             "pick one of qorp's entries in Tools > Programmer; nothing was done\n"},
        {"no programmers file", "qorp:qorp", dir + "/none.txt", 20,
         "error: can't read `" + dir +
             "/none.txt', which names qorp's ports: install qorp again; nothing was done\n"},
    };
    write_whole_file(dir + "/lacking.txt", "board8.name=x\n");
    std::vector<std::future<ShellResult>> runs;
    for (const auto& c : cases)
        runs.push_back(std::async(
            std::launch::async, run_shell,
            "bash " + shell_quote(QORP_SOURCE_DIR "/examples/arduino/avr/ide-run") +
                " --programmer " + shell_quote(c.programmer) + " " + shell_quote(c.file) + " " +
                shell_quote(stand_in) + " -n atmega8 x.hex"));
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ShellResult r = runs[i].get();
        EXPECT_EQ(r.status, cases[i].status);
        EXPECT_EQ(r.output, cases[i].output);
    }
}

// qorp's boards are the core's, as tools/arduino-boards writes them from the installed core.
TEST(ArduinoIde, BoardsFollowTheCore) {
    if (!fs::exists(core + "/boards.txt")) GTEST_SKIP() << "no Arduino AVR core in " << core;
    ShellResult r = run_shell(shell_quote(QORP_SOURCE_DIR "/tools/arduino-boards") + " " +
                              shell_quote(qorp) + " " + shell_quote(core + "/boards.txt"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, read_whole_file(QORP_SOURCE_DIR "/examples/arduino/avr/boards.txt"))
        << "run tools/arduino-boards again";
}
