#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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
    EXPECT_EQ(take(kernel), (Calls{"open /dev/parport0 rw", "PPGETMODES", "PPEXCL", "PPCLAIM"}));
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

    port_release(); // left reversed, as the lines drive nothing so
    EXPECT_EQ(take(kernel), (Calls{"PPRELEASE", "close"}));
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
// handed the port from the wait list is where the kernel can freeze. Where nothing else is
// registered the claim is exclusive and never waits; where something is (a printer driver, a
// program keeping the port open), -d names it and the port is claimed shared only when /proc
// shows it free, with the one queueing that a claim right after the look can cause cut short.
TEST_F(PpdevTest, TheClaimNeverWaitsInTheKernelExceptBrieflyBesideAnotherDevice) {
    struct Case {
        const char* what;
        bool lp_registered;
        bool lp_holds;
        bool program_after_look;
        int release_ms; // when the holder lets go, -1 for never
        bool got_it;
        bool exclusive; // the port was had exclusively, or no shared claim was tried
        std::string said;
    };
    auto shared = [](const char* names) {
        return std::string("`/dev/parport0': also registered on the port: ") + names +
               "; the port can't be claimed exclusively, so it is claimed shared once nobody "
               "holds it\n";
    };
    // clang-format off
    const Case cases[] = {
        {"nothing else there", false, false, false, -1, true, true, ""},
        {"a program claims after the look, for good", false, false, true, -1, false, true,
         shared("`ppdev0'")},
        {"a program claims after the look for 300 ms", false, false, true, 300, true, false,
         shared("`ppdev0'")},
        {"lp registered, idle", true, false, false, -1, true, false, shared("`lp'")},
        {"lp holds it for good", true, true, false, -1, false, false, shared("`lp'")},
        {"lp holds it for 300 ms", true, true, false, 300, true, false, shared("`lp'")},
        {"lp registered, a program claims after the look for 5 ms", true, false, true, 5, true,
         false, shared("`lp'") + shared("`lp', `ppdev0'")},
    };
    // clang-format on
    settings.verbosity = MSG_INFO; // -d
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PortLog lines;
        RecordingPort board(lines);
        KernelModel kernel;
        kernel.add_port(0x278, 0x678, &board);
        const int lp = c.lp_registered ? kernel.add_holder(0, "lp", false, c.lp_holds) : -1;
        if (c.lp_holds && c.release_ms >= 0) kernel.holder_release_after(lp, c.release_ms);
        if (c.program_after_look) kernel.program_claims_after_look(0, "ppdev0", c.release_ms);
        std::string err;
        const long long start = kernel.now_us();
        std::unique_ptr<PortBackend> backend = open_port(2, err);
        const long long waited_ms = (kernel.now_us() - start) / 1000;
        ASSERT_EQ(backend != nullptr, c.got_it) << err;
        const int claims =
            static_cast<int>(std::count(kernel.calls.begin(), kernel.calls.end(), "PPCLAIM"));
        if (!c.got_it) {
            const char* holder = c.lp_holds ? "lp" : "ppdev0";
            EXPECT_EQ(err, c.said + "can't claim `/dev/parport0': the port is busy (held by `" +
                               holder + "')");
            EXPECT_GE(waited_ms, PPDEV_CLAIM_WAIT_MS);
            EXPECT_LE(waited_ms, PPDEV_CLAIM_WAIT_MS + 20);
            // A port seen held is never claimed; one taken after the look is tried once.
            EXPECT_EQ(claims, c.program_after_look ? 1 : 0);
            expect_clean(kernel, 0, kernel.holder_of(0));
            continue;
        }
        EXPECT_EQ(err, c.said);
        if (c.release_ms >= 0) {
            EXPECT_GE(waited_ms, c.release_ms);
        }
        EXPECT_LE(waited_ms, std::max(c.release_ms, 0) + 20);
        EXPECT_EQ(kernel.devices[kernel.holder_of(0)].name, "ppdev0");
        const bool excl =
            std::find(kernel.calls.begin(), kernel.calls.end(), "PPEXCL") != kernel.calls.end();
        if (c.exclusive) {
            EXPECT_EQ(kernel.calls,
                      (Calls{"open /dev/parport0 rw", "PPGETMODES", "PPEXCL", "PPCLAIM"}));
            EXPECT_EQ(kernel.add_holder(0, "lp"), -1); // nobody else can even register
        } else {
            EXPECT_EQ(excl, !c.lp_registered);
        }
        // Queued only by the program that came after the look, and off the list again long
        // before that program let go.
        EXPECT_EQ(kernel.queued.size(), c.lp_registered && c.program_after_look ? 1u : 0u);
        backend.reset();
        expect_clean(kernel, 0);
    }
}

// The claim that queued behind a program that came after the look says how long the device
// stood on the wait list, at -d -d.
TEST_F(PpdevTest, AClaimCutShortSaysHowLongItQueued) {
    PortLog lines;
    RecordingPort board(lines);
    KernelModel kernel;
    kernel.add_port(0x378, 0x778, &board);
    kernel.add_holder(0, "lp", false, false);
    kernel.program_claims_after_look(0, "ppdev0", 8);
    settings.verbosity = MSG_DEBUG;
    std::string err;
    std::unique_ptr<PortBackend> backend = open_port(1, err);
    ASSERT_TRUE(backend) << err;
    EXPECT_NE(err.find("`/dev/parport0': taken by another program after the look; the claim "
                       "stood 20 us on the kernel's wait list, and the close that took it off "
                       "took 0 us\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(kernel.handed_to_queued_device);
    set_port_backend(std::move(backend));
    lines.accesses.clear();
    board_cmd(0x8D5A);
    EXPECT_EQ(lines.accesses,
              (std::vector<PortAccess>{out_(PORT_DATA, 0x5A), out_(PORT_CONTROL, 0x0D),
                                       out_(PORT_CONTROL, 0x0C)}));
    port_release();
    expect_clean(kernel, 0);
}

// Another program asleep in PPCLAIM holds ppdev's lock, and every ioctl of this one waits in
// the kernel: that is said once for each call, with -d, and only then is another program
// blamed; a call that a busy machine slowed before does not hide it. A close stalls the same
// way.
TEST_F(PpdevTest, FailuresAndStallsWhileInUseAreReportedOnceAndReadAsFloatingLines) {
    struct Stall {
        unsigned long call;
        bool sleeps;
        bool slowed_read_before; // a PPRDATA that a busy machine kept from running
        const char* said;
    };
    const char* const lock_wait = "`/dev/parport0': PPWDATA waited 150 ms in the kernel: another "
                                  "program waiting to claim a parallel port through ppdev held "
                                  "ppdev's lock\n";
    const std::string slowed_read = "`/dev/parport0': PPRDATA took 150 ms: this program was kept "
                                    "from running (a busy or slow machine)\n";
    const std::string after_slowed_read = slowed_read + lock_wait;
    const Stall stalls[] = {
        {PPWDATA, true, false, lock_wait},
        {PPWDATA, false, false,
         "`/dev/parport0': PPWDATA took 150 ms: this program was kept from running (a busy or "
         "slow machine)\n"},
        {PPRELEASE, true, false,
         "`/dev/parport0': PPRELEASE waited 150 ms in the kernel: another program waiting to "
         "claim a parallel port through ppdev held ppdev's lock\n"},
        {PPWDATA, true, true, after_slowed_read.c_str()},
    };
    for (const Stall& stall : stalls) {
        PortLog lines;
        RecordingPort board(lines);
        KernelModel kernel;
        kernel.add_port(0x378, 0x778, &board);
        std::string err;
        std::unique_ptr<PortBackend> backend = open_port(1, err);
        ASSERT_TRUE(backend);
        settings.verbosity = MSG_INFO; // -d
        kernel.stall_ms = 150;
        testing::internal::CaptureStderr();
        if (stall.slowed_read_before) {
            kernel.stall_call = PPRDATA;
            kernel.stall_sleeps = false;
            backend->in(PORT_DATA);
        }
        kernel.stall_call = stall.call;
        kernel.stall_sleeps = stall.sleeps;
        backend->out(PORT_DATA, 0x11);
        backend->out(PORT_DATA, 0x22);
        backend->close();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), stall.said);
        expect_clean(kernel, 0);
    }

    PortLog lines;
    RecordingPort board(lines);
    KernelModel kernel;
    kernel.add_port(0x378, 0x778, &board);
    std::string err;
    std::unique_ptr<PortBackend> backend = open_port(1, err);
    ASSERT_TRUE(backend);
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
