#include "platform/ppdev.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/time.h>
#include <unistd.h>

#include "board/board.h"
#include "cli/settings.h"
#include "platform/backends.h"
#include "platform/signals.h"

namespace {

constexpr int PARPORT_COUNT = 16; // the kernel's limit on parallel ports

long kernel_base_addr(int n) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/sys/dev/parport/parport%d/base-addr", n);
    FILE* file = std::fopen(path, "r");
    if (!file) return -1;
    long base = -1;
    if (std::fscanf(file, "%ld", &base) != 1) base = -1;
    std::fclose(file);
    return base;
}

int kernel_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int kernel_open(const char* path, int flags) { return ::open(path, flags); }

std::string quoted(const std::string& name) { return "`" + name + "'"; }

std::string open_failure(const std::string& device, int error) {
    std::string reason = "can't open " + quoted(device) + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM) reason += " (add your user to group `lp')";
    if (error == ENOENT || error == ENODEV || error == ENXIO)
        reason += " (no parallel port there, or the kernel module `ppdev' is not loaded)";
    return reason;
}

void ignore_alarm(int) {}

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

// 0 once claimed, else the error number; EBUSY when the wait ran out.
int claim_port(int fd) {
    ClaimTimer timer;
    if (!timer.armed()) return errno;
    const long long deadline = now_ms() + PPDEV_CLAIM_WAIT_MS;
    for (;;) {
        if (ppdev_sys.ioctl(fd, PPCLAIM, nullptr) == 0) return 0;
        if (errno != EINTR) return errno;
        signal_safe_point(); // the user's interrupt, too, ends the sleep
        if (now_ms() >= deadline) return EBUSY;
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
        // The kernel already put the port into byte mode when it was claimed, and ppdev has no
        // way to the extended control register; the probe's read-modify-write ends here.
        case PORT_ECR: ecr_ = value; break;
        case PORT_STATUS: break; // input lines only
        }
    }

    void udelay(unsigned us) override { real_udelay(us); }
    void delay_ms(unsigned ms) override { real_delay_ms(ms); }

    void close() override {
        if (fd_ < 0) return;
        int forward = 0;
        if (ppdev_sys.ioctl(fd_, PPDATADIR, &forward) != 0) release_failed("PPDATADIR");
        reversed_ = false;
        if (ppdev_sys.ioctl(fd_, PPRELEASE, nullptr) != 0) release_failed("PPRELEASE");
        if (ppdev_sys.close(fd_) != 0) release_failed("close");
        fd_ = -1;
    }

  private:
    uint8_t read(unsigned long request, const char* name) {
        unsigned char value = 0xFF;
        if (ppdev_sys.ioctl(fd_, request, &value) != 0) {
            access_failed(name);
            return 0xFF;
        }
        return value;
    }

    void write(unsigned long request, const char* name, uint8_t value) {
        unsigned char byte = value;
        if (ppdev_sys.ioctl(fd_, request, &byte) != 0) access_failed(name);
    }

    void set_direction(bool reverse) {
        int direction = reverse ? 1 : 0;
        if (ppdev_sys.ioctl(fd_, PPDATADIR, &direction) != 0) access_failed("PPDATADIR");
        reversed_ = reverse;
    }

    // The bus has no error path; one line says that what follows cannot be trusted, and the
    // verify of the operation then fails on its own.
    void access_failed(const char* name) {
        if (access_failed_) return;
        access_failed_ = true;
        msg(MSG_ERROR, "error: `%s': %s failed: %s\n", device_.c_str(), name, std::strerror(errno));
    }

    void release_failed(const char* name) {
        msg(MSG_ERROR, "warning: can't release `%s': %s failed: %s\n", device_.c_str(), name,
            std::strerror(errno));
    }

    int fd_;
    std::string device_;
    bool reversed_ = false; // the kernel claims the port forward
    bool access_failed_ = false;
    uint8_t ecr_ = 0x34;    // byte mode, as the claim leaves it
};

} // namespace

const PpdevSys PPDEV_KERNEL = {kernel_open, kernel_ioctl, ::close, kernel_base_addr};
PpdevSys ppdev_sys = PPDEV_KERNEL;

std::string ppdev_device(int port_number) {
    const long wanted = lpt_port_table[port_number];
    int number = port_number - 1;
    for (int n = 0; n < PARPORT_COUNT; ++n) {
        if (ppdev_sys.base_addr(n) == wanted) {
            number = n;
            break;
        }
    }
    return "/dev/parport" + std::to_string(number);
}

std::unique_ptr<PortBackend> ppdev_open(int port_number, std::string& error) {
    const std::string device = ppdev_device(port_number);
    const int fd = ppdev_sys.open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = open_failure(device, errno);
        return nullptr;
    }
    unsigned int modes = 0;
    if (ppdev_sys.ioctl(fd, PPGETMODES, &modes) != 0) {
        error = "can't query " + quoted(device) + ": " + std::strerror(errno);
    } else if (!(modes & PARPORT_MODE_TRISTATE)) {
        error = quoted(device) +
                " has no bidirectional mode (set the port to PS/2, EPP or ECP in the firmware setup)";
    } else if (const int claim_error = claim_port(fd); claim_error == EBUSY) {
        error = "can't claim " + quoted(device) + ": the port is busy (another program or driver holds it)";
    } else if (claim_error != 0) {
        error = "can't claim " + quoted(device) + ": " + std::strerror(claim_error);
    } else {
        return std::make_unique<PpdevPort>(fd, device);
    }
    ppdev_sys.close(fd);
    return nullptr;
}
