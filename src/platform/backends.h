// The two hardware backends behind port_open. Each gives nullptr and a one-line reason (the
// device, what failed and, where one is known, the fix) when the port cannot be had.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/port.h"

// Port number 1-3 through the kernel's ppdev driver.
std::unique_ptr<PortBackend> ppdev_open(int port_number, std::string& error);
// The port's registers at `base` through I/O permissions (x86 only).
std::unique_ptr<PortBackend> directio_open(uint16_t base, std::string& error);

// Everything the two backends ask of the kernel. Tests put a model of the kernel in its place;
// the calls keep the kernel's conventions (-1 and errno on failure).
struct KernelCalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    // The whole text of a small /proc or /sys file; false with errno set when it can't be read.
    bool (*read_text)(const char* path, std::string& text);
    // The names in a directory, without "." and ".."; false with errno set when it can't be read.
    bool (*list_dir)(const char* path, std::vector<std::string>& names);
    int (*ioperm)(unsigned long from, unsigned long num, int turn_on);
    uint8_t (*inb)(uint16_t port);
    void (*outb)(uint8_t value, uint16_t port);
    unsigned (*geteuid)();
    // The clock the backends wait on, and that the board's timings are measured on.
    uint64_t (*now_ns)();
    void (*wait_until_ns)(uint64_t deadline);
    // The monotonic clock the claim's wait and the timing of each ioctl read, in microseconds.
    long long (*now_us)();
    // Sleeps between two looks at a port held by someone else; a signal may cut it short.
    void (*nap_ms)(unsigned ms);
    // SIGALRM `first_us` microseconds from now and every `every_us` after that, with a handler
    // that only interrupts what sleeps in the kernel, so that a blocked claim returns EINTR;
    // (0, 0) puts back what was there. false when it could not be armed.
    bool (*claim_alarm)(long first_us, long every_us);
    // How often this thread has slept in the kernel so far (voluntary context switches): a call
    // that took long without one was kept off the processor, not made to wait.
    long (*sleeps)();
};

extern const KernelCalls REAL_KERNEL;
// What the backends call: REAL_KERNEL unless a test put its own in (and puts it back).
extern KernelCalls kernel_calls;
