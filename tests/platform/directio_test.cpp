#include <gtest/gtest.h>

#include <cstdlib>
#include <linux/capability.h>
#include <optional>
#include <set>
#include <sys/syscall.h>
#include <unistd.h>

#include "board/board.h"
#include "cli/settings.h"
#include "platform/backends.h"
#include "platform/kernel_model.h"
#include "platform/port.h"
#include "sim/sim.h"

namespace {

#if defined(__x86_64__) || defined(__i386__)

// Without CAP_SYS_RAWIO the kernel refuses the I/O permissions, so the refusal is seen without
// any port being touched, whoever runs the suite.
bool drop_raw_io() {
    // Pid 0 means the calling thread. Version 3 of the interface splits the capabilities over two
    // 32-bit elements, so the array must have two even though only the first is changed.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // The current sets are read first so that only this one capability is taken away.
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~(1u << CAP_SYS_RAWIO);
    // Clearing the permitted bit too means that the capability cannot be raised again. Giving one
    // up needs no privilege, so this also works for an ordinary user.
    data[0].permitted &= ~(1u << CAP_SYS_RAWIO);
    return syscall(SYS_capset, &header, data) == 0;
}

// The statement runs in a child process, so the lost capability and the changed environment do not
// reach other tests. Exit status 2 means the capability could not be dropped, 1 that the port was
// opened, and 0 that it was refused. The pattern has several alternatives because the reason
// depends on the user and the kernel that run the suite.
TEST(DirectIoDeathTest, RefusedPermissionsNameThePortsAndTheFix) {
    EXPECT_EXIT(
        {
            unsetenv("QORP_SIM");
            if (!drop_raw_io()) std::exit(2);
            std::string reason;
            const bool refused = port_open(0x378, 0x378, reason) == nullptr;
            std::fputs(reason.c_str(), stderr);
            std::exit(refused ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^can't access I/O ports 0x0378-0x037a: (Operation not permitted \\(("
        "direct port access needs root or CAP_SYS_RAWIO; or|"
        "this process lacks CAP_SYS_RAWIO, or the kernel is locked down;|"
        "kernel lockdown `[a-z]+' forbids direct port access, see /sys/kernel/security/lockdown;"
        ") use -p 1, 2 or 3\\)|Function not implemented \\(the kernel was built without I/O port "
        "permissions; use -p 1, 2 or 3\\))$");
}

// Gives each test a simulated board of its own, which the test connects to its KernelModel as the
// lines of a port.
class DirectIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        board_ = sim_open("empty", error);
        ASSERT_TRUE(board_) << error;
    }
    // Opens the port at `base` as board_open does and probes the board on it; `err` is the
    // reason it gave, or what it printed.
    bool open_and_probe(uint16_t base, std::string& err) {
        testing::internal::CaptureStderr();
        std::string reason;
        std::unique_ptr<PortBackend> backend = port_open(base, base, reason);
        err = testing::internal::GetCapturedStderr() + reason;
        if (!backend) return false;
        set_port_backend(std::move(backend));
        // board_probe takes no arguments: it works on the backend and the base set globally, so
        // both must be in place before it is called.
        lpt_base = base;
        // An ASSERT would not compile here, since it returns no value from a function that must
        // give a bool.
        EXPECT_EQ(board_probe(), 0);
        return true;
    }
    static std::set<uint16_t> written(const KernelModel& kernel) {
        std::set<uint16_t> addresses;
        for (const IoAccess& a : kernel.io)
            if (a.op == 'o') addresses.insert(a.address);
        return addresses;
    }
    // Counts reads as well as writes, so an address missing here was not even read in search of a
    // register.
    static std::set<uint16_t> touched(const KernelModel& kernel) {
        std::set<uint16_t> addresses;
        for (const IoAccess& a : kernel.io)
            addresses.insert(a.address);
        return addresses;
    }
    RealPortEnvironment environment_;
    std::unique_ptr<PortBackend> board_;
};

// The extended control register is where the kernel found it, or at base + 0x402 when it
// answers like one there; otherwise it is left alone.
TEST_F(DirectIoTest, TheEcrIsFoundWhereThePortHasOneAndLeftAloneWhereItHasNone) {
    // A case sets either kernel_port or bus, never both: the port is known to the kernel, or its
    // registers are merely there on the bus.
    struct Case {
        const char* what;
        uint16_t base;
        std::optional<ModelPort> kernel_port; // base, base_hi, has_ecr
        std::optional<IoWindow> bus;          // registers without a kernel port
        std::set<uint16_t> written;           // every address written to
        std::set<uint16_t> untouched;
    };
    auto kernel_port = [](unsigned long base, unsigned long base_hi, bool has_ecr) {
        ModelPort p;
        p.base = base;
        p.base_hi = base_hi;
        p.has_ecr = has_ecr;
        return p;
    };
    // The second number of an IoWindow is the address of its ECR, or -1 for none. For 0x378 that
    // is 0x378 + 0x402 = 0x77A. For 0xFC00 the sum is 0x10002, which cut to 16 bits would be
    // 0x0002, a port of something else. With a second range the ECR is at base_hi + 2, so 0xD000
    // gives 0xD002, and the guess 0xD010 + 0x402 = 0xD412 must stay untouched.
    const Case cases[] = {
        {"ISA port with an ECR",
         0x378,
         std::nullopt,
         IoWindow{0x378, 0x77A, false, nullptr},
         {0x378, 0x37A, 0x77A},
         {}},
        {"ISA port without an ECR",
         0x378,
         std::nullopt,
         IoWindow{0x378, -1, false, nullptr},
         {0x378, 0x37A},
         {}},
        {"old port repeating its registers every 0x400",
         0x3BC,
         std::nullopt,
         IoWindow{0x3BC, -1, true, nullptr},
         {0x3BC, 0x3BE},
         {}},
        {"the last ports of the I/O space",
         0xFC00,
         std::nullopt,
         IoWindow{0xFC00, -1, false, nullptr},
         {0xFC00, 0xFC02},
         {0x0002}},
        {"PCI card, ECR in the second range",
         0xD010,
         kernel_port(0xD010, 0xD000, true),
         std::nullopt,
         {0xD010, 0xD012, 0xD002},
         {0xD412}},
        {"PCI card without a second range",
         0xD010,
         kernel_port(0xD010, 0, false),
         std::nullopt,
         {0xD010, 0xD012},
         {0xD412, 0xD002}},
        {"kernel port whose second range holds no ECR",
         0xD010,
         kernel_port(0xD010, 0xD000, false),
         std::nullopt,
         {0xD010, 0xD012},
         {0xD412}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // A new board for each case, declared before the model so that it outlives the model's
        // pointer to it.
        std::unique_ptr<PortBackend> board = sim_open("empty", error);
        KernelModel kernel;
        if (c.kernel_port)
            kernel.add_port(c.kernel_port->base, c.kernel_port->base_hi, board.get(),
                            c.kernel_port->has_ecr);
        if (c.bus) {
            // The table is constant and older than the board, so a copy of the window gets the
            // pointer.
            IoWindow window = *c.bus;
            window.lines = board.get();
            kernel.add_io(window);
        }
        std::string err;
        ASSERT_TRUE(open_and_probe(c.base, err)) << err;
        EXPECT_EQ(written(kernel), c.written);
        for (uint16_t address : c.untouched)
            EXPECT_EQ(touched(kernel).count(address), 0u) << address;
        // The port is let go while the model still exists, and before the count of open files,
        // which would otherwise include a held port.
        port_release();
        EXPECT_EQ(kernel.io_faults, 0);
        EXPECT_EQ(kernel.open_files(), 0);
    }
}

// Bit 4 would let the port raise interrupts, bits 6 and 7 are no lines: like ppdev, only the
// four strobe and select lines and the direction reach the control register.
TEST_F(DirectIoTest, OnlyTheControlLinesAndTheDirectionReachTheControlRegister) {
    KernelModel kernel;
    kernel.add_io(IoWindow{0x278, 0x67A, false, board_.get()});
    std::string err;
    ASSERT_TRUE(open_and_probe(0x278, err)) << err;
    kernel.io.clear();
    board_cmd(0xDDCC);
    EXPECT_EQ(kernel.io,
              (std::vector<IoAccess>{{'o', 0x278, 0xCC}, {'o', 0x27A, 0x0D}, {'o', 0x27A, 0x0C}}));
}

// The direction and the strobes change in separate writes, in the order the ppdev path takes:
// the drivers off before a read register is selected, on again only once its strobe is idle.
TEST_F(DirectIoTest, ARegisterReadTurnsTheDataLinesRoundWithTheStrobesIdle) {
    KernelModel kernel;
    kernel.add_io(IoWindow{0x278, 0x67A, false, board_.get()});
    std::string err;
    ASSERT_TRUE(open_and_probe(0x278, err)) << err;
    kernel.io.clear();
    board_cmd(0x0E00); // after the init's last write, 0x04
    EXPECT_EQ(kernel.io, (std::vector<IoAccess>{{'o', 0x27A, 0x24},
                                                {'o', 0x27A, 0x2E},
                                                {'i', 0x278, 0xFF},
                                                {'i', 0x278, 0xFF},
                                                {'o', 0x27A, 0x2C},
                                                {'o', 0x27A, 0x0C}}));
    kernel.io.clear();
    port_out(PORT_CONTROL, 0x2C);
    board_cmd(0x8D5A); // reversed with the strobes idle: forward before the strobe starts
    EXPECT_EQ(kernel.io, (std::vector<IoAccess>{{'o', 0x27A, 0x2C},
                                                {'o', 0x278, 0x5A},
                                                {'o', 0x27A, 0x0C},
                                                {'o', 0x27A, 0x0D},
                                                {'o', 0x27A, 0x0C}}));
}

// While qorp drives a port the kernel also knows, it holds the port through ppdev: `lp' and
// other programs wait, and the kernel's restore at claim has already selected byte mode.
TEST_F(DirectIoTest, AKernelPortAtTheBaseIsHeldForTheWholeRun) {
    KernelModel kernel;
    kernel.add_port(0x378, 0x778, board_.get());
    std::string err;
    ASSERT_TRUE(open_and_probe(0x378, err)) << err;
    // Without a holder this is -1, which must not be used as an index on the next line.
    ASSERT_GE(kernel.holder_of(0), 0);
    EXPECT_EQ(kernel.devices[kernel.holder_of(0)].name, "ppdev0");
    const int lp = kernel.add_holder(0, "lp"); // a driver trying now gets nothing
    EXPECT_NE(kernel.holder_of(0), lp);
    port_release();
    EXPECT_EQ(kernel.holder_of(0), -1);
    EXPECT_EQ(kernel.open_files(), 0);
    EXPECT_FALSE(kernel.points_at_dead_device());
    EXPECT_EQ(kernel.ioperm_granted.size(), 2u);
}

TEST_F(DirectIoTest, APortHeldByTheKernelIsNotDriven) {
    KernelModel kernel;
    kernel.add_port(0x378, 0x778, board_.get());
    // The other driver has the port before it is opened, so the refusal must come before any
    // permission is asked for or any register touched.
    kernel.add_holder(0, "lp");
    std::string err;
    EXPECT_FALSE(open_and_probe(0x378, err));
    EXPECT_EQ(err, "can't claim `/dev/parport0': the port is busy (held by `lp')");
    EXPECT_TRUE(kernel.io.empty());
    EXPECT_TRUE(kernel.ioperm_granted.empty());
}

TEST_F(DirectIoTest, WithoutPpdevTheKernelPortIsDrivenUnheld) {
    KernelModel kernel;
    kernel.add_port(0x378, 0x778, board_.get());
    kernel.ppdev_loaded = false;
    std::string err;
    ASSERT_TRUE(open_and_probe(0x378, err)) << err;
    EXPECT_EQ(kernel.holder_of(0), -1);
    // Being unable to hold the port does not lose what the kernel knows of it: the ECR is still
    // used, at 0x778 + 2 = 0x77A.
    EXPECT_EQ(written(kernel), (std::set<uint16_t>{0x378, 0x37A, 0x77A}));
}

TEST_F(DirectIoTest, RefusedPermissionsSayWhyAndGiveThePortBack) {
    struct Case {
        const char* what;
        void (*setup)(KernelModel&);
        const char* reason;
    };
    const Case cases[] = {
        {"no capability", [](KernelModel& k) { k.raw_io = false; },
         "Operation not permitted (direct port access needs root or CAP_SYS_RAWIO; or use -p 1, 2 "
         "or 3)"},
        {"root under lockdown",
         [](KernelModel& k) {
             k.euid = 0;
             k.lockdown = "none [integrity] confidentiality\n";
         },
         "Operation not permitted (kernel lockdown `integrity' forbids direct port access, see "
         "/sys/kernel/security/lockdown; use -p 1, 2 or 3)"},
        {"root without the capability",
         [](KernelModel& k) {
             k.euid = 0;
             k.raw_io = false;
             k.lockdown = "[none] integrity confidentiality\n";
         },
         "Operation not permitted (this process lacks CAP_SYS_RAWIO, or the kernel is locked down; "
         "use -p 1, 2 or 3)"},
        {"kernel without I/O permissions", [](KernelModel& k) { k.ioperm_built = false; },
         "Function not implemented (the kernel was built without I/O port permissions; use -p 1, 2 "
         "or 3)"},
    };
    for (const Case& c : cases) {
        std::string error;
        std::unique_ptr<PortBackend> board = sim_open("empty", error);
        KernelModel kernel;
        kernel.add_port(0x378, 0x778, board.get());
        c.setup(kernel);
        std::string err;
        EXPECT_FALSE(open_and_probe(0x378, err)) << c.what;
        EXPECT_EQ(err, std::string("can't access I/O ports 0x0378-0x037a: ") + c.reason) << c.what;
        EXPECT_EQ(kernel.open_files(), 0) << c.what; // the hold on the kernel port is given up
        EXPECT_EQ(kernel.holder_of(0), -1) << c.what;
    }
}

#endif

} // namespace
