// The programming lines on the Corvet board: register 9 carries the chip's lines in every mode
// (what each bit is depends on the mode), 13 and 14 the parallel data bus out and in, 2 the
// answer line, 15 the power switches, and the mode words of registers 5 and 7 set their groups
// up, clearing the other registers of the group on the board.
#include "board/lines.h"

#include <algorithm>

#include "board/board.h"

namespace {

constexpr uint16_t REG_SERIAL_SELECT = 0x0100;
constexpr uint16_t REG_ANSWER = 0x0200;
constexpr uint16_t REG_VPP_ARM = 0x0B00;
constexpr uint16_t REG_LINES = 0x0900;
constexpr uint16_t REG_BUS_OUT = 0x0D00;
constexpr uint16_t REG_BUS_IN = 0x0E00;
constexpr uint16_t REG_POWER = 0x0F00;
// Mode words of the groups {1, 5, 9, 13} and {3, 7, 11, 15}; each clears its group's other
// registers. The first group's data port is an input while the parallel data bus is read.
constexpr uint16_t MODE_LINES_OUT = 0x0589;
constexpr uint16_t MODE_BUS_IN = 0x058B;
constexpr uint16_t MODE_POWER = 0x0780;

constexpr uint8_t POWER_SUPPLY = 0x80;
constexpr uint8_t POWER_VPP = 0x04;
constexpr uint8_t VPP_ARMED = 0x40;
constexpr uint8_t SERIAL_SELECTED = 0x01;
constexpr uint8_t ANSWER_BIT = 0x01;

// Register 9 in parallel mode.
constexpr uint8_t PAR_LINE_XTAL1 = 0x01;
constexpr uint8_t PAR_LINE_OE = 0x02;
constexpr uint8_t PAR_LINE_WR = 0x04;
constexpr uint8_t PAR_LINE_BS1 = 0x08;
constexpr uint8_t PAR_LINE_XA0 = 0x10;
constexpr uint8_t PAR_LINE_XA1 = 0x20;
constexpr uint8_t PAR_LINE_BS2 = 0x40;
constexpr uint8_t PAR_LINE_PAGEL = 0x80;
constexpr uint8_t PAR_LINES_IDLE = PAR_LINE_OE | PAR_LINE_WR;

// Register 9 in the serial high-voltage modes; the clock is the XTAL1 line or, for the ATtiny15
// on the newer boards, the one that is BS1 in parallel mode.
constexpr uint8_t HVS_LINE_SDI = 0x02;
constexpr uint8_t HVS_LINE_SII = 0x04;

// Register 9 in ISP.
constexpr uint8_t ISP_LINE_SCK = 0x01;
constexpr uint8_t ISP_LINE_MOSI = 0x02;
constexpr uint8_t ISP_LINE_RESET = 0x04;

// A register write holds a line level for its three port accesses, and a read of the answer
// line in the same level adds four more: a level waits only for the rest of its time.
constexpr uint32_t WRITE_US = ISP_SHORTEST_PHASE_US;
constexpr uint32_t READ_AND_WRITE_US = 7;

constexpr int WAIT_READY_READS = 50000;

// The last value given to register 9 by the parallel and serial high-voltage primitives.
uint8_t line_state = 0;

void write_lines(uint8_t value) {
    board_cmd(REG_LINES | value);
}

void set_lines(uint8_t value) {
    line_state = value;
    write_lines(value);
}

uint8_t read_register(uint16_t reg) {
    return static_cast<uint8_t>(board_cmd(reg) & 0xFF);
}

void hold(uint32_t level_us, uint32_t board_us) {
    if (level_us > board_us) udelay(static_cast<uint16_t>(level_us - board_us));
}

uint8_t clock_bit(ClockLine line) {
    return line == ClockLine::TINY15 ? PAR_LINE_BS1 : PAR_LINE_XTAL1;
}

constexpr uint8_t par_lines(uint8_t select) {
    return static_cast<uint8_t>(
        ((select & PAR_XA0) ? PAR_LINE_XA0 : 0) | ((select & PAR_XA1) ? PAR_LINE_XA1 : 0) |
        ((select & PAR_BS1) ? PAR_LINE_BS1 : 0) | ((select & PAR_BS2) ? PAR_LINE_BS2 : 0));
}

// A rising clock edge with the data lines as they stand. With one pulse per bit the clock stays
// high until the next data step lowers it; otherwise each pulse falls at once.
void hvs_clock_phase(HvsClock clock) {
    const uint8_t sci = clock_bit(clock.line);
    if (clock.pulses_per_bit == 1) {
        write_lines(line_state | sci);
        return;
    }
    for (int i = 0; i < clock.pulses_per_bit; ++i) {
        write_lines(line_state | sci);
        write_lines(line_state);
    }
}

} // namespace

void lines_reset() {
    board_cmd(CMD_FORCE | MODE_LINES_OUT);
    board_cmd(CMD_FORCE | MODE_POWER);
    board_set_voltages(board_setup.vcc, board_setup.vpp, 140);
}

void socket_power(SocketPower power) {
    uint8_t value = power == SocketPower::OFF      ? 0
                    : power == SocketPower::SUPPLY ? POWER_SUPPLY
                                                   : POWER_SUPPLY | POWER_VPP;
    board_cmd(REG_POWER | value);
}

void vpp_arm(bool on) {
    board_cmd(REG_VPP_ARM | (on ? VPP_ARMED : 0));
}

void lines_low() {
    write_lines(0x00);
}

bool answer_line() {
    return (read_register(REG_ANSWER) & ANSWER_BIT) != 0;
}

// No delay between reads: the time-out is as long as the board reads take.
int wait_ready() {
    answer_line();
    for (int i = 0; i < WAIT_READY_READS; ++i)
        if (answer_line()) return 0;
    return 1;
}

void wait_us(uint32_t us) {
    for (uint32_t ms = us / 1000; ms != 0;) {
        uint16_t step = static_cast<uint16_t>(std::min<uint32_t>(ms, UINT16_MAX));
        delay_ms(step);
        ms -= step;
    }
    if (us % 1000 != 0) udelay(static_cast<uint16_t>(us % 1000));
}

void clock_pulse(ClockLine line, uint32_t high_us, uint32_t low_us) {
    write_lines(clock_bit(line));
    wait_us(high_us);
    write_lines(0x00);
    wait_us(low_us);
}

void par_load(uint8_t select, uint8_t byte) {
    set_lines(PAR_LINES_IDLE | par_lines(select));
    board_cmd(REG_BUS_OUT | byte);
    write_lines(line_state | PAR_LINE_XTAL1);
    write_lines(line_state);
    set_lines(line_state & ~PAR_LINE_BS2);
}

// The mode word that turns the data bus round also clears register 9 on the board, so the lines
// are written again after each one.
uint8_t par_read(uint8_t select) {
    line_state = PAR_LINES_IDLE | par_lines(select);
    board_cmd(MODE_BUS_IN);
    write_lines(line_state);
    set_lines(line_state & ~PAR_LINE_OE);
    uint8_t r = read_register(REG_BUS_IN);
    set_lines(line_state | PAR_LINE_OE);
    board_cmd(MODE_LINES_OUT);
    write_lines(line_state);
    return r;
}

// The mode word that turns the bus back also drops OE, as a separate OE high would.
void par_read_word(uint8_t& low, uint8_t& high) {
    line_state = PAR_LINES_IDLE;
    board_cmd(MODE_BUS_IN);
    set_lines(line_state & ~PAR_LINE_OE);
    low = read_register(REG_BUS_IN);
    set_lines(line_state | PAR_LINE_BS1);
    high = read_register(REG_BUS_IN);
    board_cmd(MODE_LINES_OUT);
    set_lines(PAR_LINES_IDLE);
}

void par_page_latch() {
    write_lines(line_state | PAR_LINE_PAGEL);
    write_lines(line_state);
}

void par_write_pulse(uint8_t select, uint32_t us) {
    set_lines(PAR_LINES_IDLE | par_lines(select));
    set_lines(line_state & ~PAR_LINE_WR);
    wait_us(us);
    set_lines(line_state | PAR_LINE_WR);
}

void par_lines_enable() {
    set_lines(PAR_LINE_OE);
}

void par_lines_idle() {
    set_lines(PAR_LINES_IDLE);
}

void hvs_select() {
    board_cmd(REG_SERIAL_SELECT | SERIAL_SELECTED);
}

void hvs_lines_release() {
    board_cmd(MODE_LINES_OUT);
}

uint8_t hvs_frame(uint8_t sii, uint8_t sdi, bool sample, HvsClock clock) {
    line_state = 0x00;
    for (int bit = 0; bit < 8; ++bit) {
        hvs_clock_phase(clock);
        line_state = static_cast<uint8_t>(((sdi & 0x80) ? HVS_LINE_SDI : 0) |
                                          ((sii & 0x80) ? HVS_LINE_SII : 0));
        write_lines(line_state);
        sdi = static_cast<uint8_t>(sdi << 1);
        sii = static_cast<uint8_t>(sii << 1);
        // SDO bits collect in sdi as its own bits move out.
        if (sample && answer_line()) sdi |= 0x01;
    }
    for (int i = 0; i < 3; ++i) {
        hvs_clock_phase(clock);
        write_lines(0x00);
    }
    return sample ? sdi : 0xFF;
}

void isp_send(uint8_t byte, uint32_t phase_us) {
    uint8_t d = 0;
    for (int bit = 7; bit >= 0; --bit) {
        d = (byte >> bit) & 1 ? ISP_LINE_MOSI : 0;
        write_lines(d);
        hold(phase_us, WRITE_US);
        write_lines(d | ISP_LINE_SCK);
        hold(phase_us, WRITE_US);
    }
    write_lines(d);
}

uint8_t isp_receive(uint32_t phase_us) {
    write_lines(0x00);
    hold(phase_us, READ_AND_WRITE_US);
    uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit) {
        r = static_cast<uint8_t>(r << 1);
        if (answer_line()) r |= 0x01;
        write_lines(ISP_LINE_SCK);
        hold(phase_us, WRITE_US);
        write_lines(0x00);
        hold(phase_us, READ_AND_WRITE_US);
    }
    return r;
}

void isp_clock_pulse(uint32_t phase_us) {
    hold(phase_us, 0);
    write_lines(ISP_LINE_SCK);
    hold(phase_us, WRITE_US);
    write_lines(0x00);
}

void isp_reset_line(bool high) {
    write_lines(high ? ISP_LINE_RESET : 0x00);
}

uint32_t isp_send_wait_us(uint32_t bytes, uint32_t phase_us) {
    return 16 * bytes * (phase_us > WRITE_US ? phase_us - WRITE_US : 0);
}

void reset_lines() {
    line_state = 0;
}
