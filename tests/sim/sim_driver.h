// Drives the virtual board the way the board's documentation and the AVR datasheets say a
// programmer must, independently of the tool's own driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/model.h"
#include "sim/sim.h"

struct SimRig {
    std::unique_ptr<PortBackend> port;
    SimBoard* board = nullptr;

    explicit SimRig(const std::string& setting);
    SimChip& chip() { return *board->chip(); }

    // Register write: data, register number on the control lines, strobes idle.
    void write(unsigned reg, uint8_t value);
    // Register read: register number with the data lines as inputs, data read twice.
    uint8_t read(unsigned reg);
    // Byte mode, then the board's init sequence; voltages 5.0 V and 12.0 V.
    void init(uint8_t voltages = 0x1E);
    uint8_t loopback_failures(); // the eight probe checks, one bit per failed check
    // Time on the board's clock with nothing driven, as every wait of the program is.
    void wait_us(uint64_t us) { port->wait_until_ns(port->now_ns() + us * SIM_NS_PER_US); }
    void wait_ms(uint64_t ms) { wait_us(ms * 1000); }

    // Parallel programming (register 9: XTAL1 OE WR BS1 XA0 XA1 BS2 PAGEL from bit 0 up).
    void pp_enter();
    void pp_exit();
    void pp_load(uint8_t select_lines, uint8_t byte);
    uint8_t pp_read(uint8_t select_lines);
    void pp_page_latch(uint8_t select_lines);
    void pp_write_pulse(uint8_t select_lines, unsigned ms = 0);
    bool pp_wait_ready();

    // Serial high-voltage programming; `clock` is the register 9 bit on SCI, `pulses` per bit.
    uint8_t clock = 0x01;
    unsigned pulses = 1;
    void hvsp_enter();
    uint8_t frame(uint8_t sdi, uint8_t sii);
    bool sdo_wait_ready();

    // ISP; each SCK level is held this long on top of the board's own accesses.
    unsigned isp_hold_us = 5;
    void isp_power_up();
    bool isp_enable();
    uint8_t isp_transfer(uint8_t out);
    // One instruction; the four bytes received, first in the top byte.
    uint32_t isp(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    uint8_t isp_read(uint8_t a, uint8_t b, uint8_t c) { return isp(a, b, c, 0) & 0xFF; }
    void power_off();
};

// Lines of register 9 in parallel mode.
constexpr uint8_t L_XTAL1 = 0x01, L_OE = 0x02, L_WR = 0x04, L_BS1 = 0x08, L_XA0 = 0x10,
                  L_XA1 = 0x20, L_BS2 = 0x40, L_PAGEL = 0x80;
