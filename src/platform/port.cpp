#include "platform/port.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

#include "msg/msg.h"
#include "platform/backends.h"

namespace {

// Held as a plain pointer so that no static destructor races the exit hook; the hook below
// releases a backend that a path left open (without any power-down: the board may be in any
// state by then, and a half-run sequence is worse than none).
PortBackend* current_backend = nullptr;

void release_at_exit() {
    port_release();
}

int kernel_open(const char* path, int flags) {
    return ::open(path, flags);
}
int kernel_ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
unsigned kernel_geteuid() {
    return ::geteuid();
}

// The files read are a line or two long; 4 KiB is more than any of them.
bool kernel_read_text(const char* path, std::string& text) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    const int read_error = errno;
    ::close(fd);
    if (n < 0) {
        errno = read_error;
        return false;
    }
    text.assign(buffer, static_cast<size_t>(n));
    return true;
}

#if defined(__x86_64__) || defined(__i386__)
int kernel_ioperm(unsigned long from, unsigned long num, int turn_on) {
    return ::ioperm(from, num, turn_on);
}
uint8_t kernel_inb(uint16_t port) {
    return ::inb(port);
}
void kernel_outb(uint8_t value, uint16_t port) {
    ::outb(value, port);
}
#else
int kernel_ioperm(unsigned long, unsigned long, int) {
    errno = ENOSYS;
    return -1;
}
uint8_t kernel_inb(uint16_t) {
    return 0xFF;
}
void kernel_outb(uint8_t, uint16_t) {}
#endif

} // namespace

const KernelCalls REAL_KERNEL = {
    .open = kernel_open,
    .close = ::close,
    .ioctl = kernel_ioctl,
    .read_text = kernel_read_text,
    .ioperm = kernel_ioperm,
    .inb = kernel_inb,
    .outb = kernel_outb,
    .geteuid = kernel_geteuid,
    .udelay = real_udelay,
    .delay_ms = real_delay_ms,
};
KernelCalls kernel_calls = REAL_KERNEL;

const uint16_t lpt_port_table[4] = {0, 0x378, 0x278, 0x3BC};

std::unique_ptr<PortBackend> port_open(int port_setting, uint16_t base, std::string& error) {
    if (port_setting >= 1 && port_setting <= 3) return ppdev_open(port_setting, error);
    return directio_open(base, error);
}

PortBackend* port_backend() {
    return current_backend;
}

void set_port_backend(std::unique_ptr<PortBackend> backend) {
    static bool hook_installed = false;
    if (!hook_installed) hook_installed = std::atexit(release_at_exit) == 0;
    port_release();
    current_backend = backend.release();
}

void port_release() {
    PortBackend* backend = current_backend;
    current_backend = nullptr;
    if (!backend) return;
    backend->close();
    delete backend;
}

uint8_t port_in(PortRegister reg) {
    return current_backend ? current_backend->in(reg) : 0xFF;
}

void port_out(PortRegister reg, uint8_t value) {
    if (current_backend) current_backend->out(reg, value);
}
