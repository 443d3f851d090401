// The Corvet board: its register bus over the parallel port, its clock, opening and probing
// the board, and its supply voltages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/port.h"

constexpr uint16_t CMD_FORCE = 0x8000;

// Register number in bits 8-11, CMD_FORCE in bit 15, value in the low byte. Returns the byte
// read in the low byte for the read registers (2, 10, 14) and the status read (8).
uint16_t board_cmd(uint16_t word);
// A read register (2, 10, 14) read with two samples of its lines in a row, for a line that may
// answer wrong once: both come from the same command, one port access apart.
void board_read_twice(uint16_t word, uint8_t& first, uint8_t& second);
// The clock every timing of the board is measured on (the port backend's), in nanoseconds, and a
// wait until it reaches `deadline`.
uint64_t board_now_ns();
void board_wait_until_ns(uint64_t deadline);
// Microseconds the board waits after every register write that reaches the port, so that each
// line level holds that much longer, for a long cable or a slow port; 0 by default.
void board_set_slowdown(uint16_t us);

extern uint8_t reg_shadow[16];
extern uint16_t lpt_base;
extern bool board_is_open;

// What the run asked of the board: its port (1 to 3, or an I/O address up to 0xFFF8) and the
// supply and programming voltages in tenths of a volt. The entry sets it before the board opens.
struct BoardSetup {
    uint16_t port = 1;
    uint16_t vcc = 45;
    uint16_t vpp = 120;
    uint16_t slow_us = 0; // added after every register write (--slow), set as the chip is opened
};
extern BoardSetup board_setup;

// Each table: a count, then that many ascending values in tenths of a volt.
extern const uint16_t vcc_table[];
extern const uint16_t vpp_table[];
extern const uint16_t vaux_table[];
extern const uint8_t vpp_codes[32];

// What opens the board's port for the port setting and its address; when it gives nullptr,
// `error` says why. The run hands in the one it chose (a hardware port or the virtual board);
// nullptr, also after reset_board_state, is the hardware port (port_open).
using PortOpener = std::unique_ptr<PortBackend> (*)(int port_setting, uint16_t base,
                                                    std::string& error);
void set_port_opener(PortOpener opener);

// 0 when the board answered, else 0x0100 | the failed loopback checks. Opens the port backend
// unless one is installed already; when the port itself cannot be had, its reason goes to
// `port_failure` and the result is 0x01FF. Only a board that answered gets its voltages and
// counts as open; otherwise board_close releases the port and writes nothing more.
uint16_t board_open(std::string* port_failure = nullptr);
// Starts closing: true when the board was open, so that whoever powered the chip up powers it
// down before board_close. The flag drops first, so a signal arriving during that power-down
// closes nothing twice.
bool board_begin_close();
// Warns when a board that answered at the open no longer does, then releases the port; harmless
// when closed. Powers nothing down.
void board_close();
int board_set_voltages(uint16_t vcc, uint16_t vpp, uint16_t vaux);
uint16_t board_probe();
uint8_t board_loopback_test();
uint16_t voltage_index(uint16_t value, const uint16_t* table);

// Shadow, lpt_base, board_is_open, the setup, the port opener and the slowdown back to their
// start values (tests).
void reset_board_state();

// Test seam: while one is set, every board_cmd, read and wait goes to it and not to the port, so
// that a test can record and answer the exact bus traffic of a protocol.
class BusRecorder {
  public:
    virtual ~BusRecorder() = default;
    virtual uint16_t cmd(uint16_t word) = 0;
    // A recorder keeps a clock of its own, which moves only when a wait asks it to.
    virtual void read_twice(uint16_t word, uint8_t& first, uint8_t& second) {
        first = second = static_cast<uint8_t>(cmd(word) & 0xFF);
    }
    virtual uint64_t now_ns() { return clock_ns; }
    virtual void wait_until_ns(uint64_t deadline) {
        clock_ns = deadline > clock_ns ? deadline : clock_ns;
    }

  protected:
    uint64_t clock_ns = 0;
};
void set_bus_recorder(BusRecorder* recorder); // nullptr: back to the port
