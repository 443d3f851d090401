// The bash completion, in a real bash with Debian's bash-completion: first its answers for
// single words, then whole lines typed on a terminal, where readline splits the words at "="
// and the completion is found where bash-completion looks for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace fs = std::filesystem;

namespace {

const std::string completion = QORP_SOURCE_DIR "/completion/qorp";
const std::string bash_completion = "/usr/share/bash-completion/bash_completion";

// The replies for the last word of `words` (blank-separated, no "="), sorted on one line, and
// the options the completion set; run in `dir`.
std::string replies(const std::string& dir, const std::string& words) {
    std::string script =
        "cd " + shell_quote(dir) +
        " || exit 1\n"
        ". " +
        bash_completion +
        "\n"
        ". " +
        shell_quote(completion) +
        "\n"
        "compopt() { local IFS=' '; options+=\" $*\"; }\n"
        "COMP_LINE=" +
        shell_quote(std::string(QORP_BINARY) + " " + words) +
        "\n"
        "COMP_POINT=${#COMP_LINE}\n"
        "read -ra COMP_WORDS <<<\"$COMP_LINE\"\n"
        "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_qorp qorp \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "sorted=$(printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | xargs)\n"
        "echo \"$sorted${options:+ |$options}\"\n";
    ShellResult r = run_shell("bash --norc --noprofile -c " + shell_quote(script));
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

// Runs an interactive bash on a terminal, types `input` once the first prompt shows, and
// gives everything it printed.
std::string typed(const std::string& rcfile, const std::string& input) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
    std::string slave = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        close(master);
        setenv("TERM", "dumb", 1);
        execlp("bash", "bash", "--noprofile", "--rcfile", rcfile.c_str(), "-i", nullptr);
        _exit(127);
    }
    std::string output;
    bool sent = false;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 60) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break; // bash has ended and closed the terminal
            output.append(buf, static_cast<size_t>(n));
        }
        if (!sent && output.find("READY> ") != std::string::npos) {
            if (write(master, input.data(), input.size()) != ssize_t(input.size())) break;
            sent = true;
        }
    }
    close(master);
    waitpid(pid, nullptr, 0);
    return output;
}

} // namespace

TEST(Completion, CompletesOptionsValuesChipsFusesAndFiles) {
    std::string dir = scratch_dir();
    for (const char* name : {"a.hex", "b.eep", "c.fus", "d.txt", "e.ELF", "f.s19"})
        write_whole_file(dir + "/" + name, "");
    fs::create_directory(dir + "/sub");
    struct {
        const char* words;
        const char* expected;
    } cases[] = {
        {"-r ", "e f ff fff i p"},
        {"-p ", "1 2 3"},
        // Table names, -mmcu names and short names alike.
        {"-n m32", "m32 m323 m324a m324p m324pa m328 m328p m32a"},
        {"-n attiny2", "attiny22 attiny2313 attiny24 attiny24a attiny25 attiny26 attiny261 "
                       "attiny261a attiny28"},
        // Chip names in any letter case, as -n takes them.
        {"-n ATtiny8", "attiny84 attiny84a attiny85 attiny861 attiny861a"},
        {"-n MEGA644", "mega644 mega644A mega644P mega644pa"},
        {"-n M8A", "m8a"},
        {"-n HE", "help"},
        {"-n 90S23", "90S2313 90S2323 90S2333 90S2343"},
        // Fuse bits only once a chip is named, from its own section of fuses.cfg.
        {"-n mega8 -f CKS", "CKSEL0= CKSEL1= CKSEL2= CKSEL3= | -o nospace"},
        // Bash replaces only the text after the word's last "=", so that is what comes back.
        {"-ntiny13 -f CKSEL0=0,CK", "0,CKDIV8= 0,CKSEL0= 0,CKSEL1= | -o nospace"},
        {"-f h", "heeelp heelp help | -o nospace"},
        {"-n mega8 -f ", "BLB01= BLB02= BLB11= BLB12= BODEN= BODLEVEL= BOOTRST= BOOTSZ0= BOOTSZ1= "
                         "CKOPT= CKSEL0= CKSEL1= CKSEL2= CKSEL3= EESAVE= LB1= LB2= RSTDISBL= "
                         "SPIEN= SUT0= SUT1= WDTON= heeelp heelp help | -o nospace"},
        {"--vc", "--vcc= | -o nospace"},
        {"-", ""}, // checked below: every option
        // File words by their ending, in either case, and directories to go into.
        {"", "a.hex b.eep c.fus e.ELF f.s19 sub | -o filenames"},
        {"-C ", "a.hex e.ELF f.s19 sub | -o filenames"},
        {"-D ", "a.hex b.eep f.s19 sub | -o filenames"},
        {"-F ", "a.hex c.fus e.ELF f.s19 sub | -o filenames"},
        {"-s ", ""},
        // The production run's values: a place's memory, any file for the counter and the log.
        {"--serial=", "eeprom: flash: | -o nospace"},
        {"--log=", "a.hex b.eep c.fus d.txt e.ELF f.s19 sub | -o filenames"},
        {"--batch=", ""},
    };
    for (const auto& c : cases) {
        if (std::string(c.words) == "-") continue;
        SCOPED_TRACE(c.words);
        EXPECT_EQ(replies(dir, c.words), std::string(c.expected) + "\n");
    }
    std::string options = replies(dir, "-");
    for (const char* option :
         {"-V", "--version", "-n", "--name=", "-r", "--read=", "-0", "--isp", "-Q", "--quiet", "-I",
          "--low=", "--vpp=", "--batch", "--serial=", "--serial-file=", "--log="})
        EXPECT_NE((" " + options).find(std::string(" ") + option + " "), std::string::npos)
            << option << " in " << options;

    // The chip table the run would read: here the one in the current directory.
    write_whole_file(dir + "/chips.cfg", "; mine\nfoo 1E 93 07 8192 64 512 4 9 1 FC 2 4 FF FF 00 "
                                         "E1 D9 FF 4 5 9 FF 5\n= foo fu\n");
    EXPECT_EQ(replies(dir, "-n f"), "foo fu\n");
}

TEST(Completion, WholeLinesOnATerminal) {
    std::string dir = scratch_dir();
    // Where bash-completion looks for a command's completion: share/bash-completion/completions
    // under each of XDG_DATA_DIRS.
    fs::create_directories(dir + "/share/bash-completion/completions");
    fs::copy_file(completion, dir + "/share/bash-completion/completions/qorp");
    fs::create_directories(dir + "/work");
    write_whole_file(dir + "/work/blink.hex", "");
    write_whole_file(dir + "/work/notes.txt", "");
    std::string rcfile = dir + "/rc";
    write_whole_file(rcfile, "PS1='READY> '\n"
                             "export XDG_DATA_DIRS=" +
                                 shell_quote(dir + "/share") +
                                 "\n"
                                 "export PATH=" +
                                 shell_quote(fs::path(QORP_BINARY).parent_path().string()) +
                                 ":$PATH\n"
                                 ". " +
                                 bash_completion +
                                 "\n"
                                 "bind 'set bell-style none'\n"
                                 "cd " +
                                 shell_quote(dir + "/work") + "\n");
    // Each line: completions typed with Tab, then the finished line is shown word by word:
    // Ctrl-A goes to its start, where printf is put in front of it.
    const std::string show = "\x01printf '[%s]' \r";
    std::string output =
        typed(rcfile, "qorp -n t23\t" + show + "qorp -n ATtiny231\t" + show + "qorp --name=t86\t" +
                          show + "qorp -n mega8 -f RSTD\t1,SPI\t0" + show + "qorp --vp\t130 bl\t" +
                          show + "qorp -C no\t" + show + "exit\r");
    for (const char* line : {"[qorp][-n][t2313]", "[qorp][-n][attiny2313]", "[qorp][--name=t861]",
                             "[qorp][-n][mega8][-f][RSTDISBL=1,SPIEN=0]",
                             "[qorp][--vpp=130][blink.hex]", "[qorp][-C][no]"})
        EXPECT_NE(output.find(line), std::string::npos) << line << " not in:\n" << output;
}
