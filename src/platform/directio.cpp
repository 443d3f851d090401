#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "msg/msg.h"
#include "platform/backends.h"
#include "platform/ppdev.h"

#if defined(__x86_64__) || defined(__i386__)

namespace {

constexpr unsigned long ISA_ECR_OFFSET = 0x402;
constexpr unsigned long ECR_IN_RANGE = 2; // the ECR's place in the kernel's second range
constexpr unsigned long IO_PORTS = 0x10000;
constexpr int NO_ECR = -1;
// Bits 0-3 (the strobe and select lines) and 5 (direction), as ppdev lets through: bit 4 would
// enable the port's interrupt, and bits 6 and 7 are no lines at all.
constexpr uint8_t CONTROL_LINES = 0x2F;
constexpr uint8_t ECR_BYTE_MODE = 0x34;      // mode 001, error and service interrupts off
constexpr uint8_t ECR_BYTE_MODE_IDLE = 0x35; // the same, read back with the FIFO empty

std::string hex(unsigned long address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%04lx", address);
    return text;
}

std::string register_range(uint16_t base) {
    return hex(base) + "-" + hex(base + 2ul);
}

// Where the kernel is asked first: its own probe of the port found (or not) the ECR in the
// second I/O range it shows for the parport. Without a kernel port, an ISA port's place.
int ecr_candidate(uint16_t base, const ParportAddress* kernel_port) {
    if (kernel_port)
        return kernel_port->base_hi ? static_cast<int>(kernel_port->base_hi + ECR_IN_RANGE)
                                    : NO_ECR;
    const unsigned long ecr = base + ISA_ECR_OFFSET;
    return ecr < IO_PORTS ? static_cast<int>(ecr) : NO_ECR;
}

// The kernel's test for an ECR (parport_ECR_present): its two low bits read 01 (FIFO empty, not
// full), and after 0x34 is written it reads 0x35. A port without one floats (0xFF); an old
// port that repeats its registers every 0x400 shows the control register there, whose low bits
// (strobes idle) read 00, so the write that follows never reaches the control lines.
bool ecr_present(uint16_t ecr) {
    if ((kernel_calls.inb(ecr) & 0x03) != 0x01) return false;
    kernel_calls.outb(ECR_BYTE_MODE, ecr);
    return kernel_calls.inb(ecr) == ECR_BYTE_MODE_IDLE;
}

std::string lockdown_mode() {
    std::string text;
    if (!kernel_calls.read_text("/sys/kernel/security/lockdown", text)) return "";
    const size_t open = text.find('['), close = text.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return "";
    const std::string mode = text.substr(open + 1, close - open - 1);
    return mode == "none" ? "" : mode;
}

// ioperm reaches every port up to 0xFFFF, so a refusal is never about the address.
std::string permission_failure(const std::string& ports, int code) {
    std::string reason = "can't access I/O ports " + ports + ": " + std::strerror(code);
    if (code == ENOSYS)
        return reason + " (the kernel was built without I/O port permissions; use -p 1, 2 or 3)";
    if (code != EPERM && code != EACCES) return reason;
    if (const std::string mode = lockdown_mode(); !mode.empty())
        return reason + " (kernel lockdown `" + mode +
               "' forbids direct port access, see /sys/kernel/security/lockdown; use -p 1, 2 or 3)";
    if (kernel_calls.geteuid() == 0)
        return reason + " (this process lacks CAP_SYS_RAWIO, or the kernel is locked down; use -p "
                        "1, 2 or 3)";
    return reason + " (direct port access needs root or CAP_SYS_RAWIO; or use -p 1, 2 or 3)";
}

// The three registers at the base and, where there is one, the extended control register, with
// the permissions of this process (root or CAP_SYS_RAWIO). While a kernel port at the same base
// is held through ppdev, no other driver or program can drive it.
class DirectPort : public PortBackend {
  public:
    DirectPort(uint16_t base, int ecr, int hold_fd, std::string hold_device)
        : base_(base), ecr_(ecr), hold_fd_(hold_fd), hold_device_(std::move(hold_device)) {}
    ~DirectPort() override { close(); }

    uint8_t in(PortRegister reg) override {
        if (reg == PORT_ECR)
            return ecr_ == NO_ECR ? ecr_copy_ : kernel_calls.inb(static_cast<uint16_t>(ecr_));
        const uint8_t value = kernel_calls.inb(static_cast<uint16_t>(base_ + reg));
        if (reg == PORT_CONTROL) control_ = value & CONTROL_LINES;
        return value;
    }
    void out(PortRegister reg, uint8_t value) override {
        if (reg == PORT_CONTROL)
            write_control(value & CONTROL_LINES);
        else if (reg != PORT_ECR)
            kernel_calls.outb(value, static_cast<uint16_t>(base_ + reg));
        else if (ecr_ == NO_ECR)
            ecr_copy_ = value; // nothing to switch: the port is in its one mode already
        else
            kernel_calls.outb(value, static_cast<uint16_t>(ecr_));
    }
    uint64_t now_ns() override { return kernel_calls.now_ns(); }
    void wait_until_ns(uint64_t deadline) override { kernel_calls.wait_until_ns(deadline); }

    void close() override {
        if (closed_) return;
        closed_ = true;
        if (kernel_calls.ioperm(base_, 3, 0) != 0 ||
            (ecr_ != NO_ECR && kernel_calls.ioperm(static_cast<unsigned long>(ecr_), 1, 0) != 0))
            msg(MSG_ERROR, "warning: can't give up I/O ports %s: %s\n",
                register_range(base_).c_str(), std::strerror(errno));
        if (hold_fd_ >= 0) ppdev_unclaim(hold_fd_, hold_device_);
        hold_fd_ = -1;
    }

  private:
    // One register write may not turn the data lines round and move the strobes at once: the
    // steps come in the order the ppdev path takes.
    void write_control(uint8_t value) {
        const uint16_t address = static_cast<uint16_t>(base_ + PORT_CONTROL);
        if (!control_) control_ = kernel_calls.inb(address) & CONTROL_LINES;
        const uint8_t from = *control_;
        if (((from ^ value) & CONTROL_REVERSE) != 0) {
            const uint8_t step =
                direction_first(from, value)
                    ? static_cast<uint8_t>((from & ~CONTROL_REVERSE) | (value & CONTROL_REVERSE))
                    : static_cast<uint8_t>((value & ~CONTROL_REVERSE) | (from & CONTROL_REVERSE));
            if (step != from && step != value) kernel_calls.outb(step, address);
        }
        kernel_calls.outb(value, address);
        control_ = value;
    }

    uint16_t base_;
    int ecr_;
    std::optional<uint8_t> control_; // what the control register holds, once known
    int hold_fd_;
    std::string hold_device_;
    uint8_t ecr_copy_ = ECR_BYTE_MODE;
    bool closed_ = false;
};

// Claims the kernel's port at `base` for the run: the descriptor, -1 when there is no ppdev
// device to claim, or -2 with the reason when the port cannot be had.
int hold_kernel_port(int number, std::string& error) {
    int open_error = 0;
    const int fd = ppdev_claim(number, false, error, &open_error);
    if (fd >= 0) return fd;
    if (open_error == ENOENT || open_error == ENODEV || open_error == ENXIO) {
        msg(MSG_DEBUG, "`%s' can't be claimed (%s): the registers are used without holding it\n",
            parport_device(number).c_str(), std::strerror(open_error));
        error.clear();
        return -1;
    }
    return -2;
}

} // namespace

std::unique_ptr<PortBackend> directio_open(uint16_t base, std::string& error) {
    ParportAddress kernel_port;
    const int number = parport_at(base, kernel_port);
    int hold_fd = -1;
    if (number >= 0) {
        hold_fd = hold_kernel_port(number, error);
        if (hold_fd == -2) return nullptr;
    }
    const std::string hold_device = number >= 0 ? parport_device(number) : "";
    auto give_back = [&] {
        if (hold_fd >= 0) ppdev_unclaim(hold_fd, hold_device);
    };
    if (kernel_calls.ioperm(base, 3, 1) != 0) {
        error = permission_failure(register_range(base), errno);
        give_back();
        return nullptr;
    }
    int ecr = ecr_candidate(base, number >= 0 ? &kernel_port : nullptr);
    if (ecr != NO_ECR && kernel_calls.ioperm(static_cast<unsigned long>(ecr), 1, 1) != 0) {
        error = permission_failure(hex(static_cast<unsigned long>(ecr)), errno);
        // What was granted goes back; the failure above is the one to tell.
        kernel_calls.ioperm(base, 3, 0);
        give_back();
        return nullptr;
    }
    if (ecr != NO_ECR && !ecr_present(static_cast<uint16_t>(ecr))) {
        kernel_calls.ioperm(static_cast<unsigned long>(ecr), 1, 0);
        ecr = NO_ECR;
    }
    msg(MSG_DEBUG, "using the port registers at %s directly, extended control register %s%s%s\n",
        register_range(base).c_str(),
        ecr == NO_ECR ? "none" : hex(static_cast<unsigned long>(ecr)).c_str(),
        hold_fd >= 0 ? "; holding " : "", hold_fd >= 0 ? hold_device.c_str() : "");
    return std::make_unique<DirectPort>(base, ecr, hold_fd, hold_device);
}

#else

std::unique_ptr<PortBackend> directio_open(uint16_t base, std::string& error) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "direct port access at 0x%04x works on x86 machines only; use -p 1, 2 or 3",
                  base);
    error = text;
    return nullptr;
}

#endif
