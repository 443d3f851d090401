#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <string>
#include <vector>

#include "board/board.h"
#include "cli/settings.h"
#include "platform/backends.h"
#include "platform/port.h"
#include "platform/ppdev.h"

namespace {

constexpr int FAKE_FD = 7;

// The kernel side as ppdev shows it, with one call log for every test to compare.
struct FakeKernel {
    std::vector<std::string> calls;
    long bases[16];
    int open_error = 0;
    unsigned int modes = PARPORT_MODE_PCSPP | PARPORT_MODE_TRISTATE;
    unsigned long failing_request = 0;
    int failing_errno = 0;
    bool claim_blocks = false;
    int open_fds = 0;
    unsigned char control = 0x0C;

    FakeKernel() {
        for (long& base : bases) base = -1;
    }
};

FakeKernel* kernel = nullptr;

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

int fake_open(const char* path, int flags) {
    kernel->calls.push_back(std::string("open ") + path + ((flags & O_ACCMODE) == O_RDWR ? " rw" : " ?"));
    if (kernel->open_error) {
        errno = kernel->open_error;
        return -1;
    }
    ++kernel->open_fds;
    return FAKE_FD;
}

int fake_close(int fd) {
    kernel->calls.push_back("close");
    if (fd == FAKE_FD) --kernel->open_fds;
    return 0;
}

long fake_base_addr(int n) { return kernel->bases[n]; }

// A claim that waits for the holder: only a signal ends it early. The cap keeps a broken
// timer from hanging the suite; the test then fails on the claim that succeeded.
int blocked_claim() {
    timespec wait{3, 0};
    if (nanosleep(&wait, nullptr) != 0) return -1; // errno is EINTR
    return 0;
}

int fake_ioctl(int fd, unsigned long request, void* arg) {
    EXPECT_EQ(fd, FAKE_FD);
    std::string call;
    if (request == kernel->failing_request) {
        kernel->calls.push_back("failing ioctl");
        errno = kernel->failing_errno;
        return -1;
    }
    auto byte = static_cast<unsigned char*>(arg);
    switch (request) {
    case PPGETMODES: *static_cast<unsigned int*>(arg) = kernel->modes; call = "PPGETMODES"; break;
    case PPCLAIM:
        if (kernel->claim_blocks) {
            kernel->calls.push_back("PPCLAIM waits");
            return blocked_claim();
        }
        call = "PPCLAIM";
        break;
    case PPRELEASE: call = "PPRELEASE"; break;
    case PPDATADIR: call = "PPDATADIR " + std::to_string(*static_cast<int*>(arg)); break;
    case PPWCONTROL: kernel->control = *byte; call = "PPWCONTROL " + hex(*byte); break;
    case PPRCONTROL: *byte = kernel->control; call = "PPRCONTROL"; break;
    case PPWDATA: call = "PPWDATA " + hex(*byte); break;
    case PPRDATA: *byte = 0xA5; call = "PPRDATA"; break;
    case PPRSTATUS: *byte = 0x78; call = "PPRSTATUS"; break;
    default: call = "unexpected ioctl"; break;
    }
    kernel->calls.push_back(call);
    return 0;
}

using Calls = std::vector<std::string>;

class PpdevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel = &fake;
        ppdev_sys = {fake_open, fake_ioctl, fake_close, fake_base_addr};
        const char* sim = std::getenv("QORP_SIM");
        if (sim) saved_sim_ = sim;
        unsetenv("QORP_SIM");
        reset_board_state();
        reset_settings();
    }
    void TearDown() override {
        set_port_backend(nullptr);
        ppdev_sys = PPDEV_KERNEL;
        kernel = nullptr;
        if (saved_sim_) setenv("QORP_SIM", saved_sim_->c_str(), 1);
        reset_board_state();
    }
    Calls take() {
        Calls taken;
        taken.swap(fake.calls);
        return taken;
    }
    // port_open as board_open calls it, with what it printed.
    std::unique_ptr<PortBackend> open_port(int port, std::string& err) {
        testing::internal::CaptureStderr();
        std::unique_ptr<PortBackend> backend = port_open(port, lpt_port_table[port]);
        err = testing::internal::GetCapturedStderr();
        return backend;
    }
    FakeKernel fake;
    std::optional<std::string> saved_sim_;
};

TEST_F(PpdevTest, PortNumbersFollowTheBaseAddresses) {
    struct Case {
        std::vector<std::pair<int, long>> bases;
        int port;
        const char* device;
    };
    const Case cases[] = {
        {{}, 1, "/dev/parport0"},
        {{}, 3, "/dev/parport2"},
        {{{0, 0x278}, {1, 0x378}}, 1, "/dev/parport1"},
        {{{0, 0x278}, {1, 0x378}}, 2, "/dev/parport0"},
        {{{0, 0x278}, {1, 0x378}}, 3, "/dev/parport2"}, // nothing at 0x3BC
        {{{0, 0xD010}, {5, 0x3BC}}, 3, "/dev/parport5"},
    };
    for (const Case& c : cases) {
        for (long& base : fake.bases) base = -1;
        for (auto [n, base] : c.bases) fake.bases[n] = base;
        EXPECT_EQ(ppdev_device(c.port), c.device) << c.port;
    }
}

TEST_F(PpdevTest, BusTrafficBecomesIoctlsWithTheDirectionChangedAroundTheRead) {
    fake.bases[0] = 0x378;
    std::string err;
    std::unique_ptr<PortBackend> backend = open_port(1, err);
    ASSERT_TRUE(backend) << err;
    EXPECT_EQ(take(), (Calls{"open /dev/parport0 rw", "PPGETMODES", "PPCLAIM"}));
    set_port_backend(std::move(backend));

    EXPECT_EQ(board_cmd(0x0E00), 0xA5);
    EXPECT_EQ(take(), (Calls{"PPDATADIR 1", "PPWCONTROL 0x0E", "PPRDATA", "PPRDATA", "PPWCONTROL 0x0C",
                             "PPDATADIR 0"}));
    board_cmd(0x8DCC); // bits 4-7 of the control value are no lines of ppdev's
    EXPECT_EQ(take(), (Calls{"PPWDATA 0xCC", "PPWCONTROL 0x0D", "PPWCONTROL 0x0C"}));
    EXPECT_EQ(board_cmd(0x0800), 0x78);
    EXPECT_EQ(take(), (Calls{"PPRSTATUS", "PPRSTATUS"}));

    PortBackend* port = port_backend();
    port->out(PORT_CONTROL, 0x2C);
    port->out(PORT_CONTROL, 0x2C);
    EXPECT_EQ(port->in(PORT_CONTROL), 0x2C); // the direction is part of what a read shows
    EXPECT_EQ(take(), (Calls{"PPDATADIR 1", "PPWCONTROL 0x0C", "PPWCONTROL 0x0C", "PPRCONTROL"}));

    port->out(PORT_ECR, (port->in(PORT_ECR) & 0x1F) | 0x20);
    EXPECT_EQ(port->in(PORT_ECR), 0x34);
    EXPECT_EQ(take(), Calls{});

    port_release(); // left reversed: the release turns the lines round first
    EXPECT_EQ(take(), (Calls{"PPDATADIR 0", "PPRELEASE", "close"}));
    EXPECT_EQ(fake.open_fds, 0);
}

TEST_F(PpdevTest, EachFailureToGetThePortNamesTheDeviceAndTheFix) {
    struct Case {
        const char* what;
        int open_error;
        unsigned int modes;
        unsigned long failing_request;
        int failing_errno;
        const char* message;
    };
    const unsigned int bidirectional = PARPORT_MODE_PCSPP | PARPORT_MODE_TRISTATE;
    const Case cases[] = {
        {"no permission", EACCES, bidirectional, 0, 0,
         "error: can't open `/dev/parport0': Permission denied (add your user to group `lp')\n"},
        {"no device", ENOENT, bidirectional, 0, 0,
         "error: can't open `/dev/parport0': No such file or directory (no parallel port there, or "
         "the kernel module `ppdev' is not loaded)\n"},
        {"modes unknown", 0, bidirectional, PPGETMODES, ENODEV,
         "error: can't query `/dev/parport0': No such device\n"},
        {"output only", 0, PARPORT_MODE_PCSPP, 0, 0,
         "error: `/dev/parport0' has no bidirectional mode (set the port to PS/2, EPP or ECP in the "
         "firmware setup)\n"},
        {"claim refused", 0, bidirectional, PPCLAIM, ENXIO,
         "error: can't claim `/dev/parport0': No such device or address\n"},
    };
    for (const Case& c : cases) {
        fake.open_error = c.open_error;
        fake.modes = c.modes;
        fake.failing_request = c.failing_request;
        fake.failing_errno = c.failing_errno;
        fake.calls.clear();
        std::string err;
        EXPECT_EQ(open_port(1, err), nullptr) << c.what;
        EXPECT_EQ(err, c.message) << c.what;
        EXPECT_EQ(fake.open_fds, 0) << c.what;
        for (const std::string& call : fake.calls) EXPECT_NE(call, "PPRELEASE") << c.what;
    }
}

TEST_F(PpdevTest, APortHeldElsewhereIsReportedBusyWithinAboutASecond) {
    fake.claim_blocks = true;
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(open_port(2, err), nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err, "error: can't claim `/dev/parport1': the port is busy (another program or driver "
                   "holds it)\n");
    EXPECT_GE(waited, std::chrono::milliseconds(PPDEV_CLAIM_WAIT_MS));
    EXPECT_LT(waited, std::chrono::milliseconds(PPDEV_CLAIM_WAIT_MS + 1500));
    EXPECT_EQ(fake.open_fds, 0);
}

TEST_F(PpdevTest, FailuresWhileInUseAreReportedOnceAndReadAsFloatingLines) {
    std::string err;
    std::unique_ptr<PortBackend> backend = open_port(1, err);
    ASSERT_TRUE(backend);
    fake.failing_request = PPRDATA;
    fake.failing_errno = EIO;
    testing::internal::CaptureStderr();
    EXPECT_EQ(backend->in(PORT_DATA), 0xFF);
    EXPECT_EQ(backend->in(PORT_DATA), 0xFF);
    fake.failing_request = PPRELEASE;
    backend->close();
    backend->close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: `/dev/parport0': PPRDATA failed: Input/output error\n"
              "warning: can't release `/dev/parport0': PPRELEASE failed: Input/output error\n");
    EXPECT_EQ(fake.open_fds, 0);
}

} // namespace
