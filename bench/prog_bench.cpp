// Flash erase, write, read and verify in each programming mode on the virtual board, against
// what the board and the chip allow: qorp's virtual time, the limit and their ratio. "read x2" is
// the read qorp does (every byte read twice and compared) against two passes' limit, "erase -e"
// the erase with its check against the erase and one whole read.
//
// The limit is the board's own cost for the shortest command sequence the datasheet allows,
// one port access taken as 1 us (a register write is 3 accesses, a register read 4, as
// src/board/bus.cpp does them), plus the chip's datasheet times (from the virtual chip's
// table). Reads and verifies are one pass over the Flash.
//
// Usage: prog_bench [kib]   (default: the whole Flash of each chip)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
#include "sim/catalogue.h"
#include "sim/model.h"

namespace {

// Board costs in microseconds.
constexpr double WRITE = 3;
constexpr double READ = 4;

// ISP: each SCK level lasts at least one register write, and more than two cycles of the
// chip's clock (three from 12 MHz); in the receive, the low level also holds the MISO read.
struct Isp {
    double high, low_with_read;
    explicit Isp(double clock_hz) {
        double t = (clock_hz >= 12e6 ? 3 : 2) * 1e6 / clock_hz;
        high = std::max(WRITE, t);
        low_with_read = std::max(WRITE + READ, t);
    }
    double send() const { return 16 * high; }
    double receive() const { return 8 * high + 8 * low_with_read; }
    double instruction() const { return 4 * send(); }
    double read_byte() const { return 3 * send() + receive(); }
};

// Parallel: a load is the select lines, the byte, and the XTAL1 pulse; a word read turns the
// bus round, drops OE, reads, raises BS1, reads, and turns the bus back with the lines.
constexpr double PAR_LOAD = 4 * WRITE;
constexpr double PAR_WORD_READ = 5 * WRITE + 2 * READ;
constexpr double PAR_LATCH = 2 * WRITE;
constexpr double PAR_PULSE = 2 * WRITE;

// Serial high voltage: 11 clocks a frame, each a rising edge and a falling edge that also sets
// the data lines (16 clock pulses a bit on the ATtiny15); SDO read in the 8 data bits of the
// frames whose byte is used.
double hvs_frame(bool tiny15) {
    return 11 * (tiny15 ? 32 : 2) * WRITE;
}
constexpr double HVS_SAMPLES = 8 * READ;

struct Case {
    const char* chip;
    ProgMode mode;
    uint8_t low_fuse; // 0: the factory value
    const char* note;
};

struct Figures {
    double erase_ms, write_us_per_kib, read_us_per_kib;
};

// The limits per KiB of Flash (and the erase in ms).
Figures limits(const Case& c, const SimModel& m, double clock_hz) {
    double page = m.flash_page_size;
    double pages_per_kib = page > 0 ? 1024 / page : 0;
    double words_per_kib = 512;
    // The high address byte changes every 256 words.
    double high_loads_per_kib = words_per_kib / 256;
    double write_time = m.flash_write_us;
    Figures f{};
    switch (c.mode) {
    case ISP: {
        Isp isp(clock_hz);
        f.erase_ms = (isp.instruction() + m.erase_us) / 1000;
        f.read_us_per_kib = 1024 * isp.read_byte();
        f.write_us_per_kib =
            1024 * isp.instruction() + pages_per_kib * (isp.instruction() + write_time);
        break;
    }
    case PAR:
        f.erase_ms = (PAR_LOAD + PAR_PULSE + m.erase_us) / 1000;
        f.read_us_per_kib =
            words_per_kib * (PAR_LOAD + PAR_WORD_READ) + high_loads_per_kib * PAR_LOAD;
        f.write_us_per_kib = words_per_kib * (3 * PAR_LOAD + PAR_LATCH) +
                             pages_per_kib * (PAR_PULSE + write_time) +
                             high_loads_per_kib * PAR_LOAD;
        break;
    default: {
        bool tiny15 = c.mode != HVS;
        double frame = hvs_frame(tiny15);
        // The chip starts a write or an erase when the first frame of the strobe ends; the
        // second one runs during the chip's time. The old chips take a no-operation command
        // after the erase.
        f.erase_ms = ((m.eeprom_page_size == 0 ? 3 : 2) * frame + m.erase_us) / 1000;
        // Per word: the low address, then a read strobe (two frames) for each byte.
        f.read_us_per_kib =
            words_per_kib * (5 * frame + 2 * HVS_SAMPLES) + high_loads_per_kib * frame;
        if (tiny15)
            // Byte by byte: the low address once a word, each byte's data and write strobe.
            f.write_us_per_kib =
                words_per_kib * (5 * frame + 2 * write_time) + high_loads_per_kib * frame;
        else
            f.write_us_per_kib = words_per_kib * 5 * frame + pages_per_kib * (frame + write_time) +
                                 high_loads_per_kib * frame;
        break;
    }
    }
    return f;
}

uint8_t fill(uint32_t a) {
    uint8_t v = static_cast<uint8_t>(a * 37 + 0x5A);
    return v == 0xFF ? 0xCC : v;
}

const char* mode_label(ProgMode mode) {
    return mode_row(mode).name;
}

void row(const Case& c, const char* op, double qorp, double limit, const char* unit, bool failed) {
    std::printf("%-9s %-5s %-6s %-8s %12.1f %12.1f %7.3f %s%s%s\n", c.chip, mode_label(c.mode),
                c.note, op, qorp, limit, qorp / limit, unit, failed ? "  FAILED" : "",
                qorp / limit > 1.10 ? "  over 1.10" : "");
}

// The clock the low fuse gives the virtual chip, as its start-up model reads it.
double clock_of(const SimModel& m, const uint8_t fuse[3]) {
    uint32_t hz = sim_system_clock_hz(sim_startup(m, fuse));
    return hz != 0 ? hz : 1e6;
}

void run(const Case& c, uint32_t limit_bytes) {
    const SimModel* model = sim_find_model(c.chip);
    if (model == nullptr || find_device(c.chip) != 0) {
        std::printf("%-9s unknown chip\n", c.chip);
        return;
    }
    SimMemory memory = sim_fresh_memory(*model);
    if (c.low_fuse != 0) memory.fuse[0] = c.low_fuse;
    Figures limit = limits(c, *model, clock_of(*model, memory.fuse));
    SimConfig config;
    config.model = model;
    auto owned = std::make_unique<SimBoard>(config, std::move(memory));
    SimBoard* board = owned.get();
    reset_settings();
    reset_board_state();
    reset_mode_state();
    prog_mode = c.mode;
    find_device(c.chip);
    set_port_backend(std::move(owned));
    board_open();
    power_up();

    uint32_t size = std::min(device->flash_size, limit_bytes);
    uint16_t page = device->flash_page_size;
    bool paged = page > 0 && c.mode != HVS15;
    std::vector<uint8_t> image(size);
    for (uint32_t a = 0; a < size; ++a)
        image[a] = fill(a);
    double kib = size / 1024.0;

    uint64_t t0 = board->now_us();
    bool failed = erase_chip() != 0;
    row(c, "erase", (board->now_us() - t0) / 1000.0, limit.erase_ms, "ms", failed);

    t0 = board->now_us();
    int failures = 0;
    if (paged)
        for (uint32_t a = 0; a + page <= size; a += page)
            failures += write_page(MEM_FLASH, a, &image[a]);
    else
        for (uint32_t a = 0; a < size; ++a)
            failures += write_byte(MEM_FLASH, a, image[a]);
    row(c, "write", (board->now_us() - t0) / 1000.0 / kib, limit.write_us_per_kib / 1000, "ms/KiB",
        failures != 0);

    t0 = board->now_us();
    int wrong = 0;
    for (uint32_t a = 0; a < size; ++a)
        wrong += read_byte(MEM_FLASH, a) != image[a];
    uint64_t read_us = board->now_us() - t0;
    row(c, "read", read_us / 1000.0 / kib, limit.read_us_per_kib / 1000, "ms/KiB", wrong != 0);
    if (size == device->flash_size && size >= 16384)
        std::printf("%-9s %-5s %-6s whole Flash read (%u KiB): %.2f s\n", c.chip,
                    mode_label(c.mode), c.note, static_cast<unsigned>(size / 1024), read_us / 1e6);

    // What qorp adds on top of the one pass, shown apart: a read is confirmed by a second pass,
    // and the erase of `-e` is checked (a sample before, the whole Flash and the lock after).
    const double whole_kib = device->flash_size / 1024.0;
    t0 = board->now_us();
    failed = read_flash_memory(nullptr) != 0;
    row(c, "read x2", (board->now_us() - t0) / 1000.0 / whole_kib, 2 * limit.read_us_per_kib / 1000,
        "ms/KiB", failed);
    t0 = board->now_us();
    JobResult job;
    failed = erase_device(job) != 0;
    row(c, "erase -e", (board->now_us() - t0) / 1000.0,
        limit.erase_ms + whole_kib * limit.read_us_per_kib / 1000, "ms", failed);
    shut_down_board();
    device = nullptr;
}

} // namespace

int main(int argc, char** argv) {
    uint32_t limit = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) * 1024u : 0;
    if (limit == 0) limit = UINT32_MAX;
    data_dir = QORP_DATA_SOURCE "/";
    if (allocate_buffers() != 0) return 1; // the confirmed read reads into the Flash image
    if (fill_dev_list() != 0) {
        std::printf("chips.cfg not found\n");
        return 1;
    }
    const Case cases[] = {
        {"mega8", PAR, 0, ""},           {"mega328P", PAR, 0, ""},       {"tiny13", HVS, 0, ""},
        {"tiny85", HVS, 0, ""},          {"tiny15", HVS15, 0, ""},       {"mega8", ISP, 0, ""},
        {"mega328P", ISP, 0, ""},        {"tiny13", ISP, 0, ""},         {"tiny85", ISP, 0, ""},
        {"tiny13", ISP, 0x7B, "128kHz"}, {"tiny13", ISP, 0x6B, "16kHz"},
    };
    std::printf("Virtual board time; limit = board accesses of the shortest datasheet sequence "
                "(1 us each) + the chip's datasheet times.\n");
    std::printf("%-9s %-5s %-6s %-8s %12s %12s %7s\n", "chip", "mode", "clock", "step", "qorp",
                "limit", "ratio");
    for (const Case& c : cases)
        run(c, limit);
    free_dev_list();
    return 0;
}
