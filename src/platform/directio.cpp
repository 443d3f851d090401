#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/settings.h"
#include "platform/backends.h"

#if defined(__x86_64__) || defined(__i386__)

#include <sys/io.h>

namespace {

constexpr uint16_t ECR_OFFSET = 0x402;

std::string port_range(uint16_t base) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%04x-0x%04x and 0x%04x", base, base + 2, base + ECR_OFFSET);
    return text;
}

// The three registers at the base and the extended control register, with the permissions of
// this process (root or CAP_SYS_RAWIO).
class DirectPort : public PortBackend {
  public:
    explicit DirectPort(uint16_t base) : base_(base) {}
    ~DirectPort() override { close(); }

    uint8_t in(PortRegister reg) override { return inb(address(reg)); }
    void out(PortRegister reg, uint8_t value) override { outb(value, address(reg)); }
    void udelay(unsigned us) override { real_udelay(us); }
    void delay_ms(unsigned ms) override { real_delay_ms(ms); }

    void close() override {
        if (closed_) return;
        closed_ = true;
        if (ioperm(base_, 3, 0) != 0 || ioperm(base_ + ECR_OFFSET, 1, 0) != 0)
            msg(MSG_ERROR, "warning: can't give up I/O ports %s: %s\n", port_range(base_).c_str(),
                std::strerror(errno));
    }

  private:
    unsigned short address(PortRegister reg) const {
        return static_cast<unsigned short>(reg == PORT_ECR ? base_ + ECR_OFFSET : base_ + reg);
    }

    uint16_t base_;
    bool closed_ = false;
};

} // namespace

std::unique_ptr<PortBackend> directio_open(uint16_t base, std::string& error) {
    int code = 0;
    if (ioperm(base, 3, 1) != 0) {
        code = errno;
    } else if (ioperm(base + ECR_OFFSET, 1, 1) != 0) {
        code = errno;
        ioperm(base, 3, 0); // what was granted goes back; the failure above is the one to tell
    }
    if (code == 0) return std::make_unique<DirectPort>(base);
    error = "can't access I/O ports " + port_range(base) + ": " + std::strerror(code);
    if (code == EPERM || code == EACCES)
        error += " (direct port access needs root or CAP_SYS_RAWIO; or use -p 1, 2 or 3)";
    return nullptr;
}

#else

std::unique_ptr<PortBackend> directio_open(uint16_t base, std::string& error) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "direct port access at 0x%04x works on x86 machines only; use -p 1, 2 or 3", base);
    error = text;
    return nullptr;
}

#endif
