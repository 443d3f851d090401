#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "fuses/fuse_file.h"
#include "fuses/fuse_fixture.h"
#include "support/e2e.h"

namespace {

const std::string V = "\xB3";
const std::string C = "\xC0";
const std::string H = "\xC4";
const std::string HEADER = "; 0 = programmed, 1 = unprogrammed\n";
const std::string CHIP_LINE = "; ATmega8\n";

// The user's locale as the environment names it, for one test.
class ScopedLocale {
  public:
    explicit ScopedLocale(const char* name) {
        const char* old = std::getenv("LC_ALL");
        if (old != nullptr) saved_ = old;
        setenv("LC_ALL", name, 1);
    }
    ~ScopedLocale() {
        if (saved_)
            setenv("LC_ALL", saved_->c_str(), 1);
        else
            unsetenv("LC_ALL");
    }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

  private:
    std::optional<std::string> saved_;
};

std::string file_names_in(const std::string& dir) {
    std::string names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return "?";
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names += n + " ";
    }
    closedir(d);
    return names;
}

class FuseFile : public FuseTest {
  protected:
    void SetUp() override {
        FuseTest::SetUp();
        describe({
            {0, "CKSEL0", "Clock select"},
            {13, "SPIEN", ""},
            {24, "LB1", "Lock bit"},
        });
        set_bytes_read();
    }

    static void set_bytes_read() {
        chip_state.fuse[0] = 0x5A;
        chip_state.fuse[1] = 0xA5;
        chip_state.fuse[2] = 0x3C;
        chip_state.lock = 0xC3;
        const uint8_t cal[4] = {0x11, 0x22, 0x33, 0x44};
        std::memcpy(chip_state.calibration, cal, sizeof cal);
    }

    std::string stdout_of_print_fuses(int use_defaults, int* status, std::string* err = nullptr) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        *status = print_fuses(use_defaults, nullptr);
        std::string e = testing::internal::GetCapturedStderr();
        if (err != nullptr) *err = e;
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(FuseFile, DrawingOfOneByteIsExact) {
    ScopedLocale locale("C");
    clear_fuse_list();
    describe({{0, "N0", ""}, {1, "N1", ""}, {2, "N2", ""}, {3, "N3", ""}, {7, "N7", ""}});
    std::string path = scratch_dir() + "/drawing";
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    print_fuse_byte(0, 0xE1, out);
    std::fclose(out);
    std::string expected = "\n1---0001   (Low)\n";
    expected += V + "   " + V + V + V + C + H + H + " N0\n";
    expected += V + "   " + V + V + C + H + H + H + " N1\n";
    expected += V + "   " + V + C + H + H + H + H + " N2\n";
    expected += V + "   " + C + H + H + H + H + H + " N3\n";
    expected += C + H + H + H + H + H + H + H + H + H + " N7\n";
    EXPECT_EQ(read_whole_file(path), expected);
}

struct DisplayCase {
    const char* what;
    int use_defaults;
    uint8_t fuse_bytes;
    uint8_t calib_bytes;
    int16_t detail_level;
    std::string out;
};

TEST_F(FuseFile, DisplayBySourceByteCountAndDetailLevel) {
    ScopedLocale locale("C");
    const DisplayCase cases[] = {
        {"read, three fuse bytes, plain list", 0, 3, 4, 0,
         CHIP_LINE + "; Low: 5A  High: A5  Ext: 3C  Lock: C3  Cal: 11 22 33 44\n" + HEADER +
             "CKSEL0=0\nSPIEN=1\nLB1=1\n"},
        // The help shows the defaults, no lock or calibration, and every lock bit as 1.
        {"help, one fuse byte, descriptions", 1, 1, 4, 1,
         CHIP_LINE + "; Low: E1\n" + HEADER +
             "CKSEL0=1  (Clock select)\nSPIEN=0\nLB1=1  (Lock bit)\n"},
        {"read, one fuse byte, drawing", 0, 1, 0, 2,
         CHIP_LINE + "; Low: 5A  Lock: C3\n" + HEADER + "\n-------0   (Low)\n       " + C + H + H +
             " CKSEL0  (Clock select)\n" + "\n-------1   (Lock)\n       " + C + H + H +
             " LB1  (Lock bit)\n"},
        {"help, two fuse bytes, drawing", 1, 2, 0, 2,
         CHIP_LINE + "; Low: E1  High: D9\n" + HEADER + "\n-------1   (Low)\n       " + C + H + H +
             " CKSEL0  (Clock select)\n" + "\n--0-----   (High)\n  " + C + H + H + H + H + H + H +
             H + " SPIEN\n" + "\n-------1   (Lock)\n       " + C + H + H + " LB1  (Lock bit)\n"},
        // Only four calibration bytes are ever held.
        {"read, more calibration bytes than held", 0, 2, 6, 0,
         CHIP_LINE + "; Low: 5A  High: A5  Lock: C3  Cal: 11 22 33 44\n" + HEADER +
             "CKSEL0=0\nSPIEN=1\nLB1=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_bytes_read(); // the help overwrites them with the defaults
        chip.fuse_bytes = c.fuse_bytes;
        chip.calib_bytes = c.calib_bytes;
        fuse_detail_level = c.detail_level;
        int status = -1;
        std::string err;
        EXPECT_EQ(stdout_of_print_fuses(c.use_defaults, &status, &err), c.out);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(err, "");
    }
}

// Without a serial fuse read, what ISP gets is a stand-in: a read lists no value (a locked chip
// would show as unlocked), the fuse help still lists the defaults.
TEST_F(FuseFile, IspChipWithoutFuseReadsShowsNoValue) {
    chip_state.read_over_isp = true;
    chip.fuse_protocol = 0;
    int status = -1;
    std::string err;
    std::string out = stdout_of_print_fuses(1, &status, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, CHIP_LINE + "; Low: E1  High: D9\n" + HEADER + "CKSEL0=1\nSPIEN=0\nLB1=1\n");
    EXPECT_EQ(status, 0);

    set_bytes_read();
    chip.calib_bytes = 0;
    out = stdout_of_print_fuses(0, &status, &err);
    EXPECT_EQ(err, "warning: ISP mode cannot read this chip's fuse and lock bits; they are listed "
                   "as not readable\n");
    const std::string mark = "  (not readable in ISP)\n";
    EXPECT_EQ(out, CHIP_LINE + "; Low: ??  High: ??  Lock: ??\n" + HEADER + "; CKSEL0" + mark +
                       "; SPIEN" + mark + "; LB1" + mark);
    EXPECT_EQ(status, 0);
}

TEST_F(FuseFile, PlainFileReadBackSetsEveryDescribedBit) {
    clear_fuse_list();
    // Every bit of the low byte, some of the high and lock bytes, none of the extended one.
    std::vector<FuseBit> bits;
    for (int n = 0; n < 8; ++n)
        bits.push_back({n, "L" + std::to_string(n), "d"});
    bits.push_back({9, "H1", ""});
    bits.push_back({14, "H6", ""});
    bits.push_back({24, "K0", ""});
    bits.push_back({29, "K5", ""});
    describe(bits);
    chip.fuse_bytes = 3;
    std::string path = scratch_dir() + "/chip.fus";
    ASSERT_EQ(print_fuses(0, path.c_str()), 0);
    EXPECT_EQ(read_whole_file(path),
              CHIP_LINE + "; Low: 5A  High: A5  Ext: 3C  Lock: C3  Cal: 11 22 33 44\n" + HEADER +
                  "L0=0\nL1=1\nL2=0\nL3=1\nL4=1\nL5=0\nL6=1\nL7=0\n"
                  "H1=0\nH6=0\nK0=1\nK5=0\n");

    reset_fuse_request();
    ASSERT_EQ(parse_fuses_file(path.c_str()), 0);
    EXPECT_EQ(fuse_record.fuse_write_mask, 0xB); // low, high and lock; ext has no described bit
    EXPECT_EQ(fuse_record.fuse_and[0], 0x5A);
    EXPECT_EQ(fuse_record.fuse_or[0], 0x5A);
    EXPECT_EQ(fuse_record.fuse_and[1], 0xBD); // H1, H6 forced to 0, the rest kept
    EXPECT_EQ(fuse_record.fuse_or[1], 0x00);
    EXPECT_EQ(fuse_record.fuse_and[2], 0xFF);
    EXPECT_EQ(fuse_record.fuse_or[2], 0x00);
    EXPECT_EQ(fuse_record.fuse_and[3], 0xDF); // K0 forced to 1, K5 to 0
    EXPECT_EQ(fuse_record.fuse_or[3], 0x01);
}

struct ReadCase {
    const char* what;
    std::string contents;
    int status;
    uint16_t write_mask;
    std::string err; // "@" stands for the file name
};

TEST_F(FuseFile, ReadingFuseFiles) {
    const std::string long_comment = "#" + std::string(198, 'c');
    const std::string ONLY_COMMENTS =
        "error: `@' sets no fuse or lock bit: it holds only comments and blank lines (lines such "
        "as CKSEL0=1 set them, as `qorp -r f FILE' saves them)\n";
    const ReadCase cases[] = {
        {"comments, empty lines, CR LF, several items", "# c\n\n;c\r\nCKSEL0=0,SPIEN=0\r\nLB1=1\n",
         0, 0xB, ""},
        {"no final line end", "LB1=0", 0, 0x8, ""},
        {"'#' only in the first column", "\n; c\n #x\n", 20, 0,
         "error: `@' line 3: invalid parameter: ` #x' (settings are NAME=0, NAME=1 or NAME=*, "
         "separated by commas)\n"},
        // What -r ff and -r fff write reads back: descriptions and the drawing's tree lines are
        // comment, a bit row sets the bits it shows.
        {"a list with descriptions", "; Low: E1\nCKSEL0=1  (Clock select)\nLB1=0  (Lock (bit) 1)\n",
         0, 0x9, ""},
        {"a description past a line's first piece", "CKSEL0=0  (" + std::string(250, 'd') + ")\n",
         0, 0x1, ""},
        {"a drawing in either character set",
         "\n-------0   (Low)\n       \xC0\xC4\xC4 CKSEL0  (Clock select)\n\n--1-----   (High)\n"
         "  \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 SPIEN\n",
         0, 0x3, ""},
        {"a bit row of dashes sets nothing", "--------   (Ext)\n", 20, 0, ONLY_COMMENTS},
        // A file that sets nothing would write no fuse and end as if it had.
        {"an empty file", "", 20, 0,
         "error: `@' sets no fuse or lock bit: it is empty (lines such as CKSEL0=1 set them, as "
         "`qorp -r f FILE' saves them)\n"},
        {"a listing cut after its header", "; ATmega8\n; Low: E1  High: D9  Lock: FF\n", 20, 0,
         ONLY_COMMENTS},
        {"a bit row from another chip", "\n------10   (Low)\n", 20, 0,
         "error: `@' line 2: bit 1 of the Low byte is no fuse bit of ATmega8: `------10   (Low)'; "
         "is the "
         "file another chip's?\n"},
        {"a bit row with more after its label", "-------0   (Low) x\n", 20, 0,
         "error: `@' line 1: invalid parameter: `-------0' (settings are NAME=0, NAME=1 or NAME=*, "
         "separated by commas)\n"},
        {"a description with nothing before it", "(Clock select)\n", 20, 0,
         "error: `@' line 1: invalid parameter: `(Clock select)' (settings are NAME=0, NAME=1 or "
         "NAME=*, separated by commas)\n"},
        {"a tree line's glyph later in a line is no drawing", "CKSEL0=0 \xC0\n", 20, 0x1,
         "error: `@' line 1: invalid parameter: ` \xC0' (settings are NAME=0, NAME=1 or NAME=*, "
         "separated by commas)\n"},
        {"unknown fuse", "SPIEN=0\nCKSEL3=1\n", 20, 0x2,
         "error: `@' line 2: unknown fuse: `CKSEL3': the ATmega8 has no fuse bit of that name; is "
         "the file "
         "another chip's?\n"},
        // The tail of an over-long comment must not be taken for a setting.
        {"over-long comment", long_comment + "CKSEL0=0\n", 20, 0, ONLY_COMMENTS},
        {"line end right after a full piece", long_comment + "\r\nbad\n", 20, 0,
         "error: `@' line 2: invalid parameter: `bad' (settings are NAME=0, NAME=1 or NAME=*, "
         "separated by commas)\n"},
    };
    std::string path = scratch_dir() + "/in.fus";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_fuse_request();
        write_whole_file(path, c.contents);
        testing::internal::CaptureStderr();
        int status = parse_fuses_file(path.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        std::string expected_err = c.err;
        if (auto at = expected_err.find('@'); at != std::string::npos)
            expected_err.replace(at, 1, path);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err, expected_err);
        EXPECT_EQ(fuse_record.fuse_write_mask, c.write_mask);
    }
}

struct RoundTripChip {
    const char* what;
    uint8_t fuse_bytes;
    std::vector<FuseBit> bits;
};

// Whatever the level a chip's fuses were saved at, and in either character set, the file sets
// the same bits to the same values as the plain list does.
TEST_F(FuseFile, EveryDetailLevelReadsBackAsThePlainList) {
    const RoundTripChip chips[] = {
        {"one fuse byte",
         1,
         {{0, "CKSEL0", "Clock select"},
          {3, "RSTDISBL", "Reset pin (PB5) becomes I/O"},
          {7, "BODLEVEL", ""},
          {25, "LB1", "Lock bit"},
          {26, "LB2", "Lock bit"}}},
        {"three fuse bytes",
         3,
         {{0, "L0", "d"},
          {1, "L1", ""},
          {5, "L5", "d"},
          {7, "L7", "d"},
          {8, "H0", "d"},
          {11, "H3", "d"},
          {14, "H6", ""},
          {16, "E0", "d"},
          {18, "E2", "d"},
          {24, "K0", "d"},
          {25, "K1", "d"},
          {29, "K5", ""}}},
    };
    std::string path = scratch_dir() + "/saved.fus";
    for (const auto& c : chips) {
        clear_fuse_list();
        describe(c.bits);
        chip.fuse_bytes = c.fuse_bytes;
        FuseRecord plain{};
        for (const char* locale : {"C", "C.UTF-8"}) {
            ScopedLocale scoped(locale);
            for (int16_t level = 0; level <= 2; ++level) {
                SCOPED_TRACE(std::string(c.what) + ", " + locale + ", level " +
                             std::to_string(level));
                set_bytes_read();
                fuse_detail_level = level;
                ASSERT_EQ(print_fuses(0, path.c_str()), 0);
                reset_fuse_request();
                testing::internal::CaptureStderr();
                EXPECT_EQ(parse_fuses_file(path.c_str()), 0);
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
                if (level == 0 && std::string(locale) == "C") plain = fuse_record;
                EXPECT_EQ(fuse_record.fuse_write_mask, plain.fuse_write_mask);
                for (int k = 0; k < 4; ++k) {
                    EXPECT_EQ(fuse_record.fuse_and[k], plain.fuse_and[k]) << k;
                    EXPECT_EQ(fuse_record.fuse_or[k], plain.fuse_or[k]) << k;
                }
            }
        }
        // And the plain list holds what was read, in every described bit.
        EXPECT_EQ(plain.fuse_write_mask, c.fuse_bytes == 1 ? 0x9 : 0xF);
        const uint8_t read[4] = {0x5A, 0xA5, 0x3C, 0xC3};
        for (const auto& b : c.bits) {
            int k = b.number / 8;
            uint8_t bit = static_cast<uint8_t>(1u << (b.number % 8));
            EXPECT_EQ(plain.fuse_and[k] & bit, read[k] & bit) << b.name;
            EXPECT_EQ(plain.fuse_or[k] & bit, read[k] & bit) << b.name;
        }
    }
}

// In a child, so that the file size limit stays there.
TEST_F(FuseFile, FailedSaveKeepsTheGoodFileAndGives42) {
    std::string dir = scratch_dir();
    std::string path = dir + "/good.fus";
    write_whole_file(path, "LB1=1\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{8, 8};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(print_fuses(0, path.c_str()));
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 42);
    EXPECT_EQ(read_whole_file(path), "LB1=1\n");
    EXPECT_EQ(file_names_in(dir), "good.fus ");
}

TEST_F(FuseFile, DeviceThatCannotTakeTheWriteGives42) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(print_fuses(1, "/dev/full"), 42);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("error: can't write `/dev/full': ") + std::strerror(ENOSPC) + "\n");
}

TEST_F(FuseFile, StandardOutputThatCannotTakeTheDisplayGives42) {
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDOUT_FILENO) < 0) _exit(99);
        _exit(print_fuses(1, nullptr));
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 42);
}

struct LocaleCase {
    const char* locale;
    std::string drawn;
};

// The drawing follows the user's character set wherever it goes, a file or a terminal.
TEST_F(FuseFile, DrawingIsUtf8InAUtf8LocaleAndCodePage437Elsewhere) {
    clear_fuse_list();
    describe({{1, "N1", ""}, {3, "N3", ""}});
    const std::string utf8_v = "\xE2\x94\x82", utf8_c = "\xE2\x94\x94", utf8_h = "\xE2\x94\x80";
    const LocaleCase cases[] = {
        {"C.UTF-8", "\n----1-0-   (Low)\n    " + utf8_v + " " + utf8_c + utf8_h + utf8_h + utf8_h +
                        " N1\n    " + utf8_c + utf8_h + utf8_h + utf8_h + utf8_h + utf8_h +
                        " N3\n"},
        // A UTF-8 locale that is not installed still tells what the user reads.
        {"xx_YY.utf8", "\n----1-0-   (Low)\n    " + utf8_v + " " + utf8_c + utf8_h + utf8_h +
                           utf8_h + " N1\n    " + utf8_c + utf8_h + utf8_h + utf8_h + utf8_h +
                           utf8_h + " N3\n"},
        {"C", "\n----1-0-   (Low)\n    " + V + " " + C + H + H + H + " N1\n    " + C + H + H + H +
                  H + H + " N3\n"},
        {"POSIX", "\n----1-0-   (Low)\n    " + V + " " + C + H + H + H + " N1\n    " + C + H + H +
                      H + H + H + " N3\n"},
    };
    std::string path = scratch_dir() + "/drawing";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        {
            ScopedLocale locale(c.locale);
            FILE* out = std::fopen(path.c_str(), "w");
            ASSERT_NE(out, nullptr);
            print_fuse_byte(0, 0xE9, out);
            std::fclose(out);
        }
        EXPECT_EQ(read_whole_file(path), c.drawn);

        termios raw{};
        cfmakeraw(&raw);
        int master = -1;
        std::fflush(stdout);
        pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("LC_ALL", c.locale, 1);
            print_fuse_byte(0, 0xE9, stdout);
            std::fflush(stdout);
            _exit(0);
        }
        std::string got;
        char buf[256];
        for (;;) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break; // EIO once the child has closed the terminal
            got.append(buf, static_cast<size_t>(n));
        }
        close(master);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        EXPECT_EQ(got, c.drawn);
    }
}

} // namespace

// A bit the chip's serial read does not report shows no value, only a mark, and
// only after an ISP read; in a saved file it is a comment, so writing the file back leaves the
// chip's real bit as it is.
TEST_F(FuseFile, BitsTheIspReadDoesNotReportAreMarked) {
    ScopedLocale locale("C");
    chip.fuse_protocol = 4;
    chip.calib_bytes = 0;
    chip.isp_unreported[1] = 0x30; // SPIEN, bit 13
    const std::string summary = CHIP_LINE + "; Low: 5A  High: ??  Lock: C3\n" + HEADER;
    const std::string mark = "  (not readable in ISP)";
    struct Case {
        const char* what;
        ProgMode mode;
        int use_defaults;
        int detail_level;
        std::string out;
    } cases[] = {
        {"ISP read, plain list", ISP, 0, 0, summary + "CKSEL0=0\n; SPIEN" + mark + "\nLB1=1\n"},
        {"ISP read, descriptions", ISP, 0, 1,
         summary + "CKSEL0=0  (Clock select)\n; SPIEN" + mark + "\nLB1=1  (Lock bit)\n"},
        {"ISP read, drawing", ISP, 0, 2,
         summary + "\n-------0   (Low)\n       " + C + H + H + " CKSEL0  (Clock select)\n" +
             "\n--?-----   (High)\n  " + C + H + H + H + H + H + H + H + " SPIEN" + mark + "\n" +
             "\n-------1   (Lock)\n       " + C + H + H + " LB1  (Lock bit)\n"},
        {"parallel read", PAR, 0, 0,
         CHIP_LINE + "; Low: 5A  High: A5  Lock: C3\n" + HEADER + "CKSEL0=0\nSPIEN=1\nLB1=1\n"},
        {"fuse help in ISP", ISP, 1, 0,
         CHIP_LINE + "; Low: E1  High: D9\n" + HEADER + "CKSEL0=1\nSPIEN=0\nLB1=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_bytes_read();
        chip_state.read_over_isp = c.mode == ISP;
        fuse_detail_level = c.detail_level;
        int status = -1;
        EXPECT_EQ(stdout_of_print_fuses(c.use_defaults, &status), c.out);
        EXPECT_EQ(status, 0);
    }

    // At every level, the unread bit stays out of what the file writes back.
    for (int16_t level = 0; level <= 2; ++level) {
        SCOPED_TRACE(level);
        set_bytes_read();
        chip_state.read_over_isp = true;
        fuse_detail_level = level;
        std::string path = scratch_dir() + "/isp.fus";
        ASSERT_EQ(print_fuses(0, path.c_str()), 0);
        reset_fuse_request();
        ASSERT_EQ(parse_fuses_file(path.c_str()), 0);
        EXPECT_EQ(fuse_record.fuse_write_mask, 0x9)
            << "the high byte's one described bit is a comment";
    }
}
