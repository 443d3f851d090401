// Board bus traffic on the guest's real port, for the tests against the real kernel: QEMU's port
// has no board behind it, so qorp itself stops at the probe and its register reads and writes
// never reach the kernel. This program opens the port through qorp's own backends (ppdev for 1-3,
// direct I/O at an address) and sends a fixed set of board commands through the board's bus, so
// that QEMU's trace holds reads and writes of every kind for the host to check against the
// board's rules. It asks no board anything and is no part of what is installed.
//   qorp_bus_exerciser PORT     (1, 2, 3 or an address such as 0x378)
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "board/board.h"
#include "platform/port.h"

namespace {

// The init command (mode words to 5 and 7, voltages to 3, register 6), writes to a register of
// every group, reads of each read register, one after a write and one after a read, and a
// status read between them. kernel_guest_test.cpp decodes the trace back into these.
constexpr uint16_t COMMANDS[] = {0x0000, 0x8155, 0x0200, 0x89AA, 0x0A00, 0x0E00,
                                 0x0800, 0x8D33, 0x0E00, 0x0200, 0x8F0F, 0x8B01};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qorp_bus_exerciser PORT\n");
        return 2;
    }
    const long setting = std::strtol(argv[1], nullptr, 0);
    const bool numbered = setting >= 1 && setting <= 3;
    const uint16_t base =
        numbered ? lpt_port_table[setting] : static_cast<uint16_t>(setting & 0xFFFF);
    std::string error;
    std::unique_ptr<PortBackend> backend = port_open(static_cast<int>(setting), base, error);
    if (!backend) {
        std::fprintf(stderr, "qorp_bus_exerciser: %s\n", error.c_str());
        return 1;
    }
    set_port_backend(std::move(backend));
    for (uint16_t word : COMMANDS)
        board_cmd(word);
    port_release();
    std::printf("sent %zu commands\n", std::size(COMMANDS));
    return 0;
}
