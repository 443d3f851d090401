// The ppdev backend's view of the kernel, swappable so that tests can stand in for it.
#pragma once

#include <string>

struct PpdevSys {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*close)(int fd);
    // The base I/O address the kernel reports for /dev/parport<n>, or -1 when there is none.
    long (*base_addr)(int n);
};

extern const PpdevSys PPDEV_KERNEL;
// What the backend calls; PPDEV_KERNEL unless a test put its own in.
extern PpdevSys ppdev_sys;

// The device node for port number 1-3: the parport whose base address is the one that number
// stands for, else /dev/parport<number - 1>.
std::string ppdev_device(int port_number);

// How long a port that someone else holds is waited for before it counts as busy.
constexpr int PPDEV_CLAIM_WAIT_MS = 1000;
