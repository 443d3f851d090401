// Flash erase, write, read and verify in each programming mode on the virtual board, against
// what the board and the chip allow: qorp's virtual time, the limit and their ratio. "read x2" is
// the read qorp does (every byte read twice and compared) against two passes' limit, "erase -e"
// the erase with its check against the erase and one whole read.
//
// The limit is the board's own cost for the shortest command sequence the datasheet allows, one
// port access taken as 1 us (a register write is 3 accesses, a read of the data bus 4, a read of
// the answer line with its two samples 5), with every level timed as a program must time it on
// a port of unknown speed: from the end of the write that makes it, for the datasheet's time with
// its margin (the chip's clock at the slowest it may run). The chip's own write times end the
// writes it can be asked about; a wait that nothing confirms is the table's time with its margin.
// Reads and verifies are one pass over the Flash.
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
constexpr double BUS_READ = 4;
constexpr double ANSWER_READ = 5;

// tWD_FUSE of the chips that answer Poll RDY/BSY, in microseconds.
constexpr double FUSE_WRITE = 4500;

// The datasheet times, in microseconds, with their 10 % margin.
constexpr double MARGIN = 1.1;
constexpr double T_DVXH = 0.074, T_XHXL = 0.165, T_XLDX = 0.074, T_PHPL = 0.220;
constexpr double T_BVWL = 0.074, T_WLWH = 0.165, T_DATA = 0.550;
constexpr double T_SCI = 0.121, T_SERIAL_SETUP = 0.055, T_MISO = 0.036;

// ISP: each SCK level lasts a register write and more than two cycles (three from 12 MHz) of the
// chip's clock 10 % slow (25 % for the 128 kHz oscillator); in the receive, the low level holds
// the read of MISO.
struct Isp {
    double level, low_with_read;
    Isp(double clock_hz, bool uncalibrated) {
        double slowest = clock_hz * (uncalibrated ? 0.75 : 0.90);
        double t = (clock_hz * MARGIN >= 12e6 ? 3 : 2) * 1e6 / slowest + 0.001;
        level = WRITE + t;
        low_with_read = WRITE + std::max(t, T_MISO + ANSWER_READ);
    }
    double send() const { return 16 * level; }
    double receive() const { return 8 * level + 8 * low_with_read; }
    double instruction() const { return 4 * send(); }
    double read_byte() const { return 3 * send() + receive(); }
};

// Parallel: a load sets the select lines (where they change), the byte, and pulses XTAL1; the
// load of a word's high byte raises PAGEL with the fall of XTAL1. A word read turns the bus round
// (OE falls with it), raises WR, reads, raises BS1, reads, and turns the bus back with the lines.
double par_load(bool select_changes, bool latch = false) {
    return (select_changes ? WRITE : 0) + WRITE + T_DVXH + WRITE + T_XHXL + WRITE +
           (latch ? T_PHPL + WRITE : 0) + T_XLDX;
}
constexpr double PAR_WORD_READ = 5 * WRITE + 2 * BUS_READ + T_DATA;
constexpr double PAR_PULSE = WRITE + T_BVWL + WRITE + T_WLWH + WRITE;
// The answer line read to settle, then its two samples, once the chip is done.
constexpr double READY = BUS_READ + ANSWER_READ;

// Serial high voltage: a bit is the clock's rise, held, and the write that drops it with the next
// data bits, the low level held (with SDO read in the 8 data bits of the frames whose byte is
// used). The ATtiny15 takes 16 clock pulses a bit; its data step is a write of its own only where
// the data lines change, which the limit does not count.
double hvs_frame(bool tiny15, bool sampled) {
    double pulse = 2 * WRITE + 2 * T_SCI;
    double bit = tiny15 ? 16 * pulse : pulse;
    double read = tiny15 ? ANSWER_READ : ANSWER_READ - T_SCI;
    return 11 * bit + (sampled ? 8 * read : 0);
}

struct Case {
    const char* chip;
    ProgMode mode;
    uint8_t low_fuse; // 0: the factory value
    const char* note;
};

struct Figures {
    double erase_ms, write_us_per_kib, read_us_per_kib;
    double fuse_ms; // ISP only
};

// The limits per KiB of Flash (and the erase in ms). `erase_us` is the table's erase time, what
// a wait that nothing confirms must give: the chip's own may be shorter where it shares its
// signature with a slower part.
Figures limits(const Case& c, const SimModel& m, double clock_hz, bool uncalibrated,
               double erase_us) {
    double page = m.flash_page_size;
    double pages_per_kib = page > 0 ? 1024 / page : 0;
    double words_per_kib = 512;
    // The high address byte changes every 256 words.
    double high_loads_per_kib = words_per_kib / 256;
    double write_time = m.flash_write_us;
    Figures f{};
    switch (c.mode) {
    case ISP: {
        Isp isp(clock_hz, uncalibrated);
        // Polled where one Poll RDY/BSY takes less than the erase, asked once where it takes
        // longer. A poll's answer is fixed once its third byte is in, so the first three bytes
        // of the one that sees the chip done may fall into the chip's time (the table's with its
        // margin where it is not polled): its fourth byte at least comes after it.
        bool polled = isp.instruction() <= MARGIN * erase_us;
        f.erase_ms =
            (isp.instruction() + (polled ? m.erase_us : MARGIN * erase_us) + isp.receive()) / 1000;
        f.read_us_per_kib = 1024 * isp.read_byte();
        f.write_us_per_kib = 1024 * isp.instruction() +
                             pages_per_kib * (isp.instruction() + write_time + isp.receive());
        // The write instruction, the chip's time, and the poll that sees it done, whose first
        // three bytes may run in the chip's time.
        f.fuse_ms =
            (isp.instruction() + std::max(FUSE_WRITE, 3 * isp.send()) + isp.receive()) / 1000;
        break;
    }
    case PAR:
        f.erase_ms = (par_load(true) + PAR_PULSE + m.erase_us + READY) / 1000;
        f.read_us_per_kib =
            words_per_kib * (par_load(false) + PAR_WORD_READ) + high_loads_per_kib * par_load(true);
        f.write_us_per_kib = words_per_kib * (2 * par_load(true) + par_load(true, true)) +
                             pages_per_kib * (PAR_PULSE + write_time + READY) +
                             high_loads_per_kib * par_load(true);
        break;
    default: {
        bool tiny15 = c.mode != HVS;
        double frame = hvs_frame(tiny15, false), sampled = hvs_frame(tiny15, true);
        // The chip starts a write or an erase when the first frame of the strobe ends; the
        // second one runs during the chip's time. The erase is waited in full, with its margin;
        // the old chips take a no-operation command after it.
        f.erase_ms = ((m.eeprom_page_size == 0 ? 3 : 2) * frame + MARGIN * erase_us + READY) / 1000;
        // Per word: the low address, then a read strobe (two frames, the second sampled) for
        // each byte.
        f.read_us_per_kib = words_per_kib * (3 * frame + 2 * sampled) + high_loads_per_kib * frame;
        if (tiny15)
            // Byte by byte: the low address once a word, each byte's data and write strobe.
            f.write_us_per_kib =
                words_per_kib * (5 * frame + 2 * (write_time + READY)) + high_loads_per_kib * frame;
        else
            f.write_us_per_kib = words_per_kib * 5 * frame +
                                 pages_per_kib * (frame + write_time + READY) +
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
double clock_of(const SimModel& m, const uint8_t fuse[3], bool& uncalibrated) {
    SimStartup s = sim_startup(m, fuse);
    uncalibrated = s.clock_hz == 128000;
    uint32_t hz = sim_system_clock_hz(s);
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
    bool uncalibrated = false;
    double clock_hz = clock_of(*model, memory.fuse, uncalibrated);
    Figures limit = limits(c, *model, clock_hz, uncalibrated, device->erase_us);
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
    if (c.mode == ISP) {
        const uint8_t low = read_byte(MEM_FUSE, 0);
        t0 = board->now_us();
        failed = write_fuse(0, low) != 0;
        const double took_ms = (board->now_us() - t0) / 1000.0;
        failed = failed || read_byte(MEM_FUSE, 0) != low;
        row(c, "fuse", took_ms, limit.fuse_ms, "ms", failed);
    }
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
    std::printf("Virtual board time; limit = the shortest datasheet sequence on the board (1 us a "
                "port access), each level timed from its write with its margin, the answer line "
                "sampled twice, + the chip's write times.\n");
    std::printf("%-9s %-5s %-6s %-8s %12s %12s %7s\n", "chip", "mode", "clock", "step", "qorp",
                "limit", "ratio");
    for (const Case& c : cases)
        run(c, limit);
    free_dev_list();
    return 0;
}
