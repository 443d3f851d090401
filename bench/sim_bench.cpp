// Port accesses per second of the virtual board: a whole 128 KiB ISP read of an ATmega1284P,
// bit-banged the way the board is driven (three port accesses per register write).
#include <chrono>
#include <cstdio>
#include <string>

#include "sim/model.h"
#include "sim/sim.h"

namespace {

struct Bus {
    PortBackend& port;
    void write(unsigned reg, uint8_t value) {
        port.out(PORT_DATA, value);
        port.out(PORT_CONTROL, static_cast<uint8_t>(reg));
        port.out(PORT_CONTROL, static_cast<uint8_t>(reg & 0x0C));
    }
    uint8_t read(unsigned reg) {
        port.out(PORT_CONTROL, static_cast<uint8_t>(reg | 0x20));
        port.in(PORT_DATA);
        uint8_t v = port.in(PORT_DATA);
        port.out(PORT_CONTROL, static_cast<uint8_t>(reg & 0x0C));
        return v;
    }
    uint8_t transfer(uint8_t out) {
        uint8_t in = 0;
        for (int i = 7; i >= 0; --i) {
            uint8_t d = ((out >> i) & 1) ? 0x02 : 0x00;
            write(9, d);
            port.wait_until_ns(port.now_ns() + 5000);
            in = static_cast<uint8_t>(in << 1 | (read(2) & 1));
            write(9, d | 0x01);
            port.wait_until_ns(port.now_ns() + 5000);
        }
        write(9, 0x00);
        return in;
    }
};

} // namespace

int main() {
    std::string error;
    std::unique_ptr<PortBackend> port = sim_open("mega1284P", error);
    if (!port) {
        std::fprintf(stderr, "sim_open: %s\n", error.c_str());
        return 1;
    }
    auto* board = static_cast<SimBoard*>(port.get());
    Bus bus{*port};
    port->out(PORT_ECR, 0x35);
    bus.write(5, 0x89);
    bus.write(7, 0x80);
    bus.write(3, 0x1E);
    bus.write(9, 0x00);
    bus.write(15, 0x80);
    port->wait_until_ns(port->now_ns() + 30000000);
    bus.transfer(0xAC);
    bus.transfer(0x53);
    if (bus.transfer(0x00) != 0x53) {
        std::fprintf(stderr, "no Programming Enable echo\n");
        return 1;
    }
    bus.transfer(0x00);

    auto t0 = std::chrono::steady_clock::now();
    uint64_t a0 = board->port_accesses();
    unsigned sum = 0;
    for (uint32_t address = 0; address < 0x20000; ++address) {
        uint32_t word = address >> 1;
        bus.transfer(address & 1 ? 0x28 : 0x20);
        bus.transfer(static_cast<uint8_t>(word >> 8));
        bus.transfer(static_cast<uint8_t>(word));
        sum += bus.transfer(0x00);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t accesses = board->port_accesses() - a0;
    std::printf("128 KiB ISP read: %llu port accesses in %.3f s: %.1f million accesses/s "
                "(checksum %u, expected %u)\n",
                static_cast<unsigned long long>(accesses), seconds, accesses / seconds / 1e6, sum,
                0x20000u * 0xFF);
    return sum == 0x20000u * 0xFF ? 0 : 1;
}
