#include "platform/ppdev.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include "msg/msg.h"
#include "platform/backends.h"
#include "platform/signals.h"

namespace {

std::string parport_file(int number, const char* name) {
    return "/proc/sys/dev/parport/parport" + std::to_string(number) + "/" + name;
}

std::string quoted(const std::string& name) {
    return "`" + name + "'";
}

// A port that is not there fails at open, at PPGETMODES (ENODEV: a device node without a port)
// or at PPCLAIM (ENXIO), and they all mean the same to the user.
std::string missing_port_hint(int error) {
    if (error == ENOENT || error == ENODEV || error == ENXIO)
        return " (no parallel port there, or its kernel modules are not loaded: `sudo modprobe "
               "parport_pc ppdev')";
    return "";
}

std::string open_failure(const std::string& device, int error) {
    std::string reason = "can't open " + quoted(device) + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM)
        reason += " (add your user to group `lp' and log in again: `sudo adduser $USER lp')";
    return reason + missing_port_hint(error);
}

// ENXIO from PPCLAIM means that ppdev could not register a device on the port: either the port
// is gone, or another program registered itself exclusively (PPEXCL). /proc tells them apart.
std::string claim_failure(int number, const std::string& device, int error) {
    std::string reason = "can't claim " + quoted(device) + ": " + std::strerror(error);
    ParportAddress address;
    if (error != ENXIO) return reason;
    if (!parport_address(number, address)) return reason + missing_port_hint(error);
    return reason + " (held exclusively by another program)";
}

std::string busy(const std::string& device, const std::string& holder) {
    return "can't claim " + quoted(device) + ": the port is busy (" +
           (holder.empty() ? std::string("another program or driver holds it")
                           : "held by " + quoted(holder)) +
           ")";
}

void ignore_alarm(int) {}

void release_failed(const std::string& device, const char* name) {
    msg(MSG_ERROR, "warning: can't release `%s': %s failed: %s\n", device.c_str(), name,
        std::strerror(errno));
}

// A claim of a port that someone else holds puts this program's device on the kernel's wait
// list and sleeps. That sleep holds ppdev's one lock, stalling every other user of ppdev on the
// machine; and when the holder lets go, the kernel hands the port to the queued device on a path
// that re-enables interrupts while holding the port's lock, which the port's own interrupt can
// then spin on forever (seen on one-CPU machines). So a busy port is waited for by looking at
// /proc, and claimed only when /proc says it is free.

constexpr long PPDEV_LOOK_INTERVAL_MS = 20;
// A holder that claims between the look and the claim is the one case that still queues: the
// alarm ends that sleep soon, so that the device is off the wait list again (by the close)
// before a short holder lets go. Repeating, because one alarm could come just before the ioctl
// starts to sleep and be lost.
constexpr long PPDEV_CLAIM_ALARM_US = 10000;
// Far longer than any ppdev call takes unless another program holds ppdev's lock.
constexpr long long PPDEV_STALL_MS = 100;
// STROBE and AUTOFD: while either is active in a read, the board drives the data lines.
constexpr uint8_t CONTROL_STROBES = 0x03;

class ClaimTimer {
  public:
    ClaimTimer() {
        struct sigaction action {};
        action.sa_handler = ignore_alarm; // no SA_RESTART: the ioctl must return EINTR
        sigemptyset(&action.sa_mask);
        armed_ = sigaction(SIGALRM, &action, &old_action_) == 0;
        if (!armed_) return;
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm, &old_mask_);
        const itimerval ticks{{0, PPDEV_CLAIM_ALARM_US}, {0, PPDEV_CLAIM_ALARM_US}};
        setitimer(ITIMER_REAL, &ticks, &old_timer_);
    }
    ~ClaimTimer() {
        if (!armed_) return;
        // Timer first: once it is off no further alarm can arrive for the old disposition.
        setitimer(ITIMER_REAL, &old_timer_, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        sigaction(SIGALRM, &old_action_, nullptr);
    }
    ClaimTimer(const ClaimTimer&) = delete;
    ClaimTimer& operator=(const ClaimTimer&) = delete;
    bool armed() const { return armed_; }

  private:
    bool armed_ = false;
    struct sigaction old_action_ {};
    sigset_t old_mask_{};
    itimerval old_timer_{};
};

// Microseconds, so that a wait of a whole second is never cut short by a rounded clock.
long long now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

void nap_ms(long ms) {
    timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

// One claim under the alarm: 0, or the error number. The port was free at the look.
int claim_once(int fd) {
    ClaimTimer timer;
    if (!timer.armed()) return errno;
    return kernel_calls.ioctl(fd, PPCLAIM, nullptr) == 0 ? 0 : errno;
}

// An interrupted PPCLAIM leaves the descriptor's device on the port's wait list, and a second
// PPCLAIM on it would queue it once more, making the list point at itself and, once closed, at
// freed memory. So every retry closes the descriptor (which takes the device off the list) and
// claims through a fresh open. Gives the descriptor, or -1 with the reason and `fd` closed.
int claim_when_free(int fd, int number, const std::string& device, std::string& error) {
    const long long deadline = now_us() + PPDEV_CLAIM_WAIT_MS * 1000LL;
    for (;;) {
        const std::string holder = parport_holder(number);
        if (holder.empty()) {
            const int code = claim_once(fd);
            if (code == 0) return fd;
            kernel_calls.close(fd);
            if (code != EINTR) {
                error = claim_failure(number, device, code);
                return -1;
            }
            fd = -1;
        }
        signal_safe_point(); // the user's interrupt ends the wait, too
        if (now_us() >= deadline) {
            if (fd >= 0) kernel_calls.close(fd);
            error = busy(device, holder.empty() ? parport_holder(number) : holder);
            return -1;
        }
        if (!holder.empty()) nap_ms(PPDEV_LOOK_INTERVAL_MS);
        if (fd < 0) {
            fd = kernel_calls.open(device.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                error = open_failure(device, errno);
                return -1;
            }
        }
    }
}

// Through ppdev the control register's bit 5 is no register bit: PPWCONTROL keeps bits 0-3 and
// reverses the port on a set bit 5. The direction is therefore tracked here and changed with
// PPDATADIR, always while the board is not driving the data lines: reversed before the
// register to read is selected; forward before the next strobe starts, or, when a read's
// strobes are still active, only once the write has made them idle.
class PpdevPort : public PortBackend {
  public:
    PpdevPort(int fd, std::string device) : fd_(fd), device_(std::move(device)) {}
    ~PpdevPort() override { close(); }

    uint8_t in(PortRegister reg) override {
        switch (reg) {
        case PORT_DATA:
            return read(PPRDATA, "PPRDATA");
        case PORT_STATUS:
            return read(PPRSTATUS, "PPRSTATUS");
        case PORT_CONTROL:
            return read(PPRCONTROL, "PPRCONTROL") | (reversed_ ? 0x20 : 0x00);
        case PORT_ECR:
            return ecr_;
        }
        return 0xFF;
    }

    void out(PortRegister reg, uint8_t value) override {
        switch (reg) {
        case PORT_DATA:
            write(PPWDATA, "PPWDATA", value);
            break;
        case PORT_CONTROL: {
            const bool reverse = value & 0x20;
            if (reverse != reversed_ && (reverse || (lines_ & CONTROL_STROBES) == 0))
                set_direction(reverse);
            lines_ = value & 0x0F;
            write(PPWCONTROL, "PPWCONTROL", lines_);
            if (reverse != reversed_) set_direction(reverse);
            break;
        }
        // Where the port has an ECR, the kernel's claim has put it into byte mode (0x34), and
        // ppdev has no way to it anyway; the probe's read-modify-write ends here.
        case PORT_ECR:
            ecr_ = value;
            break;
        case PORT_STATUS:
            break; // input lines only
        }
    }

    void udelay(unsigned us) override { kernel_calls.udelay(us); }
    void delay_ms(unsigned ms) override { kernel_calls.delay_ms(ms); }

    void close() override {
        if (fd_ < 0) return;
        int forward = 0;
        if (kernel_calls.ioctl(fd_, PPDATADIR, &forward) != 0) release_failed(device_, "PPDATADIR");
        reversed_ = false;
        ppdev_unclaim(fd_, device_);
        fd_ = -1;
    }

  private:
    uint8_t read(unsigned long request, const char* name) {
        unsigned char value = 0xFF;
        if (!call(request, name, &value)) return 0xFF;
        return value;
    }

    void write(unsigned long request, const char* name, uint8_t value) {
        unsigned char byte = value;
        call(request, name, &byte);
    }

    void set_direction(bool reverse) {
        int direction = reverse ? 1 : 0;
        call(PPDATADIR, "PPDATADIR", &direction);
        reversed_ = reverse;
    }

    bool call(unsigned long request, const char* name, void* arg) {
        const long long start = now_us();
        const bool done = kernel_calls.ioctl(fd_, request, arg) == 0;
        if (!done) access_failed(name);
        if (const long long took = (now_us() - start) / 1000; took >= PPDEV_STALL_MS)
            stalled(name, took);
        return done;
    }

    // ppdev serves every program through one lock, and a program sleeping in a claim keeps it:
    // the run goes on, slowly, once that claim ends.
    void stalled(const char* name, long long ms) {
        if (stall_said_) return;
        stall_said_ = true;
        msg(MSG_INFO,
            "`%s': %s took %lld ms: the kernel stalled the port access (another program waiting "
            "to claim a port through ppdev holds every ppdev user)\n",
            device_.c_str(), name, ms);
    }

    // The bus has no error path; one line says that what follows cannot be trusted, and the
    // verify of the operation then fails on its own.
    void access_failed(const char* name) {
        if (access_failed_) return;
        access_failed_ = true;
        msg(MSG_ERROR, "error: `%s': %s failed: %s\n", device_.c_str(), name, std::strerror(errno));
    }

    int fd_;
    std::string device_;
    bool reversed_ = false; // the kernel claims the port forward
    bool access_failed_ = false;
    bool stall_said_ = false;
    uint8_t lines_ = 0x0C; // the control lines as the claim leaves them
    uint8_t ecr_ = 0x34;   // byte mode, as the claim leaves it
};

} // namespace

bool parport_address(int number, ParportAddress& address) {
    std::string text;
    if (!kernel_calls.read_text(parport_file(number, "base-addr").c_str(), text)) return false;
    unsigned long base = 0, base_hi = 0;
    const int fields = std::sscanf(text.c_str(), "%lu %lu", &base, &base_hi);
    if (fields < 1) return false;
    address.base = base;
    address.base_hi = fields == 2 ? base_hi : 0;
    return true;
}

int parport_at(unsigned long base, ParportAddress& address) {
    for (int n = 0; n < PARPORT_COUNT; ++n)
        if (parport_address(n, address) && address.base == base) return n;
    return -1;
}

std::string parport_holder(int number) {
    std::string text;
    if (!kernel_calls.read_text(parport_file(number, "devices/active").c_str(), text)) return "";
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text == "none" ? "" : text;
}

std::string parport_device(int number) {
    return "/dev/parport" + std::to_string(number);
}

int ppdev_parport(int port_number, std::string& error) {
    const unsigned long wanted = lpt_port_table[port_number];
    ParportAddress address;
    if (const int number = parport_at(wanted, address); number >= 0) {
        msg(MSG_DEBUG, "port %d: using `%s', the kernel's port at 0x%04lx\n", port_number,
            parport_device(number).c_str(), address.base);
        return number;
    }
    const int number = port_number - 1;
    const std::string device = parport_device(number);
    char text[160];
    if (!parport_address(number, address)) {
        msg(MSG_DEBUG,
            "port %d: no parallel port at 0x%04lx; using `%s', whose address the kernel does "
            "not say\n",
            port_number, wanted, device.c_str());
        return number;
    }
    for (int other = 1; other <= 3; ++other) {
        if (other == port_number || address.base != lpt_port_table[other]) continue;
        std::snprintf(text, sizeof text,
                      "no parallel port at 0x%04lx for port %d, and `%s' is port %d (0x%04lx)",
                      wanted, port_number, device.c_str(), other, address.base);
        error = text;
        return -1;
    }
    msg(MSG_DEBUG,
        "port %d: no parallel port at 0x%04lx; using `%s', the kernel's port at 0x%04lx\n",
        port_number, wanted, device.c_str(), address.base);
    return number;
}

int ppdev_claim(int number, bool need_bidirectional, std::string& error, int* open_error) {
    if (open_error) *open_error = 0;
    const std::string device = parport_device(number);
    const int fd = kernel_calls.open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (open_error) *open_error = errno;
        error = open_failure(device, errno);
        return -1;
    }
    unsigned int modes = 0;
    if (kernel_calls.ioctl(fd, PPGETMODES, &modes) != 0) {
        error = "can't query " + quoted(device) + ": " + std::strerror(errno) +
                missing_port_hint(errno);
    } else if (need_bidirectional && !(modes & PARPORT_MODE_TRISTATE)) {
        error =
            quoted(device) +
            " has no bidirectional mode (set the port to PS/2, EPP or ECP in the firmware setup)";
    } else {
        return claim_when_free(fd, number, device, error);
    }
    kernel_calls.close(fd);
    return -1;
}

void ppdev_unclaim(int fd, const std::string& device) {
    if (kernel_calls.ioctl(fd, PPRELEASE, nullptr) != 0) release_failed(device, "PPRELEASE");
    if (kernel_calls.close(fd) != 0) release_failed(device, "close");
}

std::unique_ptr<PortBackend> ppdev_open(int port_number, std::string& error) {
    const int number = ppdev_parport(port_number, error);
    if (number < 0) return nullptr;
    const int fd = ppdev_claim(number, true, error, nullptr);
    if (fd < 0) return nullptr;
    return std::make_unique<PpdevPort>(fd, parport_device(number));
}
