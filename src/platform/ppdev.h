// The kernel's parallel ports as /proc shows them, and claiming one through ppdev. The ppdev
// backend drives the port through the claim; the direct-I/O backend holds one so that the
// kernel's own drivers keep off the port it drives.
#pragma once

#include <string>

constexpr int PARPORT_COUNT = 16; // the kernel's limit on parallel ports

// How long a port that someone else holds is waited for before it counts as busy.
constexpr int PPDEV_CLAIM_WAIT_MS = 1000;

// The two I/O ranges the kernel has for parport<number>: the registers at `base`, and the
// second range that holds the extended control register at base_hi + 2 (0: none).
struct ParportAddress {
    unsigned long base = 0;
    unsigned long base_hi = 0;
};

// The number of the parport whose registers are at `base`, or -1.
int parport_at(unsigned long base, ParportAddress& address);
std::string parport_device(int number);

// The parport that port number 1-3 stands for: the one at the number's legacy base address,
// else parport<number - 1>, unless that one is at the address of another port number (two
// numbers never share a device). -1 with the reason when there is none to use. Says at debug
// level which device and address were chosen.
int ppdev_parport(int port_number, std::string& error);

// Opens /dev/parport<number> and claims it once /proc shows it free, looking again for at most
// PPDEV_CLAIM_WAIT_MS while it is held. Gives the descriptor, or -1 with the reason;
// `open_error` (when given) receives the error number of a first open that failed, else 0.
int ppdev_claim(int number, bool need_bidirectional, std::string& error, int* open_error);
// Gives up a claim made by ppdev_claim and closes the descriptor; failures are warnings.
void ppdev_unclaim(int fd, const std::string& device);
