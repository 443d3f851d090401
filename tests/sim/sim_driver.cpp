#include "sim/sim_driver.h"

#include <stdexcept>

SimRig::SimRig(const std::string& setting) {
    std::string error;
    port = sim_open(setting, error);
    if (!port) throw std::runtime_error(error);
    board = static_cast<SimBoard*>(port.get());
}

void SimRig::write(unsigned reg, uint8_t value) {
    port->out(PORT_DATA, value);
    port->out(PORT_CONTROL, static_cast<uint8_t>(reg & 0x0F));
    port->out(PORT_CONTROL, static_cast<uint8_t>(reg & 0x0C));
}

uint8_t SimRig::read(unsigned reg) {
    port->out(PORT_CONTROL, static_cast<uint8_t>((reg & 0x0F) | 0x20));
    port->in(PORT_DATA);
    uint8_t v = port->in(PORT_DATA);
    port->out(PORT_CONTROL, static_cast<uint8_t>(reg & 0x0C));
    return v;
}

void SimRig::init(uint8_t voltages) {
    port->out(PORT_ECR, static_cast<uint8_t>((port->in(PORT_ECR)&0x1F) | 0x20));
    write(5, 0x9B);
    write(7, 0x90);
    write(3, 0xCF);
    write(6, 0x00);
    write(5, 0x89);
    write(7, 0x80);
    write(3, voltages);
}

uint8_t SimRig::loopback_failures() {
    uint8_t r = 0;
    port->out(PORT_CONTROL, port->in(PORT_CONTROL) & ~0x20);
    port->out(PORT_DATA, 0x88);
    if (port->in(PORT_DATA) != 0x88) r |= 0x80;
    port->out(PORT_CONTROL, 0x06);
    uint8_t s = port->in(PORT_STATUS);
    if ((s & 0xB0) != 0x80) r |= 0x40;
    if (s & 0x40) r |= 0x20;
    const uint8_t controls[4] = {0x07, 0x04, 0x02, 0x0E};
    for (int i = 0; i < 4; ++i) {
        port->out(PORT_CONTROL, controls[i]);
        if (port->in(PORT_STATUS)&0x08) r |= static_cast<uint8_t>(0x10 >> i);
    }
    if ((s & 0x08) == 0) r |= 0x01;
    port->out(PORT_CONTROL, 0x2C);
    return r;
}

// Datasheet entry: Vcc with RESET at 0 V, XTAL1 toggled, Prog_enable lines 0, then 12 V on
// RESET.
void SimRig::pp_enter() {
    write(15, 0x80);
    wait_ms(1);
    for (int i = 0; i < 6; ++i) {
        write(9, L_XTAL1);
        write(9, 0x00);
    }
    write(9, L_OE);
    write(11, 0x40);
    write(15, 0x84);
    // The Prog_enable lines, WR among them on some chips, stay put for 10 us.
    wait_us(10);
    write(9, L_OE | L_WR);
    wait_ms(1);
}

void SimRig::pp_exit() {
    write(11, 0x00);
    write(15, 0x80);
    wait_ms(1);
    write(9, 0x00);
    write(15, 0x00);
    wait_ms(10);
}

void SimRig::pp_load(uint8_t select_lines, uint8_t byte) {
    uint8_t l = L_OE | L_WR | select_lines;
    write(9, l);
    write(13, byte);
    write(9, l | L_XTAL1);
    write(9, l);
}

uint8_t SimRig::pp_read(uint8_t select_lines) {
    uint8_t l = L_OE | L_WR | select_lines;
    write(5, 0x8B);
    write(9, l);
    write(9, l & ~L_OE);
    uint8_t v = read(14);
    write(9, l);
    write(5, 0x89);
    write(9, l);
    return v;
}

void SimRig::pp_page_latch(uint8_t select_lines) {
    uint8_t l = L_OE | L_WR | select_lines;
    write(9, l | L_PAGEL);
    write(9, l);
}

void SimRig::pp_write_pulse(uint8_t select_lines, unsigned ms) {
    uint8_t l = L_OE | L_WR | select_lines;
    write(9, l);
    write(9, l & ~L_WR);
    wait_ms(ms);
    write(9, l);
}

bool SimRig::pp_wait_ready() {
    for (int i = 0; i < 50000; ++i) {
        if (read(2) & 1) return true;
    }
    return false;
}

// Datasheet entry: Prog_enable lines (SDI, SII, SDO) at 0, Vcc, 20-60 us later 12 V on RESET,
// at least 300 us before the first instruction.
void SimRig::hvsp_enter() {
    write(9, 0x00);
    write(15, 0x80);
    wait_us(30);
    write(11, 0x40);
    write(15, 0x84);
    wait_ms(1);
}

// 11 bits: a 0 start bit, eight bits MSB first, two 0 stop bits. SDI and SII are sampled on the
// rising edge of SCI; SDO is valid after it.
uint8_t SimRig::frame(uint8_t sdi, uint8_t sii) {
    uint8_t in = 0;
    for (int bit = 0; bit < 11; ++bit) {
        uint8_t d = 0;
        if (bit >= 1 && bit <= 8) {
            int shift = 8 - bit;
            if ((sdi >> shift) & 1) d |= 0x02;
            if ((sii >> shift) & 1) d |= 0x04;
        }
        write(9, d);
        for (unsigned p = 0; p < pulses; ++p) {
            write(9, d | clock);
            write(9, d);
        }
        if (bit < 8) in = static_cast<uint8_t>(in << 1 | (read(2) & 1));
    }
    return in;
}

bool SimRig::sdo_wait_ready() {
    return pp_wait_ready();
}

void SimRig::isp_power_up() {
    write(9, 0x00);
    write(15, 0x80);
    write(9, 0x04);
    wait_ms(1);
    write(9, 0x00);
    wait_ms(25);
}

bool SimRig::isp_enable() {
    return ((isp(0xAC, 0x53, 0x00, 0x00) >> 8) & 0xFF) == 0x53;
}

// Mode 0: MOSI set while SCK is low, sampled on the rising edge; MISO read before it.
uint8_t SimRig::isp_transfer(uint8_t out) {
    uint8_t in = 0;
    for (int i = 7; i >= 0; --i) {
        uint8_t d = ((out >> i) & 1) ? 0x02 : 0x00;
        write(9, d);
        wait_us(isp_hold_us);
        in = static_cast<uint8_t>(in << 1 | (read(2) & 1));
        write(9, d | 0x01);
        wait_us(isp_hold_us);
    }
    write(9, 0x00);
    return in;
}

uint32_t SimRig::isp(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint32_t r = isp_transfer(a);
    r = r << 8 | isp_transfer(b);
    r = r << 8 | isp_transfer(c);
    return r << 8 | isp_transfer(d);
}

void SimRig::power_off() {
    write(11, 0x00);
    write(15, 0x80);
    write(9, 0x04);
    write(15, 0x00);
    wait_ms(10);
}
