// Cost of Flash reading, writing and verifying in each programming mode on the virtual board:
// board commands, port accesses and virtual time (1 us per port access plus every delay) per
// KiB, and the host time the same work takes. "read" is one pass of byte reads, "read x2" the
// read qorp does (every byte read twice and compared), "erase" the bare chip erase and "erase -e"
// the erase with its check (a sample before, the whole Flash and the lock byte after), both per
// KiB of the chip's Flash.
//
// Usage: prog_bench [kib]   (default: the whole Flash of each chip, at most 8 KiB)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "cli/settings.h"
#include "devdb/chips.h"
#include "image/buffers.h"
#include "platform/port.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "prog/operations.h"
#include "sim/model.h"
#include "sim/sim.h"

namespace {

struct Counts {
    uint64_t commands = 0;
    uint64_t port_accesses = 0;
    uint64_t virtual_us = 0;
};

uint64_t commands = 0;
SimBoard* board = nullptr; // owned by the port layer while a case runs

Counts now() {
    return {commands, board->port_accesses(), board->now_us()};
}

// Counts board commands by stepping aside for each one so that it reaches the real bus.
class CommandCounter : public BusRecorder {
  public:
    uint16_t cmd(uint16_t word) override {
        ++commands;
        set_bus_recorder(nullptr);
        uint16_t r = board_cmd(word);
        set_bus_recorder(this);
        return r;
    }
    void udelay(uint16_t us) override {
        set_bus_recorder(nullptr);
        ::udelay(us);
        set_bus_recorder(this);
    }
    void delay_ms(uint16_t ms) override {
        set_bus_recorder(nullptr);
        ::delay_ms(ms);
        set_bus_recorder(this);
    }
};

DeviceEntry entry(const char* name, uint8_t s1, uint8_t s2, uint32_t flash, uint16_t page) {
    DeviceEntry e{};
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.signature[0] = 0x1E;
    e.signature[1] = s1;
    e.signature[2] = s2;
    e.flash_size = flash;
    e.flash_page_size = page;
    e.erase_delay = 10;
    e.fuse_delay = 5;
    e.flash_delay = 5;
    e.eeprom_delay = 10;
    e.poll_value = 0xFF;
    e.fuse_protocol = 4;
    return e;
}

struct Case {
    const char* label;
    ProgMode mode;
    const char* sim_model;
    DeviceEntry chip;
};

uint8_t fill(uint32_t a) {
    uint8_t v = static_cast<uint8_t>(a * 37 + 0x5A);
    return v == 0xFF ? 0xCC : v;
}

template <typename F> void measure(const Case& c, const char* step, uint32_t bytes, F&& body) {
    Counts before = now();
    auto start = std::chrono::steady_clock::now();
    int failures = body();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Counts after = now();
    double kib = bytes / 1024.0;
    std::printf("%-10s %-8s %12.0f %12.0f %14.1f %10.3f %s\n", c.label, step,
                double(after.commands - before.commands) / kib,
                double(after.port_accesses - before.port_accesses) / kib,
                double(after.virtual_us - before.virtual_us) / 1000.0 / kib, seconds / kib * 1000.0,
                failures ? "FAILED" : "");
}

void run(Case& c, uint32_t limit) {
    std::string error;
    std::unique_ptr<PortBackend> sim = sim_open(c.sim_model, error);
    if (!sim) {
        std::printf("%-10s virtual board: %s\n", c.label, error.c_str());
        return;
    }
    reset_settings();
    reset_board_state();
    reset_mode_state();
    prog_mode = c.mode;
    device = &c.chip;
    allocate_buffers();
    board = dynamic_cast<SimBoard*>(sim.get());
    if (!board) return;
    set_port_backend(std::move(sim));
    board_open();
    power_up();
    erase_chip();

    uint32_t size = std::min(c.chip.flash_size, limit);
    uint16_t page = c.chip.flash_page_size;
    bool paged = page > 0 && c.mode != HVS15 && c.mode != HVS15_OLD;
    std::vector<uint8_t> image(size);
    for (uint32_t a = 0; a < size; ++a)
        image[a] = fill(a);

    CommandCounter counter;
    set_bus_recorder(&counter);
    measure(c, "write", size, [&] {
        int failed = 0;
        if (paged)
            for (uint32_t a = 0; a + page <= size; a += page)
                failed += write_page(MEM_FLASH, a, &image[a]);
        else
            for (uint32_t a = 0; a < size; ++a)
                failed += write_byte(MEM_FLASH, a, image[a]);
        return failed;
    });
    measure(c, "read", size, [&] {
        for (uint32_t a = 0; a < size; ++a)
            read_byte(MEM_FLASH, a);
        return 0;
    });
    measure(c, "verify", size, [&] {
        int wrong = 0;
        for (uint32_t a = 0; a < size; ++a)
            wrong += read_byte(MEM_FLASH, a) != image[a];
        return wrong;
    });
    uint32_t whole = c.chip.flash_size;
    measure(c, "read x2", whole, [] { return read_flash_memory(nullptr); });
    measure(c, "erase", whole, [] { return erase_chip(); });
    measure(c, "erase -e", whole, [] { return erase_device(); });
    set_bus_recorder(nullptr);
    shut_down_board();
    board = nullptr;
    device = nullptr;
}

} // namespace

int main(int argc, char** argv) {
    uint32_t limit = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) * 1024u : 8192u;
    if (limit == 0) limit = 8192;
    Case cases[] = {
        {"PAR", PAR, "mega8", entry("mega8", 0x93, 0x07, 8192, 64)},
        {"HVS", HVS, "tiny13", entry("tiny13", 0x90, 0x07, 1024, 32)},
        {"HVS15", HVS15, "tiny15", entry("tiny15", 0x90, 0x06, 1024, 0)},
        {"HVS15_OLD", HVS15_OLD, "tiny15,old", entry("tiny15", 0x90, 0x06, 1024, 0)},
        {"ISP", ISP, "mega8", entry("mega8", 0x93, 0x07, 8192, 64)},
    };
    std::printf("%-10s %-8s %12s %12s %14s %10s\n", "mode", "step", "cmds/KiB", "port/KiB",
                "virtual ms/KiB", "host ms/KiB");
    for (Case& c : cases)
        run(c, limit);
    return 0;
}
