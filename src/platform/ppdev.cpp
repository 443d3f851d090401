#include "platform/ppdev.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "msg/msg.h"
#include "platform/backends.h"
#include "platform/signals.h"

namespace {

std::string parport_file(int number, const char* name) {
    return "/proc/sys/dev/parport/parport" + std::to_string(number) + "/" + name;
}

// false when the kernel shows no parport<number>.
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

// The name of the driver or program that has claimed parport<number> ("lp", "ppdev0"), or ""
// when it is free or /proc does not say.
std::string parport_holder(int number) {
    std::string text;
    if (!kernel_calls.read_text(parport_file(number, "devices/active").c_str(), text)) return "";
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text == "none" ? "" : text;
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

void release_failed(const std::string& device, const char* name) {
    msg(MSG_ERROR, "warning: can't release `%s': %s failed: %s\n", device.c_str(), name,
        std::strerror(errno));
}

// A claim of a port that someone else holds puts this program's device on the kernel's wait
// list and sleeps. That sleep holds ppdev's one lock, stalling every other user of ppdev on the
// machine; and when the holder lets go, the kernel hands the port to the queued device on a path
// that re-enables interrupts while holding the port's lock, which the port's own interrupt can
// then spin on forever. A device registered exclusively never queues: its registration fails
// at once wherever another device is registered, and while it is registered no other can be,
// so nobody else can hold the port. Where another device is registered (a printer driver, a
// program that keeps the port open), the port is claimed shared, only once /proc shows it free.

constexpr long PPDEV_LOOK_INTERVAL_MS = 20;
// A shared claim still queues when a holder claims between the look and the claim, and whoever
// lets go while the device is on the wait list hands it the port on the path above. A signal that
// comes anywhere in the claim before its sleep makes the kernel's wait return at once, and one
// during the sleep ends it; the first alarm comes this soon after it is armed, when the claim is
// in the kernel (its registration of the device alone takes longer), so that a claim that queues
// gives up within microseconds, mostly without sleeping at all. One that comes before the claim
// has started (a slow machine) is lost, and the alarm repeats at the longer interval, which then
// bounds the sleep; the close takes the device off the list.
constexpr long PPDEV_CLAIM_FIRST_ALARM_US = 20;
constexpr long PPDEV_CLAIM_ALARM_US = 500;
// Far longer than any ppdev call takes unless another program holds ppdev's lock.
constexpr long long PPDEV_STALL_MS = 100;

// Said once per call and claim: a line tells the user why the run is slow, and one call slowed
// by a busy machine does not hide another that waited for ppdev's lock.
std::set<std::string> stalls_said;

// ppdev serves every program through one lock, and a program sleeping in a claim keeps it; only
// a call that slept in the kernel was made to wait that way.
void note_stall(const std::string& device, const char* name, long long start_us,
                long sleeps_before) {
    const long long ms = (kernel_calls.now_us() - start_us) / 1000;
    if (ms < PPDEV_STALL_MS || !stalls_said.insert(name).second) return;
    const bool under_lock = std::strcmp(name, "close") != 0; // the close takes no ppdev lock
    if (!under_lock)
        msg(MSG_INFO, "`%s': close took %lld ms in the kernel\n", device.c_str(), ms);
    else if (kernel_calls.sleeps() != sleeps_before)
        msg(MSG_INFO,
            "`%s': %s waited %lld ms in the kernel: another program waiting to claim a parallel "
            "port through ppdev held ppdev's lock\n",
            device.c_str(), name, ms);
    else
        msg(MSG_INFO,
            "`%s': %s took %lld ms: this program was kept from running (a busy or slow "
            "machine)\n",
            device.c_str(), name, ms);
}

// One ioctl, timed; errno as the call left it.
int timed_ioctl(const std::string& device, int fd, unsigned long request, const char* name,
                void* arg) {
    const long long start = kernel_calls.now_us();
    const long sleeps = kernel_calls.sleeps();
    const int r = kernel_calls.ioctl(fd, request, arg);
    const int error = errno;
    note_stall(device, name, start, sleeps);
    errno = error;
    return r;
}

int timed_close(const std::string& device, int fd) {
    const long long start = kernel_calls.now_us();
    const long sleeps = kernel_calls.sleeps();
    const int r = kernel_calls.close(fd);
    const int error = errno;
    note_stall(device, "close", start, sleeps);
    errno = error;
    return r;
}

// The devices registered on the port, by the names their drivers gave them ("lp", "ppdev0"):
// sysfs shows each as <name>.<number> under the port.
std::vector<std::string> registered_devices(int number) {
    std::vector<std::string> entries, names;
    const std::string dir = "/sys/bus/parport/devices/parport" + std::to_string(number);
    if (!kernel_calls.list_dir(dir.c_str(), entries)) return names;
    std::string text;
    for (const std::string& entry : entries) {
        const size_t dot = entry.rfind('.');
        if (dot == std::string::npos || dot == 0 ||
            !kernel_calls.read_text((dir + "/" + entry + "/uevent").c_str(), text))
            continue;
        names.push_back(entry.substr(0, dot));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + quoted(name);
    return text;
}

// An exclusive claim: 0, or the error number (ENXIO: another device is registered, or the port
// went). It never waits for the port.
int claim_exclusively(const std::string& device, int fd) {
    if (timed_ioctl(device, fd, PPEXCL, "PPEXCL", nullptr) != 0) return errno;
    return timed_ioctl(device, fd, PPCLAIM, "PPCLAIM", nullptr) == 0 ? 0 : errno;
}

// A shared claim under the alarm: 0, or the error number with `fd` closed. The port was free at
// the look. A claim cut short leaves the device queued until the close takes it off the wait
// list, which the close does first of all, so the close comes before anything else, the alarm's
// end included. `claim_us` and `close_us` say how long each took.
int claim_shared(const std::string& device, int fd, long long& claim_us, long long& close_us) {
    if (!kernel_calls.claim_alarm(PPDEV_CLAIM_FIRST_ALARM_US, PPDEV_CLAIM_ALARM_US)) {
        const int code = errno;
        timed_close(device, fd);
        return code;
    }
    const long long start = kernel_calls.now_us();
    const int code = timed_ioctl(device, fd, PPCLAIM, "PPCLAIM", nullptr) == 0 ? 0 : errno;
    const long long claimed = kernel_calls.now_us();
    if (code != 0) timed_close(device, fd);
    close_us = kernel_calls.now_us() - claimed;
    claim_us = claimed - start;
    kernel_calls.claim_alarm(0, 0);
    return code;
}

// An interrupted PPCLAIM leaves the descriptor's device on the port's wait list, and a second
// PPCLAIM on it would queue it once more, making the list point at itself and, once closed, at
// freed memory. So every retry closes the descriptor (which takes the device off the list) and
// claims through a fresh open. Gives the descriptor, or -1 with the reason and `fd` closed.
int claim_when_free(int fd, int number, const std::string& device, std::string& error) {
    const long long deadline = kernel_calls.now_us() + PPDEV_CLAIM_WAIT_MS * 1000LL;
    std::vector<std::string> said_shared;
    bool held_exclusively = false;
    for (;;) {
        const std::vector<std::string> others = registered_devices(number);
        std::string holder;
        bool nap = false;
        held_exclusively = false;
        if (others.empty()) {
            const int code = claim_exclusively(device, fd);
            if (code == 0) {
                msg(MSG_DEBUG, "`%s': claimed exclusively\n", device.c_str());
                return fd;
            }
            timed_close(device, fd);
            fd = -1;
            ParportAddress address;
            if (code != ENXIO || !parport_address(number, address)) {
                error = claim_failure(number, device, code);
                return -1;
            }
            nap = true; // registered in the moment between the look and the claim
        } else {
            if (others != said_shared) {
                said_shared = others;
                msg(MSG_INFO,
                    "`%s': also registered on the port: %s; the port can't be claimed "
                    "exclusively, so it is claimed shared once nobody holds it\n",
                    device.c_str(), quoted_list(others).c_str());
            }
            holder = parport_holder(number);
            if (holder.empty()) {
                long long claim_us = 0, close_us = 0;
                const int code = claim_shared(device, fd, claim_us, close_us);
                if (code == 0) return fd;
                fd = -1;
                ParportAddress address;
                // Refused registration on a port that is there: a program registered itself
                // exclusively, and it is waited for as any holder is.
                held_exclusively = code == ENXIO && parport_address(number, address);
                if (code != EINTR && !held_exclusively) {
                    error = claim_failure(number, device, code);
                    return -1;
                }
                if (code == EINTR)
                    msg(MSG_DEBUG,
                        "`%s': taken by another program after the look; the claim stood %lld us "
                        "on the kernel's wait list, and the close that took it off took %lld "
                        "us\n",
                        device.c_str(), claim_us, close_us);
            }
            nap = !holder.empty() || held_exclusively;
        }
        signal_safe_point(); // the user's interrupt ends the wait, too
        if (kernel_calls.now_us() >= deadline) {
            if (fd >= 0) timed_close(device, fd);
            error = held_exclusively
                        ? claim_failure(number, device, ENXIO)
                        : busy(device, holder.empty() ? parport_holder(number) : holder);
            return -1;
        }
        if (nap) kernel_calls.nap_ms(PPDEV_LOOK_INTERVAL_MS);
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
            const uint8_t from = static_cast<uint8_t>(lines_ | (reversed_ ? 0x20 : 0x00));
            const bool turn = reverse != reversed_;
            if (turn && direction_first(from, value)) set_direction(reverse);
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

    uint64_t now_ns() override { return kernel_calls.now_ns(); }
    void wait_until_ns(uint64_t deadline) override { kernel_calls.wait_until_ns(deadline); }

    // Left reversed, the lines drive nothing; whoever claims the port next has the kernel set
    // the direction its own way, so nothing is written here.
    void close() override {
        if (fd_ < 0) return;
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
        const bool done = timed_ioctl(device_, fd_, request, name, arg) == 0;
        if (!done) access_failed(name);
        return done;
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
    uint8_t lines_ = 0x0C; // the control lines as the claim leaves them
    uint8_t ecr_ = 0x34;   // byte mode, as the claim leaves it
};

} // namespace

int parport_at(unsigned long base, ParportAddress& address) {
    for (int n = 0; n < PARPORT_COUNT; ++n)
        if (parport_address(n, address) && address.base == base) return n;
    return -1;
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
    stalls_said.clear();
    const std::string device = parport_device(number);
    const int fd = kernel_calls.open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (open_error) *open_error = errno;
        error = open_failure(device, errno);
        return -1;
    }
    unsigned int modes = 0;
    if (timed_ioctl(device, fd, PPGETMODES, "PPGETMODES", &modes) != 0) {
        error = "can't query " + quoted(device) + ": " + std::strerror(errno) +
                missing_port_hint(errno);
    } else if (need_bidirectional && !(modes & PARPORT_MODE_TRISTATE)) {
        error =
            quoted(device) +
            " has no bidirectional mode (set the port to PS/2, EPP or ECP in the firmware setup)";
    } else {
        return claim_when_free(fd, number, device, error);
    }
    timed_close(device, fd);
    return -1;
}

void ppdev_unclaim(int fd, const std::string& device) {
    if (timed_ioctl(device, fd, PPRELEASE, "PPRELEASE", nullptr) != 0)
        release_failed(device, "PPRELEASE");
    if (timed_close(device, fd) != 0) release_failed(device, "close");
}

std::unique_ptr<PortBackend> ppdev_open(int port_number, std::string& error) {
    const int number = ppdev_parport(port_number, error);
    if (number < 0) return nullptr;
    const int fd = ppdev_claim(number, true, error, nullptr);
    if (fd < 0) return nullptr;
    return std::make_unique<PpdevPort>(fd, parport_device(number));
}
