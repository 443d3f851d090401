// The programming lines on the Corvet board: register 9 carries the chip's lines in every mode
// (what each bit is depends on the mode), 13 and 14 the parallel data bus out and in, 2 the
// answer line, 15 the power switches, and the mode words of registers 5 and 7 set their groups
// up, clearing the other registers of the group on the board.
#include "board/lines.h"

#include <algorithm>
#include <bit>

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

// The datasheets' "Parallel Programming Characteristics" (the longest minimum any of them
// gives; the reads' and the bus release's the longest maximum) and "High-voltage Serial
// Programming Characteristics", each with its margin, in nanoseconds.
constexpr uint32_t T_DVXH = with_margin(67);         // data and controls valid before XTAL1 high
constexpr uint32_t T_XLXH = with_margin(300);        // XTAL1 low before it rises again
constexpr uint32_t T_XHXL = with_margin(150);        // XTAL1 high
constexpr uint32_t T_XLDX = with_margin(67);         // data and controls held after XTAL1 low
constexpr uint32_t T_PLXH = with_margin(150);        // PAGEL low before XTAL1 high
constexpr uint32_t T_BVPH = with_margin(67);         // BS1 valid before PAGEL high
constexpr uint32_t T_PHPL = with_margin(200);        // PAGEL high
constexpr uint32_t T_PLBX = with_margin(67);         // BS1 held after PAGEL low
constexpr uint32_t T_PLWL = with_margin(67);         // PAGEL low before WR low
constexpr uint32_t T_BVWL = with_margin(67);         // BS1 and BS2 valid before WR low
constexpr uint32_t T_WLWH = with_margin(150);        // WR low
constexpr uint32_t T_WLRL = with_margin(1000);       // WR low until RDY/BSY shows busy, at most
constexpr uint32_t T_DATA = with_margin(500);        // tOLDV, tBVDV: data valid after OE or BS1
constexpr uint32_t T_OHDZ = with_margin(500);        // the chip lets go of the bus after OE high
constexpr uint32_t T_SCI = with_margin(110);         // SCI high and low
constexpr uint32_t T_SERIAL_SETUP = with_margin(50); // SDI and SII before the SCI rise
constexpr uint32_t T_SERIAL_HOLD = with_margin(50);  // and after it
constexpr uint32_t T_SLIV = with_margin(32);         // MISO valid after the SCK fall, at most

constexpr uint8_t PAR_SELECTS = PAR_LINE_XA0 | PAR_LINE_XA1 | PAR_LINE_BS1 | PAR_LINE_BS2;

// A line that answers wrong now and then is sampled again until two samples agree; a line that
// never settles gives the last.
constexpr int ANSWER_SAMPLE_PAIRS = 8;
// Ready polls come about a hundredth of the longest wait apart: each read taken is a chance
// for a wrong one, and none is worth more than a percent of the time.
constexpr uint32_t READY_POLLS = 100;
constexpr uint64_t READY_POLL_MIN_NS = 5000;
constexpr uint64_t READY_BOUND_MIN_NS = 1000000;

constexpr uint64_t NS_PER_US = 1000;

// The last value given to register 9 by the parallel and serial high-voltage primitives.
uint8_t line_state = 0;

// What register 9 holds on the board, when each of its lines last changed (those in
// `lines_changed` since the board opened), and when the data bus the board drives last changed.
uint8_t lines_now = 0;
uint8_t lines_changed = 0;
uint64_t line_since[8] = {};
int bus_now = -1;
bool bus_changed = false;
uint64_t bus_since = 0;
// When WR last fell (or the last serial frame ended), and when the supply last went off, each
// where it happened since the board opened.
bool strobed = false;
uint64_t strobe_at = 0;
bool supply_went_off = false;
uint64_t supply_off_at = 0;
bool supply_on = false;

void strobe_now() {
    strobed = true;
    strobe_at = board_now_ns();
}

void lines_became(uint8_t value) {
    uint8_t changed = value ^ lines_now;
    if (changed == 0) return;
    const uint64_t t = board_now_ns();
    for (uint8_t rest = changed; rest != 0; rest &= static_cast<uint8_t>(rest - 1))
        line_since[std::countr_zero(rest)] = t;
    lines_now = value;
    lines_changed |= changed;
}

void write_lines(uint8_t value) {
    board_cmd(REG_LINES | value);
    lines_became(value);
}

void set_lines(uint8_t value) {
    line_state = value;
    write_lines(value);
}

// A mode word of the lines' group, which clears register 9 and with 0x89 drives the data bus.
void lines_mode(uint16_t word) {
    board_cmd(word);
    lines_became(0);
    bus_now = word == MODE_BUS_IN ? -1 : 0;
    bus_changed = true;
    bus_since = board_now_ns();
}

void drive_bus(uint8_t byte) {
    board_cmd(REG_BUS_OUT | byte);
    if (bus_now == byte) return;
    bus_now = byte;
    bus_changed = true;
    bus_since = board_now_ns();
}

// Until every line of `lines` has held its level `ns` since it last changed.
void hold(uint8_t lines, uint64_t ns) {
    const uint8_t known = lines & lines_changed;
    if (known == 0) return;
    uint64_t latest = 0;
    for (uint8_t rest = known; rest != 0; rest &= static_cast<uint8_t>(rest - 1))
        latest = std::max(latest, line_since[std::countr_zero(rest)]);
    board_wait_until_ns(latest + ns);
}

uint8_t read_register(uint16_t reg) {
    return static_cast<uint8_t>(board_cmd(reg) & 0xFF);
}

uint8_t clock_bit(ClockLine line) {
    return line == ClockLine::TINY15 ? PAR_LINE_BS1 : PAR_LINE_XTAL1;
}

constexpr uint8_t par_lines(uint8_t select) {
    return static_cast<uint8_t>(
        ((select & PAR_XA0) ? PAR_LINE_XA0 : 0) | ((select & PAR_XA1) ? PAR_LINE_XA1 : 0) |
        ((select & PAR_BS1) ? PAR_LINE_BS1 : 0) | ((select & PAR_BS2) ? PAR_LINE_BS2 : 0));
}

// A rising clock edge with the data lines as they stand, set up before it. With one pulse per
// bit the clock stays high until the next data step lowers it; otherwise each pulse falls once
// it has been high long enough.
void hvs_clock_phase(HvsClock clock) {
    const uint8_t sci = clock_bit(clock.line);
    for (int i = 0; i < clock.pulses_per_bit; ++i) {
        hold(sci, T_SCI);
        hold(HVS_LINE_SDI | HVS_LINE_SII, T_SERIAL_SETUP);
        write_lines(line_state | sci);
        hold(sci, std::max(T_SCI, T_SERIAL_HOLD));
        if (clock.pulses_per_bit != 1) write_lines(line_state);
    }
}

} // namespace

void lines_reset() {
    board_cmd(CMD_FORCE | MODE_LINES_OUT);
    lines_became(0);
    bus_now = 0;
    // The power group's mode word switches the supply off too.
    board_cmd(CMD_FORCE | MODE_POWER);
    if (supply_on) {
        supply_went_off = true;
        supply_off_at = board_now_ns();
    }
    supply_on = false;
    board_set_voltages(board_setup.vcc, board_setup.vpp, 140);
}

uint64_t socket_power(SocketPower power) {
    uint8_t value = power == SocketPower::OFF      ? 0
                    : power == SocketPower::SUPPLY ? POWER_SUPPLY
                                                   : POWER_SUPPLY | POWER_VPP;
    if (power != SocketPower::OFF && !supply_on && supply_went_off)
        board_wait_until_ns(supply_off_at + uint64_t{SUPPLY_OFF_US} * NS_PER_US);
    const uint64_t before = board_now_ns();
    board_cmd(REG_POWER | value);
    if (power == SocketPower::OFF && supply_on) {
        supply_went_off = true;
        supply_off_at = board_now_ns();
    }
    supply_on = power != SocketPower::OFF;
    return before;
}

void vpp_arm(bool on) {
    board_cmd(REG_VPP_ARM | (on ? VPP_ARMED : 0));
}

void lines_low() {
    write_lines(0x00);
}

bool answer_line() {
    uint8_t first = 0, second = 0;
    for (int pair = 0; pair < ANSWER_SAMPLE_PAIRS; ++pair) {
        board_read_twice(REG_ANSWER, first, second);
        if (((first ^ second) & ANSWER_BIT) == 0) break;
    }
    return (second & ANSWER_BIT) != 0;
}

int wait_ready(uint32_t full_us) {
    if (strobed) board_wait_until_ns(strobe_at + T_WLRL);
    const uint64_t start = board_now_ns();
    const uint64_t full = start + uint64_t{full_us} * NS_PER_US;
    const uint64_t bound = start + std::max(2 * (full - start), READY_BOUND_MIN_NS);
    const uint64_t step = std::max((full - start) / READY_POLLS, READY_POLL_MIN_NS);
    read_register(REG_ANSWER);
    bool ready_before = false;
    for (uint64_t next = start;; next += step) {
        board_wait_until_ns(next);
        uint8_t first = 0, second = 0;
        board_read_twice(REG_ANSWER, first, second);
        const bool both = (first & second & ANSWER_BIT) != 0;
        const bool one = ((first | second) & ANSWER_BIT) != 0;
        const uint64_t now = board_now_ns();
        if ((both && ready_before) || (one && now >= full)) return 0;
        if (now >= bound) return 1;
        ready_before = both;
    }
}

uint64_t lines_clock_ns() {
    return board_now_ns();
}

void wait_until_ns(uint64_t deadline) {
    board_wait_until_ns(deadline);
}

void wait_us(uint32_t us) {
    board_wait_until_ns(board_now_ns() + uint64_t{us} * NS_PER_US);
}

void clock_pulse(ClockLine line, uint32_t high_ns, uint32_t low_ns) {
    const uint8_t bit = clock_bit(line);
    hold(bit, low_ns);
    write_lines(bit);
    hold(bit, high_ns);
    write_lines(0x00);
    hold(bit, low_ns);
}

void par_load(uint8_t select, uint8_t byte, bool latch) {
    set_lines(PAR_LINES_IDLE | par_lines(select));
    drive_bus(byte);
    hold(PAR_SELECTS, T_DVXH);
    if (bus_changed) board_wait_until_ns(bus_since + T_DVXH);
    hold(PAR_LINE_XTAL1, T_XLXH);
    hold(PAR_LINE_PAGEL, T_PLXH);
    write_lines(line_state | PAR_LINE_XTAL1);
    hold(PAR_LINE_XTAL1, T_XHXL);
    if (latch) {
        write_lines(line_state | PAR_LINE_PAGEL);
        hold(PAR_LINE_PAGEL, T_PHPL);
    }
    write_lines(line_state);
    hold(PAR_LINE_XTAL1, T_XLDX);
    if (latch) hold(PAR_LINE_PAGEL, T_PLBX);
    set_lines(line_state & ~PAR_LINE_BS2);
}

// The mode word that turns the data bus round also clears register 9 on the board, so the lines
// are written again after each one.
uint8_t par_read(uint8_t select) {
    line_state = PAR_LINES_IDLE | par_lines(select);
    lines_mode(MODE_BUS_IN);
    write_lines(line_state);
    set_lines(line_state & ~PAR_LINE_OE);
    hold(PAR_LINE_OE | PAR_SELECTS, T_DATA);
    uint8_t r = read_register(REG_BUS_IN);
    set_lines(line_state | PAR_LINE_OE);
    hold(PAR_LINE_OE, T_OHDZ);
    lines_mode(MODE_LINES_OUT);
    write_lines(line_state);
    return r;
}

// The mode word that turns the bus back also drops OE, as a separate OE high would.
void par_read_word(uint8_t& low, uint8_t& high) {
    line_state = PAR_LINES_IDLE;
    lines_mode(MODE_BUS_IN);
    set_lines(line_state & ~PAR_LINE_OE);
    hold(PAR_LINE_OE | PAR_SELECTS, T_DATA);
    low = read_register(REG_BUS_IN);
    set_lines(line_state | PAR_LINE_BS1);
    hold(PAR_LINE_BS1, T_DATA);
    high = read_register(REG_BUS_IN);
    lines_mode(MODE_LINES_OUT);
    set_lines(PAR_LINES_IDLE);
}

void par_page_latch() {
    hold(PAR_LINE_BS1, T_BVPH);
    write_lines(line_state | PAR_LINE_PAGEL);
    hold(PAR_LINE_PAGEL, T_PHPL);
    write_lines(line_state);
    hold(PAR_LINE_PAGEL, T_PLBX);
}

void par_write_pulse(uint8_t select, uint32_t us) {
    set_lines(PAR_LINES_IDLE | par_lines(select));
    hold(PAR_LINE_BS1 | PAR_LINE_BS2, T_BVWL);
    hold(PAR_LINE_PAGEL, T_PLWL);
    set_lines(line_state & ~PAR_LINE_WR);
    strobe_now();
    hold(PAR_LINE_WR, std::max<uint64_t>(T_WLWH, uint64_t{us} * NS_PER_US));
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
    lines_mode(MODE_LINES_OUT);
}

// The two closing bits go out at 0, as the datasheets draw them: the data lines drop with the
// clock after the last data bit.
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
        line_state = 0x00;
        write_lines(0x00);
    }
    strobe_now();
    return sample ? sdi : 0xFF;
}

void isp_send(uint8_t byte, uint32_t phase_ns) {
    uint8_t d = 0;
    for (int bit = 7; bit >= 0; --bit) {
        d = (byte >> bit) & 1 ? ISP_LINE_MOSI : 0;
        write_lines(d);
        hold(ISP_LINE_SCK | ISP_LINE_MOSI, phase_ns);
        write_lines(d | ISP_LINE_SCK);
        hold(ISP_LINE_SCK, phase_ns);
    }
    write_lines(d);
}

uint8_t isp_receive(uint32_t phase_ns) {
    write_lines(0x00);
    uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit) {
        r = static_cast<uint8_t>(r << 1);
        hold(ISP_LINE_SCK, T_SLIV);
        if (answer_line()) r |= 0x01;
        hold(ISP_LINE_SCK | ISP_LINE_MOSI, phase_ns);
        write_lines(ISP_LINE_SCK);
        hold(ISP_LINE_SCK, phase_ns);
        write_lines(0x00);
    }
    return r;
}

void isp_clock_pulse(uint32_t phase_ns) {
    hold(ISP_LINE_SCK | ISP_LINE_MOSI, phase_ns);
    write_lines(ISP_LINE_SCK);
    hold(ISP_LINE_SCK, phase_ns);
    write_lines(0x00);
}

void isp_reset_line(bool high) {
    write_lines(high ? ISP_LINE_RESET : 0x00);
}

void reset_lines() {
    line_state = 0;
    lines_now = lines_changed = 0;
    std::fill(std::begin(line_since), std::end(line_since), 0);
    bus_now = -1;
    bus_changed = strobed = supply_went_off = supply_on = false;
    bus_since = strobe_at = supply_off_at = 0;
}
