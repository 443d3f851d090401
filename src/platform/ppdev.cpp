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

#include "board/board.h"
#include "cli/settings.h"
#include "platform/backends.h"
#include "platform/signals.h"

namespace {

std::string parport_file(int number, const char* name) {
    return "/proc/sys/dev/parport/parport" + std::to_string(number) + "/" + name;
}

std::string quoted(const std::string& name) { return "`" + name + "'"; }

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

// PPCLAIM sleeps until the holder lets go, which may be never. A repeating alarm interrupts the
// sleep so the wait can be given up after PPDEV_CLAIM_WAIT_MS; repeating, because one alarm
// could come just before the ioctl starts to sleep and be lost.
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
        const itimerval ticks{{0, 50000}, {0, 50000}};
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

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// An interrupted PPCLAIM leaves the descriptor's device on the port's wait list, and a second
// PPCLAIM on it would queue it once more, making the list point at itself and, once closed, at
// freed memory. So every retry closes the descriptor (which takes the device off the list) and
// claims through a fresh open. Gives the descriptor, or -1 with the reason and `fd` closed.
int claim_waiting(int fd, int number, const std::string& device, std::string& error) {
    ClaimTimer timer;
    if (!timer.armed()) {
        error = "can't claim " + quoted(device) + ": " + std::strerror(errno);
        kernel_calls.close(fd);
        return -1;
    }
    const long long deadline = now_ms() + PPDEV_CLAIM_WAIT_MS;
    for (;;) {
        if (kernel_calls.ioctl(fd, PPCLAIM, nullptr) == 0) return fd;
        const int code = errno;
        kernel_calls.close(fd);
        if (code != EINTR) {
            error = claim_failure(number, device, code);
            return -1;
        }
        signal_safe_point(); // the user's interrupt, too, ends the sleep
        if (now_ms() >= deadline) {
            error = busy(device, parport_holder(number));
            return -1;
        }
        fd = kernel_calls.open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            error = open_failure(device, errno);
            return -1;
        }
    }
}

// Through ppdev the control register's bit 5 is no register bit: PPWCONTROL keeps bits 0-3 and
// reverses the port on a set bit 5. The direction is therefore tracked here and changed with
// PPDATADIR, always while the board is not driving the data lines: reversed before the
// register to read is selected, forward only once the strobes are idle again.
class PpdevPort : public PortBackend {
  public:
    PpdevPort(int fd, std::string device) : fd_(fd), device_(std::move(device)) {}
    ~PpdevPort() override { close(); }

    uint8_t in(PortRegister reg) override {
        switch (reg) {
        case PORT_DATA: return read(PPRDATA, "PPRDATA");
        case PORT_STATUS: return read(PPRSTATUS, "PPRSTATUS");
        case PORT_CONTROL: return read(PPRCONTROL, "PPRCONTROL") | (reversed_ ? 0x20 : 0x00);
        case PORT_ECR: return ecr_;
        }
        return 0xFF;
    }

    void out(PortRegister reg, uint8_t value) override {
        switch (reg) {
        case PORT_DATA: write(PPWDATA, "PPWDATA", value); break;
        case PORT_CONTROL: {
            const bool reverse = value & 0x20;
            if (reverse && !reversed_) set_direction(true);
            write(PPWCONTROL, "PPWCONTROL", value & 0x0F);
            if (!reverse && reversed_) set_direction(false);
            break;
        }
        // Where the port has an ECR, the kernel's claim has put it into byte mode (0x34), and
        // ppdev has no way to it anyway; the probe's read-modify-write ends here.
        case PORT_ECR: ecr_ = value; break;
        case PORT_STATUS: break; // input lines only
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
        if (kernel_calls.ioctl(fd_, request, &value) != 0) {
            access_failed(name);
            return 0xFF;
        }
        return value;
    }

    void write(unsigned long request, const char* name, uint8_t value) {
        unsigned char byte = value;
        if (kernel_calls.ioctl(fd_, request, &byte) != 0) access_failed(name);
    }

    void set_direction(bool reverse) {
        int direction = reverse ? 1 : 0;
        if (kernel_calls.ioctl(fd_, PPDATADIR, &direction) != 0) access_failed("PPDATADIR");
        reversed_ = reverse;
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
    uint8_t ecr_ = 0x34;    // byte mode, as the claim leaves it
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
        msg(MSG_DEBUG, "ppdev_open(): port %d is `%s' at 0x%04lx\n", port_number,
            parport_device(number).c_str(), address.base);
        return number;
    }
    const int number = port_number - 1;
    const std::string device = parport_device(number);
    char text[160];
    if (!parport_address(number, address)) {
        msg(MSG_DEBUG,
            "ppdev_open(): no parallel port at 0x%04lx; port %d is `%s' at an unknown "
            "address\n",
            wanted, port_number, device.c_str());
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
    msg(MSG_DEBUG, "ppdev_open(): no parallel port at 0x%04lx; port %d is `%s' at 0x%04lx\n",
        wanted, port_number, device.c_str(), address.base);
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
        error = quoted(device) +
                " has no bidirectional mode (set the port to PS/2, EPP or ECP in the firmware setup)";
    } else if (const std::string holder = parport_holder(number); !holder.empty()) {
        // A claim would sleep holding ppdev's one lock, stalling every other user of ppdev on
        // the machine, for as long as the holder keeps the port.
        error = busy(device, holder);
    } else {
        return claim_waiting(fd, number, device, error);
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
