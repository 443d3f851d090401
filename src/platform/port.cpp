#include "platform/port.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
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

bool kernel_list_dir(const char* path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return false;
    names.clear();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return true;
}

long long kernel_now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

void kernel_nap_ms(unsigned ms) {
    const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

void ignore_alarm(int) {}

// What the alarm replaced, put back when it is turned off.
struct SavedAlarm {
    bool armed = false;
    struct sigaction action {};
    sigset_t mask{};
    itimerval timer{};
} saved_alarm;

bool kernel_claim_alarm(long first_us, long every_us) {
    if (first_us == 0) {
        if (!saved_alarm.armed) return true;
        saved_alarm.armed = false;
        // Timer first: once it is off no further alarm can arrive for the old disposition.
        setitimer(ITIMER_REAL, &saved_alarm.timer, nullptr);
        sigprocmask(SIG_SETMASK, &saved_alarm.mask, nullptr);
        sigaction(SIGALRM, &saved_alarm.action, nullptr);
        return true;
    }
    struct sigaction action {};
    action.sa_handler = ignore_alarm; // no SA_RESTART: the ioctl must return EINTR
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, &saved_alarm.action) != 0) return false;
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, &saved_alarm.mask);
    const itimerval ticks{{0, every_us}, {0, first_us}};
    setitimer(ITIMER_REAL, &ticks, &saved_alarm.timer);
    saved_alarm.armed = true;
    return true;
}

long kernel_sleeps() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return usage.ru_nvcsw;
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
    .list_dir = kernel_list_dir,
    .ioperm = kernel_ioperm,
    .inb = kernel_inb,
    .outb = kernel_outb,
    .geteuid = kernel_geteuid,
    .now_ns = real_now_ns,
    .wait_until_ns = real_wait_until_ns,
    .now_us = kernel_now_us,
    .nap_ms = kernel_nap_ms,
    .claim_alarm = kernel_claim_alarm,
    .sleeps = kernel_sleeps,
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
