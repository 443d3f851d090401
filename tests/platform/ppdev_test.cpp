#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "board/board.h"
#include "board/fake_port.h"
#include "cli/settings.h"
#include "platform/backends.h"
#include "platform/kernel_model.h"
#include "platform/port.h"
#include "platform/ppdev.h"

namespace {

using Calls = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

class PpdevTest : public ::testing::Test {
  protected:
    RealPortEnvironment environment_;
    // port_open as board_open calls it, with the reason it gave and anything it printed.
    static std::unique_ptr<PortBackend> open_port(int port, std::string& err) {
        testing::internal::CaptureStderr();
        std::string reason;
        std::unique_ptr<PortBackend> backend = port_open(port, lpt_port_table[port], reason);
        err = testing::internal::GetCapturedStderr() + reason;
        return backend;
    }
    static Calls take(KernelModel& kernel) {
        Calls taken;
        taken.swap(kernel.calls);
        return taken;
    }
    // Nothing of this run left in the kernel: no open file, nothing queued, nothing pointing at
    // a device that is gone, and the holder (if any) can still let go safely.
    static void expect_clean(KernelModel& kernel, int port, int holder = -1) {
        EXPECT_EQ(kernel.open_files(), 0);
        EXPECT_TRUE(kernel.wait_list_empty(port));
        EXPECT_FALSE(kernel.points_at_dead_device());
        EXPECT_FALSE(kernel.claim_hung);
        EXPECT_FALSE(kernel.handed_to_queued_device);
        if (holder < 0) return;
        kernel.holder_release(holder);
        EXPECT_FALSE(kernel.followed_dead_device);
        EXPECT_EQ(kernel.holder_of(port), -1);
    }
};

TEST_F(PpdevTest, PortNumbersFollowTheBaseAddressesAndNeverShareADevice) {
    struct Case {
        std::vector<unsigned long> bases; // parport0, parport1, ...
        int port;
        int number;
        const char* said; // the debug line, or the reason when no device may be used
    };
    // clang-format off
    const Case cases[] = {
        {{}, 1, 0, "port 1: no parallel port at 0x0378; using `/dev/parport0', whose address the kernel does not say\n"},
        {{}, 3, 2, "port 3: no parallel port at 0x03bc; using `/dev/parport2', whose address the kernel does not say\n"},
        {{0x278, 0x378}, 1, 1, "port 1: using `/dev/parport1', the kernel's port at 0x0378\n"},
        {{0x278, 0x378}, 2, 0, "port 2: using `/dev/parport0', the kernel's port at 0x0278\n"},
        {{0x278, 0x378}, 3, 2, "port 3: no parallel port at 0x03bc; using `/dev/parport2', whose address the kernel does not say\n"},
        {{0xD010, 0x3BC}, 3, 1, "port 3: using `/dev/parport1', the kernel's port at 0x03bc\n"},
        {{0xD010, 0x3BC}, 1, 0, "port 1: no parallel port at 0x0378; using `/dev/parport0', the kernel's port at 0xd010\n"},
        // Falling back to parport<n-1> would open the device another number stands for.
        {{0xD010, 0x378}, 2, -1, "no parallel port at 0x0278 for port 2, and `/dev/parport1' is port 1 (0x0378)"},
        {{0xD010, 0x3BC}, 2, -1, "no parallel port at 0x0278 for port 2, and `/dev/parport1' is port 3 (0x03bc)"},
    };
    // clang-format on
    settings.verbosity = MSG_DEBUG;
    for (const Case& c : cases) {
        KernelModel kernel;
        for (unsigned long base : c.bases)
            kernel.add_port(base, base + 0x400, nullptr);
        std::string error;
        testing::internal::CaptureStderr();
        const int number = ppdev_parport(c.port, error);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(number, c.number) << c.said;
        EXPECT_EQ(c.number < 0 ? error : said, c.said);
    }
}

TEST_F(PpdevTest, BusTrafficBecomesIoctlsWithTheDirectionChangedAroundTheRead) {
    PortLog lines;
    RecordingPort board(lines);
    KernelModel kernel;
    kernel.add_port(0x378, 0x778, &board);
    std::string err;
    std::unique_ptr<PortBackend> backend = open_port(1, err);
    ASSERT_TRUE(backend) << err;
    EXPECT_EQ(take(kernel), (Calls{"open /dev/parport0 rw", "PPGETMODES", "PPCLAIM"}));
    // The claim restores the device's start state: control 0x0C, the ECR in byte mode.
    EXPECT_EQ(lines.accesses,
              (std::vector<PortAccess>{out_(PORT_CONTROL, 0x0C), out_(PORT_ECR, 0x34),
                                       out_(PORT_CONTROL, 0x0C)}));
    lines.accesses.clear();
    set_port_backend(std::move(backend));

    EXPECT_EQ(board_cmd(0x0E00), 0xCC);
    EXPECT_EQ(take(kernel), (Calls{"PPDATADIR 1", "PPWCONTROL 0x0E", "PPRDATA", "PPRDATA",
                                   "PPWCONTROL 0x0C", "PPDATADIR 0"}));
    EXPECT_EQ(lines.accesses,
              (std::vector<PortAccess>{out_(PORT_CONTROL, 0x2C), out_(PORT_CONTROL, 0x2E),
                                       in_(PORT_DATA, 0xCC), in_(PORT_DATA, 0xCC),
                                       out_(PORT_CONTROL, 0x2C), out_(PORT_CONTROL, 0x0C)}));
    lines.accesses.clear();
    board_cmd(0x8DCC); // bits 4-7 of the control value are no lines of ppdev's
    EXPECT_EQ(take(kernel), (Calls{"PPWDATA 0xCC", "PPWCONTROL 0x0D", "PPWCONTROL 0x0C"}));
    EXPECT_EQ(lines.accesses,
              (std::vector<PortAccess>{out_(PORT_DATA, 0xCC), out_(PORT_CONTROL, 0x0D),
                                       out_(PORT_CONTROL, 0x0C)}));
    EXPECT_EQ(board_cmd(0x0800), 0xCC);
    EXPECT_EQ(take(kernel), (Calls{"PPRSTATUS", "PPRSTATUS"}));

    PortBackend* port = port_backend();
    port->out(PORT_CONTROL, 0x2C);
    port->out(PORT_CONTROL, 0x2C);
    EXPECT_EQ(port->in(PORT_CONTROL), 0x2C); // the direction is part of what a read shows
    EXPECT_EQ(take(kernel),
              (Calls{"PPDATADIR 1", "PPWCONTROL 0x0C", "PPWCONTROL 0x0C", "PPRCONTROL"}));

    // Reversed with the strobes idle, the next write goes forward before its strobe starts,
    // as one write to the register does it.
    lines.accesses.clear();
    board_cmd(0x8D5A);
    EXPECT_EQ(take(kernel),
              (Calls{"PPWDATA 0x5A", "PPDATADIR 0", "PPWCONTROL 0x0D", "PPWCONTROL 0x0C"}));
    EXPECT_EQ(lines.accesses,
              (std::vector<PortAccess>{out_(PORT_DATA, 0x5A), out_(PORT_CONTROL, 0x0C),
                                       out_(PORT_CONTROL, 0x0D), out_(PORT_CONTROL, 0x0C)}));
    port->out(PORT_CONTROL, 0x2C);
    take(kernel);

    lines.accesses.clear();
    port->out(PORT_ECR, static_cast<uint8_t>((port->in(PORT_ECR)&0x1F) | 0x20));
    EXPECT_EQ(port->in(PORT_ECR), 0x34);
    EXPECT_EQ(take(kernel), Calls{});
    EXPECT_TRUE(lines.accesses.empty()); // ppdev has no way to the ECR, and needs none

    port_release(); // left reversed: the release turns the lines round first
    EXPECT_EQ(take(kernel), (Calls{"PPDATADIR 0", "PPRELEASE", "close"}));
    EXPECT_TRUE(kernel.kernel_log.empty()) << kernel.kernel_log[0];
    expect_clean(kernel, 0);
}

TEST_F(PpdevTest, EachFailureToGetThePortNamesTheDeviceAndTheFix) {
    struct Case {
        const char* what;
        void (*setup)(KernelModel&);
        const char* message;
    };
    const char* const no_port =
        "(no parallel port there, or its kernel modules are not loaded: `sudo modprobe parport_pc "
        "ppdev')";
    const Case cases[] = {
        {"no permission", [](KernelModel& k) { k.user_may_open = false; },
         "can't open `/dev/parport0': Permission denied (add your user to group `lp' and log in "
         "again: `sudo adduser $USER lp')"},
        {"no device node",
         [](KernelModel& k) {
             k.ports.clear();
             k.windows.clear();
         },
         "can't open `/dev/parport0': No such file or directory "},
        {"a node with no port behind it",
         [](KernelModel& k) {
             k.ports.clear();
             k.windows.clear();
             k.static_nodes = 4;
         },
         "can't query `/dev/parport0': No such device "},
        {"a node with no driver behind it",
         [](KernelModel& k) {
             k.ppdev_loaded = false;
             k.static_nodes = 4;
         },
         "can't open `/dev/parport0': No such device or address "},
        {"output only", [](KernelModel& k) { k.ports[0].modes = PARPORT_MODE_PCSPP; },
         "`/dev/parport0' has no bidirectional mode (set the port to PS/2, EPP or ECP in "
         "the firmware setup)"},
        {"gone by the time of the claim", [](KernelModel& k) { k.port_goes_at_claim = true; },
         "can't claim `/dev/parport0': No such device or address "},
        {"registered exclusively elsewhere",
         [](KernelModel& k) { k.add_holder(0, "ppdev0", true, false); },
         "can't claim `/dev/parport0': No such device or address (held exclusively by "
         "another program)"},
    };
    for (const Case& c : cases) {
        PortLog lines;
        RecordingPort board(lines);
        KernelModel kernel;
        kernel.add_port(0x378, 0x778, &board);
        c.setup(kernel);
        std::string err;
        EXPECT_EQ(open_port(1, err), nullptr) << c.what;
        std::string expected = c.message;
        if (expected.back() == ' ') expected += no_port;
        EXPECT_EQ(err, expected) << c.what;
        EXPECT_EQ(kernel.open_files(), 0) << c.what;
        for (const std::string& call : kernel.calls)
            EXPECT_NE(call, "PPRELEASE") << c.what;
    }
}

// Waiting in PPCLAIM holds ppdev's one lock, stalling every other user of ppdev, and a device
// queued when the holder lets go is where the kernel can freeze: a port that /proc shows held
// is looked at again for about a second, and claimed only once it is free.
TEST_F(PpdevTest, APortThatProcShowsHeldIsWaitedForWithoutAClaim) {
    struct Case {
        int release_ms; // when the holder lets go, -1 for never
        bool got_it;
    };
    for (const Case c : {Case{-1, false}, Case{300, true}}) {
        SCOPED_TRACE(c.release_ms);
        PortLog lines;
        RecordingPort board(lines);
        KernelModel kernel;
        kernel.add_port(0x278, 0x678, &board);
        const int lp = kernel.add_holder(0, "lp");
        if (c.release_ms >= 0) kernel.holder_release_after(lp, c.release_ms);
        std::string err;
        const auto start = Clock::now();
        std::unique_ptr<PortBackend> backend = open_port(2, err);
        const auto waited = Clock::now() - start;
        ASSERT_EQ(backend != nullptr, c.got_it) << err;
        if (c.got_it) {
            EXPECT_EQ(err, "");
            EXPECT_GE(waited, std::chrono::milliseconds(c.release_ms));
            EXPECT_EQ(kernel.devices[kernel.holder_of(0)].name, "ppdev0");
            EXPECT_EQ(std::count(kernel.calls.begin(), kernel.calls.end(), "PPCLAIM"), 1);
            backend.reset();
            expect_clean(kernel, 0);
            continue;
        }
        EXPECT_EQ(err, "can't claim `/dev/parport0': the port is busy (held by `lp')");
        EXPECT_GE(waited, std::chrono::milliseconds(PPDEV_CLAIM_WAIT_MS));
        EXPECT_LT(waited, std::chrono::milliseconds(PPDEV_CLAIM_WAIT_MS + 1500));
        EXPECT_EQ(std::count(kernel.calls.begin(), kernel.calls.end(), "PPCLAIM"), 0);
        expect_clean(kernel, 0, lp);
    }
}

// The holder that claims between the look at /proc and the claim: the one sleep in PPCLAIM is
// cut short, and the device is off the wait list (closed) long before the holder lets go.
TEST_F(PpdevTest, AHolderThatCameAfterTheLookIsWaitedForAboutASecond) {
    PortLog lines;
    RecordingPort board(lines);
    KernelModel kernel;
    kernel.add_port(0x278, 0x678, &board);
    const int lp = kernel.add_holder(0, "lp", false, false);
    kernel.holder_claims_after_active_read(lp);
    std::string err;
    const auto start = Clock::now();
    EXPECT_EQ(open_port(2, err), nullptr);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(err, "can't claim `/dev/parport0': the port is busy (held by `lp')");
    EXPECT_GE(waited, std::chrono::milliseconds(PPDEV_CLAIM_WAIT_MS));
    EXPECT_LT(waited, std::chrono::milliseconds(PPDEV_CLAIM_WAIT_MS + 1500));
    EXPECT_EQ(std::count(kernel.calls.begin(), kernel.calls.end(), "PPCLAIM"), 1);
    expect_clean(kernel, 0, lp);
}

TEST_F(PpdevTest, AHolderThatLetsGoInTimeHandsThePortOver) {
    PortLog lines;
    RecordingPort board(lines);
    KernelModel kernel;
    kernel.add_port(0x378, 0x778, &board);
    const int lp = kernel.add_holder(0, "lp", false, false);
    kernel.holder_claims_after_active_read(lp);
    kernel.holder_release_after(lp, 300);
    std::string err;
    std::unique_ptr<PortBackend> backend = open_port(1, err);
    ASSERT_TRUE(backend) << err;
    EXPECT_EQ(err, "");
    ASSERT_GE(kernel.holder_of(0), 0);
    EXPECT_EQ(kernel.devices[kernel.holder_of(0)].name, "ppdev0");
    set_port_backend(std::move(backend));
    lines.accesses.clear();
    board_cmd(0x8D5A);
    EXPECT_EQ(lines.accesses,
              (std::vector<PortAccess>{out_(PORT_DATA, 0x5A), out_(PORT_CONTROL, 0x0D),
                                       out_(PORT_CONTROL, 0x0C)}));
    port_release();
    expect_clean(kernel, 0);
}

// Another program asleep in PPCLAIM holds ppdev's lock, and every ioctl of this one waits: that
// is said once, with -d.
TEST_F(PpdevTest, FailuresAndStallsWhileInUseAreReportedOnceAndReadAsFloatingLines) {
    PortLog lines;
    RecordingPort board(lines);
    KernelModel kernel;
    kernel.add_port(0x378, 0x778, &board);
    std::string err;
    std::unique_ptr<PortBackend> backend = open_port(1, err);
    ASSERT_TRUE(backend);
    settings.verbosity = MSG_INFO; // -d
    kernel.stall_call = PPWDATA;
    kernel.stall_ms = 150;
    testing::internal::CaptureStderr();
    backend->out(PORT_DATA, 0x11);
    backend->out(PORT_DATA, 0x22);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("`/dev/parport0': PPWDATA took 1", 0), 0u) << said;
    EXPECT_NE(said.find(" ms: the kernel stalled the port access (another program waiting to "
                        "claim a port through ppdev holds every ppdev user)\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    kernel.stall_call = 0;

    kernel.fail_request = PPRDATA;
    kernel.fail_errno = EIO;
    testing::internal::CaptureStderr();
    EXPECT_EQ(backend->in(PORT_DATA), 0xFF);
    EXPECT_EQ(backend->in(PORT_DATA), 0xFF);
    kernel.fail_request = PPRELEASE;
    backend->close();
    backend->close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: `/dev/parport0': PPRDATA failed: Input/output error\n"
              "warning: can't release `/dev/parport0': PPRELEASE failed: Input/output error\n");
    expect_clean(kernel, 0); // closing the descriptor gave the port back all the same
}

} // namespace
