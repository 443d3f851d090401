#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "board/board.h"
#include "board/fake_port.h"
#include "platform/signals.h"

namespace {

constexpr PortRegister D = PORT_DATA;
constexpr PortRegister C = PORT_CONTROL;

using Accesses = std::vector<PortAccess>;

// The register-3 write that ends board_open.
const Accesses voltage_write(uint8_t code) {
    return {out_(D, code), out_(C, 0x83), out_(C, 0x00)};
}

class BoardTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_board_state(); }
    void TearDown() override {
        set_port_backend(nullptr);
        reset_board_state();
        signal_defer = 0;
    }
    void install(BoardFaults faults = {}) {
        set_port_backend(std::make_unique<FakeBoard>(log, faults));
    }
    Accesses last(size_t n) const {
        return Accesses(log.accesses.end() - static_cast<long>(n), log.accesses.end());
    }
    PortLog log;
};

TEST_F(BoardTest, VoltageCodes) {
    struct Case {
        uint16_t vcc, vpp, vaux;
        uint8_t code;
    };
    const Case cases[] = {
        {45, 120, 140, 0x0E}, // the defaults
        {49, 120, 140, 0x0E}, {50, 120, 140, 0x1E},    {75, 120, 140, 0x3E}, {30, 120, 140, 0x0E},
        {45, 125, 140, 0x88}, {45, 121, 140, 0x0E},    {45, 300, 140, 0x00}, {45, 50, 140, 0x8F},
        {45, 0, 140, 0x8F},   {45, 0xFFFF, 140, 0x00}, {45, 205, 140, 0x80}, {45, 209, 140, 0x80},
        {45, 120, 139, 0x4E}, {60, 260, 120, 0x70},
    };
    install();
    for (const Case& c : cases) {
        log.accesses.clear();
        EXPECT_EQ(board_set_voltages(c.vcc, c.vpp, c.vaux), 0);
        EXPECT_EQ(log.accesses, voltage_write(c.code)) << c.vcc << " " << c.vpp << " " << c.vaux;
    }
    log.accesses.clear();
    board_set_voltages(45, 120, 140); // forced: the same code goes out again
    EXPECT_EQ(log.accesses.size(), 3u);
}

// Every Vpp entry must be the voltage its code stands for on its ladder, in ascending order.
TEST_F(BoardTest, VppTableMatchesTheTwoLadders) {
    ASSERT_EQ(vpp_table[0], 32);
    for (int i = 0; i < 32; ++i) {
        const uint8_t code = vpp_codes[i];
        const int volts = (code & 0x80) ? 205 - 10 * (code & 0x0F) : 260 - 10 * (code & 0x0F);
        EXPECT_EQ(code & 0x70, 0) << i;
        EXPECT_EQ(vpp_table[1 + i], volts) << i;
        if (i > 0) {
            EXPECT_LT(vpp_table[i], vpp_table[1 + i]) << i;
        }
    }
}

TEST_F(BoardTest, LoopbackReportsEachBrokenLine) {
    struct Case {
        const char* fault;
        BoardFaults faults;
        uint8_t result;
    };
    const Case cases[] = {
        {"none", {}, 0x00},
        {"data bit 0 reads inverted", {0x01, 0, 0}, 0x80},
        {"status bit 7 stuck low", {0, 0, 0x80}, 0x40},
        {"status bit 6 stuck high", {0, 0x40, 0}, 0x20},
        {"status bit 3 stuck high", {0, 0x08, 0}, 0x1E},
        {"status bit 3 stuck low", {0, 0, 0x08}, 0x01},
    };
    for (const Case& c : cases) {
        install(c.faults);
        EXPECT_EQ(board_loopback_test(), c.result) << c.fault;
    }
    set_port_backend(nullptr); // no port: the lines float high
    EXPECT_EQ(board_loopback_test(), 0xFE);
}

// A read register (2, 14) is selected only with the PC's drivers off, the data lines change only
// while the strobes are idle, and the one mode word latched is the all-inputs one a board powers
// up with.
TEST_F(BoardTest, LoopbackDrivesTheLinesInOrderAndEndsWithTheLinesAsInputs) {
    install();
    board_loopback_test();
    const Accesses expected = {
        in_(C, 0x2C),           out_(C, 0x0C), out_(D, 0x9B),          out_(C, 0x07),
        in_(PORT_STATUS, 0x90), out_(C, 0x04), in_(PORT_STATUS, 0x90), out_(D, 0x88),
        in_(D, 0x88),           out_(C, 0x06), in_(PORT_STATUS, 0x88), out_(C, 0x04),
        out_(C, 0x24),          out_(C, 0x22), in_(PORT_STATUS, 0x80), out_(C, 0x2E),
        in_(PORT_STATUS, 0x80), out_(C, 0x2C),
    };
    EXPECT_EQ(log.accesses, expected);

    // Left by an earlier user with a read register's strobe active: the drivers stay off until
    // the strobes are idle.
    port_out(PORT_CONTROL, 0x2E);
    log.accesses.clear();
    board_loopback_test();
    ASSERT_GE(log.accesses.size(), 5u);
    EXPECT_EQ(Accesses(log.accesses.begin(), log.accesses.begin() + 5),
              (Accesses{in_(C, 0x2E), out_(C, 0x2E), out_(C, 0x2C), out_(C, 0x0C), out_(D, 0x9B)}));
}

TEST_F(BoardTest, ProbeSetsByteModeAndInitialisesOnlyAPresentBoard) {
    install();
    EXPECT_EQ(board_probe(), 0);
    ASSERT_GE(log.accesses.size(), 2u);
    EXPECT_EQ(log.accesses[0], in_(PORT_ECR, 0x95));
    EXPECT_EQ(log.accesses[1], out_(PORT_ECR, 0x35)); // bits 7-5 := 001, bits 4-0 kept
    EXPECT_EQ(last(3), (Accesses{out_(D, 0x00), out_(C, 0x86), out_(C, 0x04)})); // init's last
    EXPECT_EQ(reg_shadow[3], 0xCF);

    log.accesses.clear();
    reset_board_state();
    install({0x01, 0, 0});
    EXPECT_EQ(board_probe(), 0x0180);
    EXPECT_EQ(log.accesses.back(), out_(C, 0x2C)); // the loopback's end, no init after it
    EXPECT_EQ(reg_shadow[3], 0);
}

// Where no board answered, nothing more reaches the port: no voltages at the open and no
// power-down at the close.
TEST_F(BoardTest, OpenSelectsTheBaseAndProgramsTheVoltagesOnlyWhereABoardAnswered) {
    struct Case {
        int16_t port;
        uint16_t base;
        BoardFaults faults;
        uint16_t result;
    };
    const Case cases[] = {
        {1, 0x378, {}, 0},
        {2, 0x278, {}, 0},
        {3, 0x3BC, {0x01, 0, 0}, 0x0180},
        {0x3BC, 0x3BC, {}, 0},
        {4, 0x0004, {0, 0x40, 0}, 0x0120},
        {0x7FFF, 0x7FFF, {}, 0},
    };
    for (const Case& c : cases) {
        reset_board_state();
        signal_defer = 0;
        log.accesses.clear();
        install(c.faults);
        board_setup.port = c.port;
        board_setup.vcc = 50;
        board_setup.vpp = 125;
        EXPECT_EQ(board_open(), c.result) << c.port;
        EXPECT_EQ(lpt_base, c.base) << c.port;
        EXPECT_EQ(signal_defer, 1);
        if (c.result == 0) {
            EXPECT_TRUE(board_is_open);
            EXPECT_EQ(last(3), voltage_write(0x98)) << c.port;
            EXPECT_EQ(reg_shadow[3], 0x98);
            board_is_open = false; // power-down belongs to the close tests
            continue;
        }
        EXPECT_FALSE(board_is_open);
        EXPECT_EQ(log.accesses.back(), out_(C, 0x2C)) << c.port; // the loopback's end
        EXPECT_EQ(reg_shadow[3], 0);
        const size_t written = log.accesses.size();
        EXPECT_FALSE(board_begin_close());
        board_close();
        EXPECT_EQ(log.accesses.size(), written) << c.port;
        EXPECT_EQ(signal_defer, 0);
    }
}

// The board opens its port through what the run handed it, with the port setting and the
// address it stands for; when that gives no port, the board stays closed.
TEST_F(BoardTest, OpensItsPortThroughTheOpenerItWasHanded) {
    struct Seen {
        int port = 0;
        uint16_t base = 0;
        PortLog* log = nullptr;
    };
    static Seen seen;
    seen = Seen{0, 0, &log};
    set_port_opener(
        [](int port, uint16_t base, std::string& error) -> std::unique_ptr<PortBackend> {
            seen.port = port;
            seen.base = base;
            if (port == 3) {
                error = "no port 3 here";
                return nullptr;
            }
            return std::make_unique<FakeBoard>(*seen.log);
        });
    board_setup.port = 2;
    EXPECT_EQ(board_open(), 0);
    EXPECT_EQ(seen.port, 2);
    EXPECT_EQ(seen.base, 0x278);
    EXPECT_TRUE(board_is_open);
    EXPECT_TRUE(board_begin_close());
    EXPECT_FALSE(board_begin_close());
    board_close();
    EXPECT_EQ(log.closes, 1);
    EXPECT_EQ(port_backend(), nullptr);

    board_setup.port = 3;
    std::string why;
    EXPECT_EQ(board_open(&why), 0x01FF);
    EXPECT_EQ(why, "no port 3 here");
    EXPECT_EQ(seen.base, 0x3BC);
    EXPECT_FALSE(board_is_open);
    EXPECT_EQ(signal_defer, 0);
}

TEST_F(BoardTest, CloseOfAClosedBoardOnlyReleasesThePort) {
    install();
    signal_defer = 1;
    board_close();
    board_close();
    EXPECT_TRUE(log.accesses.empty());
    EXPECT_EQ(log.closes, 1);
    EXPECT_EQ(port_backend(), nullptr);
    EXPECT_EQ(signal_defer, 0);
}

// No parallel port exists on the machines the suite runs on; where one does, this would touch
// real hardware, so it stands aside.
TEST_F(BoardTest, OpenWithoutAPortFailsWithTheReasonAndStaysClosed) {
    struct stat st;
    if (stat("/dev/parport0", &st) == 0 || stat("/proc/sys/dev/parport", &st) == 0)
        GTEST_SKIP() << "this machine has a parallel port";
    const char* sim = std::getenv("QORP_SIM");
    const std::string saved = sim ? sim : "";
    unsetenv("QORP_SIM");
    board_setup.port = 1;

    testing::internal::CaptureStderr();
    std::string reason;
    const uint16_t result = board_open(&reason);
    const std::string err = testing::internal::GetCapturedStderr();
    if (sim) setenv("QORP_SIM", saved.c_str(), 1);

    EXPECT_EQ(result, 0x01FF);
    EXPECT_EQ(err, ""); // the caller's one error line gives the reason
    EXPECT_EQ(reason, "can't open `/dev/parport0': No such file or directory (no parallel port "
                      "there, or its kernel modules are not loaded: `sudo modprobe parport_pc "
                      "ppdev')");
    EXPECT_FALSE(board_is_open);
    EXPECT_EQ(signal_defer, 0);
    EXPECT_EQ(port_backend(), nullptr);
    EXPECT_EQ(reg_shadow[3], 0);
    board_close(); // harmless: nothing was opened
}

} // namespace
