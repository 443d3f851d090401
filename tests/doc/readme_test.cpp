// The README's examples run on the virtual board: each output it shows, each message it quotes,
// is what the program says for that input today. "..." in a quoted text stands for what the
// README leaves out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_chip.h"
#include "support/e2e.h"
#include "support/terminal.h"

namespace fs = std::filesystem;

namespace {

const std::string readme_path = QORP_SOURCE_DIR "/README.md";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The text with every run of blanks and line ends as one blank, so that a quote the README wraps
// reads as one line.
std::string flat(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '\t';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// Whether `text` holds `quote`, where each "..." of the quote stands for any text: its pieces
// in turn, each after the one before.
bool holds(const std::string& text, const std::string& quote) {
    size_t at = 0;
    for (size_t from = 0; from <= quote.size();) {
        size_t dots = quote.find("...", from);
        std::string piece = quote.substr(from, dots == std::string::npos ? dots : dots - from);
        // The blanks beside "..." stand apart from the words left out, not in the text.
        if (from > 0) piece.erase(0, piece.find_first_not_of(' '));
        if (dots != std::string::npos) piece.erase(piece.find_last_not_of(' ') + 1);
        if (!piece.empty()) {
            at = text.find(piece, at);
            if (at == std::string::npos) return false;
            at += piece.size();
        }
        if (dots == std::string::npos) break;
        from = dots + 3;
    }
    return true;
}

// The lines of the fenced block whose first line is `first`, that line left out.
std::vector<std::string> block(const std::string& first) {
    std::vector<std::string> lines = lines_of(read_whole_file(readme_path));
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i] != first || lines[i - 1].rfind("```", 0) != 0) continue;
        std::vector<std::string> body;
        for (size_t j = i + 1; j < lines.size() && lines[j].rfind("```", 0) != 0; ++j)
            body.push_back(lines[j]);
        return body;
    }
    ADD_FAILURE() << "README has no block beginning with " << first;
    return {};
}

// Intel HEX of `size` bytes at `from`, each 0xCC with its address mixed in.
std::string hex_of(size_t from, size_t size) {
    return to_intel_hex(patterned_image(from + size, from, size));
}

// A fuse file saved from a factory-fresh chip of `model`.
std::string fuse_file_of(const char* model) {
    return VirtualChip(model).run({"-r", "f"}).out;
}

// firmware built from the README's own C example, for the ATmega328P.
std::string readme_firmware() {
    std::vector<std::string> lines = block("#include <avr/io.h>");
    std::string source = "#include <avr/io.h>\n";
    for (const std::string& line : lines)
        source += line + "\n";
    source += "int main(void) { return table[0]; }\n";
    std::string dir = scratch_dir() + ".fw";
    fs::remove_all(dir);
    write_whole_file(dir + "/fw.c", source);
    ShellResult r =
        run_shell("cd " + shell_quote(dir) + " && avr-gcc -mmcu=atmega328p -Os -o fw.elf fw.c");
    EXPECT_EQ(r.status, 0) << r.output;
    return read_whole_file(dir + "/fw.elf");
}

} // namespace

// Each message the README quotes, from the run that gives it.
TEST(Readme, QuotedMessagesAreTheProgramsOwn) {
    const std::string readme = flat(read_whole_file(readme_path));
    const std::string firmware = readme_firmware();
    struct Case {
        const char* quote;              // as the README has it
        const char* chip;               // the virtual chip, with QORP_SIM options after it
        std::vector<std::string> setup; // a run that comes first on the same chip, if any
        std::vector<std::string> args;
        std::map<std::string, std::string> files;
        std::optional<std::string> cfg = {};
    };
    const std::map<std::string, std::string> blink = {
        {"blink-mega8.hex", read_whole_file(QORP_SOURCE_DIR "/examples/blink-mega8.hex")}};
    const std::vector<Case> cases = {
        {"Flash file `blink-mega8.hex': Intel HEX/S-records: Flash 90 bytes up to 0x000059",
         "mega8",
         {},
         {"-d", "blink-mega8.hex"},
         blink},
        {"note: `fw.elf' holds fuse and lock bytes (low E2 high D9 ext FD lock FF); add -F fw.elf "
         "to write them",
         "mega328P",
         {},
         {"fw.elf"},
         {{"fw.elf", firmware}}},
        {"error: `fw.elf' was built for 1E-95-0F (ATmega328P); the chip is ATmega8 (1E-93-07)",
         "mega8",
         {},
         {"fw.elf"},
         {{"fw.elf", firmware}}},
        {"error: format error in `fw.hex' at line 3: text after the checksum: "
         "`:0400000001020304F2 x'",
         "mega8",
         {},
         {"fw.hex"},
         {{"fw.hex", "\n\n:0400000001020304F2 x\n:00000001FF\n"}}},
        {"no end-of-file record: the file may be cut short",
         "mega8",
         {},
         {"fw.hex"},
         {{"fw.hex", ":0400000001020304F2\n"}}},
        {"error: `fw.hex' holds no data", "mega8", {}, {"fw.hex"}, {{"fw.hex", ":00000001FF\n"}}},
        {"error: erasing failed: the chip did not report ready (RDY/BSY stayed low)",
         "mega8,stuck",
         {},
         {"-e"},
         {}},
        {"error: Flash differs from `fw.hex' at 0x001A: the file has 0x0C, the chip 0xFF (3 "
         "bytes differ)",
         "mega8",
         {},
         {"-v", "fw.hex"},
         {{"fw.hex", ":03001A000C0D0EBC\n:00000001FF\n"}}},
        {"error: the chip is locked (lock byte 0xFC): ...", "mega8", {"-l"}, {"-r", "p"}, {}},
        {"error: can't write to standard output: it was closed when qorp started",
         "mega8",
         {},
         {"-r", "f", "-"},
         {}},
        {"can't open `p.hex': No such file or directory", "mega8", {}, {"p.hex"}, {}},
        {"no device is detected in any mode (...)", "empty", {}, {"-r", "i"}, {}},
        // A chip that answers in the parallel mode alone: SPIEN unprogrammed shuts out ISP.
        {"... `-8' in qorp.cfg line 2 starts detection at HVS and skips PAR: remove that line ...",
         "mega8",
         {"-f", "SPIEN=1"},
         {"-r", "i"},
         {},
         "-d\n-8\n"},
        {"... the lock bits (lock byte 0xFC) protect the fuses; `qorp -e' clears them, and erases "
         "Flash and EEPROM with them",
         "mega8",
         {"-l"},
         {"--low=0xE4"},
         {}},
        {"`t85.fus' line 1: the file holds the fuses of an ATtiny85, and the chip is an ATmega8 "
         "...",
         "mega8",
         {},
         {"t85.fus"},
         {{"t85.fus", fuse_file_of("tiny85")}}},
        {"option `--low' takes its value after `=': did you mean `--low=0xE2'?",
         "mega8",
         {},
         {"--low", "0xE2"},
         {}},
        {"... a fuse byte is 0x00 to 0xFF, eight binary digits, or *; did you mean `--low=0xE2'?",
         "mega8",
         {},
         {"--low=E2"},
         {}},
        {"... this read fills no Flash file (-r p would) ...; for the EEPROM read, name it "
         "`x.eep' or give it with -D",
         "mega8",
         {},
         {"-r", "e", "x.hex"},
         {}},
        {"SPIEN=1 cannot be written in in-system mode, ...; nothing was written: write it in a "
         "high-voltage mode, ...",
         "mega328P",
         {},
         {"-0", "-f", "SPIEN=1"},
         {}},
        {"Flash differs from `fw.hex' ...; the chip stopped answering (its signature reads "
         "FF-FF-FF, ...): the cable may have come loose or the chip's supply dipped",
         "mega8,brownout=20000",
         {},
         {"fw.hex"},
         {{"fw.hex", hex_of(0, 4096)}}},
        {"invalid device name: `m8x'", "mega8", {}, {"-n", "m8x", "-r", "i"}, {}},
        {"warning: the board no longer answers: the cable seems disconnected ...",
         "mega8,unplug=20000",
         {},
         {"fw.hex"},
         {{"fw.hex", hex_of(0, 4096)}}},
        {"unknown option `stat=x'; did you mean `state=x'?", "mega8,stat=x", {}, {"-r", "i"}, {}},
        {"error: `attiny2313a' is not taken: its factory low fuse is 0x62, not the ATtiny2313's "
         "0x64, so `*' would be wrong; take -n tiny2313 (same signature) with --low=0x62 for the "
         "factory value",
         "tiny2313",
         {},
         {"-n", "attiny2313a", "-r", "i"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quote);
        EXPECT_TRUE(holds(readme, c.quote)) << "the README does not say it";
        std::string model = c.chip;
        std::string options =
            model.find(',') == std::string::npos ? "" : model.substr(model.find(','));
        VirtualChip chip(model.substr(0, model.find(',')), options);
        if (!c.setup.empty()) {
            ASSERT_EQ(chip.run(c.setup).status, 0);
        }
        RunSpec job;
        job.args = c.args;
        job.files = c.files;
        job.cfg = c.cfg;
        job.close_stdout = c.args.size() == 3 && c.args[2] == "-";
        if (job.close_stdout) job.args.pop_back();
        job.env["QORP_SIM"] = model == "empty" ? "empty" : chip.sim_value();
        RunResult r = run_qorp(job);
        EXPECT_TRUE(holds(flat(r.out + r.err), c.quote)) << r.out << r.err;
    }
}

// The fuse listing, with the lines the README leaves out.
TEST(Readme, FuseListingIsTheProgramsOwn) {
    std::string quote;
    for (const std::string& line : block("$ qorp -r ff"))
        quote += line + "\n";
    RunResult r = VirtualChip("mega8").run({"-r", "ff"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds(r.out, quote)) << r.out;
    EXPECT_EQ(r.out.rfind(quote.substr(0, quote.find("...")), 0), 0u) << r.out;
}

// What a terminal shows of a 32 KiB write on the ATmega328P in in-system mode: the line while
// it runs and the lines at the end, the summary with the time the virtual board's clock gives
// for a real board.
TEST(Readme, TerminalLinesOfAWriteAreTheProgramsOwn) {
    std::vector<std::string> running = block("$ qorp -0 blink.hex");
    std::vector<std::string> done = block("Erasing. . . Ok");
    ASSERT_EQ(running.size(), 2u);
    ASSERT_EQ(done.size(), 3u);
    VirtualChip chip("mega328P");
    RunSpec job;
    job.args = {"-0", "blink.hex"};
    job.files = {{"blink.hex", hex_of(0, 32768)}};
    job.env["QORP_SIM"] = chip.sim_value();
    RunResult r = run_qorp_on_terminal(job);
    ASSERT_EQ(r.status, 0) << r.out;
    // Each state of the line that is drawn over, as it stood.
    std::vector<std::string> drawn;
    std::string frame;
    for (char c : r.out) {
        if (c == '\r' || c == '\n') {
            if (!frame.empty()) drawn.push_back(frame);
            frame.clear();
        } else {
            frame += c;
        }
    }
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), running[1]), drawn.end()) << r.out;

    std::vector<std::string> screen = screen_lines(r.out);
    ASSERT_EQ(screen.size(), 4u) << r.out;
    EXPECT_EQ(screen[0], "Erasing. . . Ok");
    EXPECT_EQ(screen[1], done[0]);
    EXPECT_EQ(screen[2], done[1]);
    std::smatch board;
    ASSERT_TRUE(
        std::regex_match(screen[3], board, std::regex("(.*, )([0-9]+\\.[0-9]+) s on a real board")))
        << screen[3];
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::stod(board[2]));
    EXPECT_EQ(board[1].str() + seconds + " s", done[2]);
}

// The rescue of a chip whose RESET pin is disabled, run as the README gives it; the comments
// that quote the program's output hold.
TEST(Readme, RescueRunsAsShown) {
    std::vector<std::string> lines = block("export QORP_SIM=tiny13,state=t13.chip");
    ASSERT_EQ(lines.size(), 4u);
    VirtualChip chip("tiny13");
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::string command = lines[i].substr(0, lines[i].find('#'));
        std::string comment = lines[i].substr(lines[i].find('#') + 2);
        std::istringstream words(command);
        std::vector<std::string> args;
        for (std::string w; words >> w;)
            if (w != "qorp") args.push_back(w);
        RunResult r = chip.run(args);
        std::smatch status;
        if (std::regex_search(comment, status, std::regex(" \\(status ([0-9]+)\\)$"))) {
            EXPECT_EQ(r.status, std::stoi(status[1])) << r.err;
            comment = comment.substr(0, status.position(0));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        // The second and third comments are what those runs say.
        if (i == 1 || i == 2) {
            EXPECT_TRUE(holds(flat(r.out + r.err), comment)) << r.out << r.err;
        }
    }
    EXPECT_NE(chip.run({"-r", "f"}).out.find("RSTDISBL=1"), std::string::npos);
}

// The production run with chip 3 stuck in its erase: the lines it shows, its status, the
// counter file and the log. A terminal shows the summaries and step lines that a pipe shows
// with -d; the prompts wait for a terminal's Enter and are left out.
TEST(Readme, BatchRunsAsShown) {
    std::vector<std::string> lines =
        block("$ export QORP_SIM=mega8,state=chip%d.chip,stuck,only=3");
    auto at = [&](const std::string& prompt) {
        auto it = std::find(lines.begin(), lines.end(), prompt);
        EXPECT_NE(it, lines.end()) << prompt;
        return it;
    };
    auto command_end = at("       --log=chips.csv blink.hex");
    auto status_line = at("$ echo $?");
    auto serial_line = at("$ cat serial.txt");
    auto log_line = at("$ cat chips.csv");
    auto python_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("$ python3", 0) == 0;
    });
    ASSERT_NE(python_line, lines.end());
    std::string qorp_args = lines[0].substr(7, lines[0].size() - 9) + " " +
                            command_end->substr(command_end->find_first_not_of(' '));

    auto run = [&](const std::string& extra) {
        std::string dir = scratch_dir() + ".batch" + extra;
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(QORP_SOURCE_DIR "/examples/blink-mega8.hex", dir + "/blink.hex");
        ShellResult r = run_shell("cd " + shell_quote(dir) +
                                  " && export QORP_SIM=mega8,state=chip%d.chip,stuck,only=3 && "
                                  "printf '\\n\\nq\\n' | " +
                                  shell_quote(QORP_BINARY) + " " + extra + " " + qorp_args);
        return std::make_pair(dir, r);
    };
    auto [dir, plain] = run("");
    auto [debug_dir, debug] = run("-d");
    EXPECT_EQ(std::to_string(plain.status), *(status_line + 1));
    for (auto it = command_end + 1; it != status_line; ++it) {
        std::string line = *it;
        if (line.rfind("Take the chip out", 0) == 0) continue;
        SCOPED_TRACE(line);
        std::vector<std::string> got = lines_of(plain.output);
        bool shown = std::find(got.begin(), got.end(), line) != got.end();
        if (!shown) {
            got = lines_of(debug.output);
            shown = std::find(got.begin(), got.end(), line) != got.end();
        }
        EXPECT_TRUE(shown) << plain.output << "\n-d:\n" << debug.output;
    }
    EXPECT_EQ(read_whole_file(dir + "/serial.txt"), *(serial_line + 1) + "\n");
    // The log as the README shows it, each line's time aside; CSV ends its lines with CR LF.
    std::vector<std::string> log = lines_of(read_whole_file(dir + "/chips.csv"));
    for (std::string& line : log)
        if (!line.empty() && line.back() == '\r') line.pop_back();
    ASSERT_EQ(log.size(), size_t(python_line - log_line - 1));
    EXPECT_EQ(log[0], *(log_line + 1));
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_EQ(log[i].substr(log[i].find(',')),
                  (log_line + 1 + i)->substr((log_line + 1 + i)->find(',')));
    ShellResult csv = run_shell("cd " + shell_quote(dir) + " && " + python_line->substr(2));
    EXPECT_EQ(csv.output, *(python_line + 1) + "\n");
}

// The version the README's package name, the manual page's header and the Arduino platform give
// is the program's own, so that a new version leaves none of them behind.
TEST(Readme, VersionIsTheProgramsOwn) {
    RunResult r = VirtualChip("mega8").run({"-V"});
    std::smatch version;
    ASSERT_TRUE(std::regex_search(r.out, version, std::regex("qorp v([0-9.]+) - ")))
        << r.out << r.err;
    const std::string v = version[1];
    EXPECT_NE(read_whole_file(readme_path).find("build-deb/qorp_" + v + "_<arch>.deb"),
              std::string::npos);
    const std::string manual = read_whole_file(QORP_SOURCE_DIR "/doc/qorp.1");
    EXPECT_NE(manual.substr(0, manual.find('\n')).find(" \"qorp " + v + "\" "), std::string::npos)
        << manual.substr(0, manual.find('\n'));
    EXPECT_NE(read_whole_file(QORP_SOURCE_DIR "/examples/arduino/avr/platform.txt")
                  .find("\nversion=" + v + "\n"),
              std::string::npos);
}
