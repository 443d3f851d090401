// The chip's programming lines in the socket, as the protocols speak to them: the power switches,
// line levels and pulses with the time each must hold, the loads, reads and frames of each
// interface, the answer line and the waits. lines.cpp maps them onto the Corvet board's
// registers; no other file knows which register and bit a line is, and no other file makes a
// level last: every time a line must hold is given here and kept here.
//
// Every time is kept on the board's clock (board_now_ns), never by counting port accesses: a
// level ends no earlier than its start plus its time, so a faster port shortens nothing and a
// slower one adds only what its accesses cost. The times are the datasheets' with a margin.
#pragma once

#include <cstdint>

// ---- the margins

// Over every datasheet minimum that is not counted in the chip's clock cycles: 10 %.
constexpr uint32_t with_margin(uint32_t t) {
    return t + (t + 9) / 10;
}

// ---- every mode

// The start of every power-up: both register groups back to their operating mode (every line and
// switch off, the data bus driven by the board) and the supply voltages set again.
void lines_reset();

enum class SocketPower : uint8_t {
    OFF,
    SUPPLY,         // Vcc on
    SUPPLY_AND_VPP, // Vcc, and the programming voltage on the chip's RESET pin
};
// The supply is off at least SUPPLY_OFF_US before it comes on again, so that the chip starts
// from a power-on reset; the wait falls on the next power-up, never on the end of a run. Gives
// the board's clock as that wait ended, just before the switch's own write: the switch comes no
// earlier, and a time measured from there does not count the wait.
constexpr uint32_t SUPPLY_OFF_US = 10000;
uint64_t socket_power(SocketPower power);
// Goes up just before the programming voltage reaches RESET, and down first when it goes.
void vpp_arm(bool on);
// Every programming line low.
void lines_low();

// The chip's answer line: RDY/BSY in parallel mode, SDO in the serial high-voltage modes, MISO
// in ISP. Sampled until two samples in a row agree, so that one wrong answer of a marginal line
// does not make a wrong bit.
bool answer_line();
// Polls the answer line until the chip reports ready: 0 once both samples of two polls in a row
// say so, or one once `full_us` (the longest the chip may take, its margin in) have passed since
// the last write strobe; 1 when it is still busy at twice that. A wait has a hundred polls, and a
// chip written byte by byte thousands of waits, so a pair of wrong samples must not end one. No
// read comes sooner than the datasheets allow RDY/BSY to show the write, and the first only lets
// the line settle.
int wait_ready(uint32_t full_us);

// The board's clock, and the waits on it, with every line as it stands.
uint64_t lines_clock_ns();
void wait_until_ns(uint64_t deadline);
void wait_us(uint32_t us);

// The line that clocks the chip: XTAL1, which is also the serial clock of the 8-pin chips, or the
// line the newer boards wire to the ATtiny15's clock pin.
enum class ClockLine : uint8_t { XTAL1, TINY15 };
// One clock pulse, high for `high_ns`, then low for `low_ns`, every other line low.
void clock_pulse(ClockLine line, uint32_t high_ns, uint32_t low_ns);

// ---- parallel high-voltage: an 8-bit data bus and the control lines XTAL1, OE, WR, BS1, BS2,
// XA0, XA1 and PAGEL

// The select nibble: which of XA0, XA1, BS1, BS2 a primitive raises.
constexpr uint8_t PAR_XA0 = 0x1;
constexpr uint8_t PAR_XA1 = 0x2;
constexpr uint8_t PAR_BS1 = 0x4;
constexpr uint8_t PAR_BS2 = 0x8;

// One command, address or data byte latched by an XTAL1 pulse; BS2 drops again after it. With
// `latch`, PAGEL rises in the write that drops XTAL1 (the datasheets allow it: tXLPH is 0) and
// latches the word into the page buffer.
void par_load(uint8_t select, uint8_t byte, bool latch = false);
// The byte the chip drives onto the data bus with OE low.
uint8_t par_read(uint8_t select);
// Both bytes of a Flash word in one turn of the bus: the low one, then with BS1 high the high one.
void par_read_word(uint8_t& low, uint8_t& high);
// One PAGEL pulse with the select lines of the last load.
void par_page_latch();
// WR low for `us` microseconds (0: tWLWH with its margin).
void par_write_pulse(uint8_t select, uint32_t us);
// The Prog_enable lines as the programming voltage must find them: OE high, WR and every select
// line low.
void par_lines_enable();
// OE and WR high, XTAL1 and PAGEL low, no select line.
void par_lines_idle();

// ---- serial high-voltage: SDI and SII in, SDO out, clocked by SCI

// Readies the board's serial high-voltage path, at the start of the power-up.
void hvs_select();
// The data bus driven again and every line low, as the serial power-up leaves them.
void hvs_lines_release();

struct HvsClock {
    ClockLine line;
    uint8_t pulses_per_bit; // 1: the clock stays high until the next data step
};
// One frame: an instruction byte in on SII and a data byte on SDI, most significant bit first,
// between a start bit and two stop bits. Gives the byte the chip shifted out on SDO when
// `sample` asks for it (SDO is read only then), 0xFF otherwise.
uint8_t hvs_frame(uint8_t sii, uint8_t sdi, bool sample, HvsClock clock);

// ---- in-system serial: SCK, MOSI, MISO and RESET

// Each byte clocked with SCK high and low for `phase_ns` at least; MOSI changes with the falling
// edge, so it is set up a whole low level before the rising edge that samples it and held a
// whole high level after. MISO is read with SCK low, before each rising edge.
void isp_send(uint8_t byte, uint32_t phase_ns);
uint8_t isp_receive(uint32_t phase_ns);
// One SCK pulse between two low phases, to move the chip's bit framing by one clock.
void isp_clock_pulse(uint32_t phase_ns);
// RESET high (the chip out of programming mode) or low, SCK and MOSI low.
void isp_reset_line(bool high);

// The line image and its times back to their start, as the board's init leaves them with the
// chip unpowered: at every opening of the board, and for tests.
void reset_lines();
