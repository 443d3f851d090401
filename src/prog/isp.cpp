// In-system serial programming: 4-byte instructions clocked bit by bit over SCK, MOSI and
// MISO, with the chip on its normal supply and RESET held low.
#include <algorithm>
#include <bit>

#include "board/lines.h"
#include "devdb/chips.h"
#include "msg/msg.h"
#include "prog/protocols.h"

namespace {

// The datasheets' serial programming characteristics: SCK high and low for more than two clock
// cycles of the chip below 12 MHz, three from 12 MHz.
constexpr uint32_t FAST_CLOCK_HZ = 12000000;

// How much slower than its nominal rate a chip's clock may run. The 128 kHz oscillator is not
// calibrated: "not designed for high accuracy", its rate holds at one voltage and temperature,
// so 25 %; the calibrated RC oscillators 10 %.
constexpr uint32_t UNCALIBRATED_KHZ = 128;
constexpr uint32_t UNCALIBRATED_SLOW_PERCENT = 25;
constexpr uint32_t CALIBRATED_SLOW_PERCENT = 10;
// A chip without a clock map is taken to run no slower than the ATtiny15 in serial programming,
// "clocked from the internal clock at the uncalibrated minimum frequency (0.8-1.6 MHz)", with
// the margin over that minimum.
constexpr uint32_t NO_MAP_SLOWEST_HZ = 800000 * 10 / 11;

// The chip takes Programming Enable on its own byte boundaries: eight frames cover them all.
constexpr int FRAME_SHIFTS = 8;
// Fuse and lock writes of the chips that cannot be asked whether they are done.
constexpr uint16_t FUSE_WRITE_MS = 20;
// tWD_FUSE of the chips that answer Poll RDY/BSY, the bound of its poll.
constexpr uint32_t FUSE_WRITE_US = 4500;
// The datasheets' "Serial Programming Algorithm": wait at least 20 ms after the RESET pulse
// before Programming Enable.
constexpr uint32_t AFTER_RESET_US = 20000;
// Polling reads come at least this far apart.
constexpr uint64_t POLL_STEP_NS = 100000;

// SCK levels in one 4-byte instruction.
constexpr uint32_t INSTRUCTION_PHASES = 64;

// What the high and low levels of SCK last, in nanoseconds.
uint32_t phase_ns = 0;
uint32_t forced_phase_ns = 0;

// The slowest a clock of this nominal rate (after CKDIV8, `undivided_khz` before) may run.
uint32_t slowest_hz(uint32_t nominal_hz, uint32_t undivided_khz) {
    uint32_t slow =
        undivided_khz == UNCALIBRATED_KHZ ? UNCALIBRATED_SLOW_PERCENT : CALIBRATED_SLOW_PERCENT;
    return static_cast<uint32_t>(uint64_t{nominal_hz} * (100 - slow) / 100);
}

// More than two (three) cycles of a clock that may run as slow as `slowest`; three where the
// clock may reach 12 MHz.
uint32_t phase_for(uint32_t slowest, bool may_be_fast) {
    uint64_t cycles = may_be_fast ? 3 : 2;
    return static_cast<uint32_t>((cycles * 1000000000 + slowest - 1) / slowest + 1);
}

// The slowest clock the chip's low fuse can give it, from its clock map; 0 without one.
uint32_t slowest_of_map(const DeviceEntry& chip) {
    uint32_t slowest = 0;
    for (uint16_t khz : chip.clock_khz) {
        if (khz == 0) continue;
        uint32_t hz = uint32_t{khz} * 1000 / (chip.ckdiv8_mask != 0 ? 8 : 1);
        uint32_t s = slowest_hz(hz, khz);
        if (slowest == 0 || s < slowest) slowest = s;
    }
    return slowest;
}

// Connecting goes at phases safe for the slowest clock the chip may have: the named or found
// chip's, or, before any chip is known, the slowest of every chip in the table. A clock too
// fast for the chip would have it miss edges and take misaligned bits for instructions.
uint32_t connect_slowest_hz() {
    if (device != nullptr) {
        uint32_t s = slowest_of_map(*device);
        return s != 0 ? s : NO_MAP_SLOWEST_HZ;
    }
    uint32_t slowest = NO_MAP_SLOWEST_HZ;
    for (DeviceEntry* entry : dev_list) {
        if (entry == nullptr) break;
        uint32_t s = slowest_of_map(*entry);
        if (s != 0) slowest = std::min(slowest, s);
    }
    return slowest;
}

void send(uint8_t byte) {
    isp_send(byte, phase_ns);
}

uint8_t receive() {
    return isp_receive(phase_ns);
}

// The RESET pulse, longer than two of the chip's cycles (a phase is), and the wait after it
// before Programming Enable.
void reset_pulse() {
    isp_reset_line(true);
    wait_until_ns(lines_clock_ns() + phase_ns);
    isp_reset_line(false);
    wait_us(with_margin(AFTER_RESET_US));
}

unsigned period_us(uint32_t phase) {
    return (2 * phase + 999) / 1000;
}

constexpr uint8_t OP_PROGRAMMING_ENABLE = 0x53;
// First signature byte of every chip of this maker.
constexpr uint8_t ATMEL_SIGNATURE = 0x1E;

void send3(uint8_t a, uint8_t b, uint8_t c) {
    send(a);
    send(b);
    send(c);
}

void send4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    send3(a, b, c);
    send(d);
}

uint8_t query(uint8_t a, uint8_t b, uint8_t c) {
    send3(a, b, c);
    return receive();
}

// The extended address byte the chip holds, -1 when unknown (after entering programming mode).
int loaded_extended = -1;

void isp_forget_loads() {
    loaded_extended = -1;
}

void load_extended_address(uint32_t word_address) {
    send4(0x4D, 0x00, low_byte(word_address >> 16), 0x00);
    loaded_extended = low_byte(word_address >> 16);
}

// The value the chip reads back while it is still busy cannot confirm a write. poll_value is
// 16 bits wide so that a value above 0xFF can mean "always poll".
bool is_poll_value(uint8_t value) {
    return device->poll_value == value;
}

uint8_t read_flash(uint32_t address) {
    uint32_t word = address >> 1;
    if (has_extended_address() && ((word & 0xFFFF) == 0 || loaded_extended != low_byte(word >> 16)))
        load_extended_address(word);
    return query(address & 1 ? 0x28 : 0x20, low_byte(word >> 8), low_byte(word));
}

// Bits the chip's serial read leaves undefined are taken as unprogrammed rather than trusted.
uint8_t reported(uint32_t index, uint8_t value) {
    return index < 3 ? static_cast<uint8_t>(value | device->isp_unreported[index]) : value;
}

uint8_t read_fuse(uint32_t index) {
    switch (device->fuse_protocol) {
    case 0:
        return index == 3 ? 0xFF : device->fuse_default[0];
    case 1: {
        uint8_t r = query(0x58, 0x00, 0x00);
        if (index == 3) return convert_old_lock(r);
        return reported(index, static_cast<uint8_t>(r | ~device->fuse_mask[0]));
    }
    default:
        break;
    }
    switch (index) {
    case 0:
        return reported(0, query(0x50, 0x00, 0x00));
    case 1:
        return reported(1, query(0x58, 0x08, 0x00));
    case 2:
        return reported(2, query(0x50, 0x08, 0x00));
    case 3:
        return query(0x58, 0x00, 0x00);
    default:
        return 0xFF;
    }
}

// 0 as soon as `done` holds; 1 when it still does not once `full_us` (the datasheet's longest
// time, its margin in) have passed. Every bit of an answer is read until two samples agree, so a
// look that one wrong answer of the line could end is none. The looks come a step apart at least.
template <typename Done> int poll(uint32_t full_us, Done done) {
    const uint64_t start = lines_clock_ns();
    const uint64_t full = start + uint64_t{full_us} * 1000;
    for (uint64_t next = start;; next += POLL_STEP_NS) {
        wait_until_ns(next);
        if (done()) return 0;
        if (lines_clock_ns() >= full) return 1;
    }
}

uint8_t isp_read_byte(MemKind kind, uint32_t address);

// A byte being written reads as the busy value or as what was written; anything else was read
// wrong, which tells the verification to trust no single read.
int poll_written(MemKind kind, uint32_t address, uint8_t value, uint16_t write_ms) {
    return poll(with_margin(uint32_t{write_ms} * 1000), [&] {
        uint8_t read = isp_read_byte(kind, address);
        if (read != value && !is_poll_value(read) &&
            !(kind == MEM_EEPROM && is_poll_value(static_cast<uint8_t>(~read))))
            note_read_disagreement();
        return read == value;
    });
}

int poll_ready(uint32_t full_us);

// Writes whose own read-back could not confirm them, since the last confirmation.
bool writes_unconfirmed = false;

// A write of the value a busy chip reads back (or any write of a chip that reads back nothing
// while busy) is given the datasheet's time, and then the chip must say it is done: Poll
// RDY/BSY where it has the instruction; elsewhere its taking Programming Enable again, which a
// busy chip does not, once the memory's writes are over (isp_confirm_writes). A read of the
// byte would give the same value whether the write took or not.
int confirm_unpolled(uint16_t time_ms) {
    const uint32_t full_us = with_margin(uint32_t{time_ms} * 1000);
    wait_us(full_us);
    if (!device->isp_no_rdy_bsy) return poll_ready(full_us);
    writes_unconfirmed = true;
    return 0;
}

int write_flash(MemKind kind, uint32_t address, uint8_t value) {
    if (kind == MEM_FLASH && value == 0xFF) return 0;
    send4(address & 1 ? 0x48 : 0x40, low_byte(address >> 9), low_byte(address >> 1), value);
    if (is_poll_value(value) || device->isp_no_readback)
        return confirm_unpolled(device->flash_delay);
    return poll_written(kind, address, value, device->flash_delay);
}

int write_eeprom(uint32_t address, uint8_t value) {
    send4(0xC0, low_byte(address >> 8), low_byte(address), value);
    if (is_poll_value(value) || is_poll_value(static_cast<uint8_t>(~value)) ||
        device->isp_no_readback)
        return confirm_unpolled(device->eeprom_delay);
    return poll_written(MEM_EEPROM, address, value, device->eeprom_delay);
}

// Once the chip answers, its fuses tell how fast it may be clocked: the chip's clock map gives
// the clock that the low fuse selects, 0 where it is not on the chip (an external clock or a
// crystal, whose rate qorp cannot know).
void set_phase_from_fuses() {
    if (device->cksel_mask == 0) {
        msg(MSG_DEBUG, "ISP: SCK period %u us kept: no clock table for AT%s\n", period_us(phase_ns),
            device->name);
        return;
    }
    uint8_t low = read_fuse(0);
    uint16_t khz = device->clock_khz[low & device->cksel_mask];
    if (khz == 0) {
        msg(MSG_DEBUG,
            "ISP: SCK period %u us kept: the low fuse 0x%02X selects a clock off the chip\n",
            period_us(phase_ns), low);
        return;
    }
    bool ckdiv8 = device->ckdiv8_mask != 0 && (low & device->ckdiv8_mask) == 0;
    uint32_t hz = uint32_t{khz} * 1000 / (ckdiv8 ? 8 : 1);
    uint32_t slowest = slowest_hz(hz, khz);
    bool may_be_fast = uint64_t{hz} * 11 / 10 >= FAST_CLOCK_HZ;
    phase_ns = phase_for(slowest, may_be_fast);
    msg(MSG_DEBUG,
        "ISP: SCK period %u us: the low fuse 0x%02X selects a %lu Hz clock%s, at the slowest "
        "%lu Hz; phases of more than %u of its cycles\n",
        period_us(phase_ns), low, static_cast<unsigned long>(hz), ckdiv8 ? " (CKDIV8)" : "",
        static_cast<unsigned long>(slowest), may_be_fast ? 3u : 2u);
}

// After a RESET pulse the chip frames the bits from the first SCK edge, so a Programming
// Enable in step is echoed; one that is not may have met a chip that counted an edge more or
// less, which a frame moved by a few clock pulses finds. Moving the frame of a chip that is in
// step would feed it misaligned instructions, which can write its memories, and a flaky MISO can
// hide an echo that did come. So the frame is moved only right after a RESET pulse, while the
// chip is out of programming mode and takes nothing but a Programming Enable on its own byte
// boundaries. Before that, a chip that did not echo is asked for its first signature byte: one
// that answers is in step. The AT90S1200 echoes nothing: its serial programming algorithm has no
// synchronisation step, so it gets one Programming Enable.
bool synchronise() {
    auto attempt = [] {
        send(0xAC);
        send(OP_PROGRAMMING_ENABLE);
        uint8_t echo = receive();
        send(0x00);
        return echo == OP_PROGRAMMING_ENABLE;
    };
    if (device != nullptr && device->isp_no_echo) {
        attempt();
        return true;
    }
    for (int shift = 0; shift < FRAME_SHIFTS; ++shift) {
        if (shift > 0) {
            reset_pulse();
            for (int pulse = 0; pulse < shift; ++pulse)
                isp_clock_pulse(phase_ns);
        }
        if (attempt() || attempt()) return true;
        if (query(0x30, 0x00, 0x00) == ATMEL_SIGNATURE) return true;
    }
    return false;
}

// Programming mode again at the phases the chip answered at.
int reenter() {
    isp_forget_loads();
    reset_pulse();
    return synchronise() ? 0 : 1;
}

// Poll RDY/BSY (F0): bit 0 is 1 while the chip is busy. A chip without the instruction would
// answer with the echo of the third byte, 0, which reads as ready: such a chip is not asked,
// and the caller has waited the datasheet's time.
int poll_ready(uint32_t full_us) {
    if (device->isp_no_rdy_bsy) return 0;
    return poll(full_us, [] { return (query(0xF0, 0x00, 0x00) & 0x01) == 0; });
}

} // namespace

int isp_enter() {
    isp_forget_loads();
    writes_unconfirmed = false;
    const uint32_t slowest = connect_slowest_hz();
    phase_ns = forced_phase_ns != 0 ? forced_phase_ns : phase_for(slowest, false);
    reset_pulse();
    if (!synchronise()) return 1;
    if (forced_phase_ns != 0)
        msg(MSG_DEBUG, "ISP: SCK period %u us, as forced\n", period_us(phase_ns));
    else
        msg(MSG_DEBUG,
            "ISP: connected with SCK period %u us, safe for the slowest clock the chip may "
            "have, %lu Hz\n",
            period_us(phase_ns), static_cast<unsigned long>(slowest));
    return 0;
}

void isp_force_phase(uint16_t us) {
    forced_phase_ns = uint32_t{us} * 1000;
    phase_ns = forced_phase_ns;
}

namespace {

void isp_power_up() {
    socket_power(SocketPower::SUPPLY);
    // Nothing records a failed synchronisation: such a chip shows up as wrong reads later.
    if (isp_enter() == 0 && device != nullptr && forced_phase_ns == 0) set_phase_from_fuses();
}
void isp_power_down() {
    isp_reset_line(true);
    socket_power(SocketPower::OFF);
}

uint8_t isp_read_byte(MemKind kind, uint32_t address) {
    switch (kind) {
    case MEM_FLASH:
        return read_flash(address);
    case MEM_EEPROM:
        return query(0xA0, low_byte(address >> 8), low_byte(address));
    case MEM_SIGNATURE:
        return query(0x30, low_byte(address >> 8), low_byte(address));
    case MEM_CALIBRATION:
        return query(0x38, low_byte(address >> 8), low_byte(address));
    case MEM_FUSE:
        return read_fuse(address);
    default:
        return 0xFF;
    }
}

int isp_write_byte(MemKind kind, uint32_t address, uint8_t value) {
    if (kind == MEM_FLASH || kind == MEM_FLASH_FORCED) return write_flash(kind, address, value);
    if (kind == MEM_EEPROM) return write_eeprom(address, value);
    return 1;
}

// Data polling: a byte of the page reads as the busy value until the page is written. The byte
// polled is the one with the most bits apart from 0xFF, so that a bit misread on MISO cannot
// pass for the end of the write. A page with no other byte is confirmed as a byte of the busy
// value is.
int isp_write_page(MemKind kind, uint32_t address, const uint8_t* data) {
    if (kind != MEM_FLASH) return 1;
    uint32_t polled = device->flash_page_size;
    for (uint32_t i = 0; i < device->flash_page_size; ++i) {
        uint32_t a = address + i;
        send4(i & 1 ? 0x48 : 0x40, low_byte(a >> 9), low_byte(a >> 1), data[i]);
        if (data[i] == 0xFF || is_poll_value(data[i])) continue;
        if (polled == device->flash_page_size ||
            std::popcount(data[i]) < std::popcount(data[polled]))
            polled = i;
    }
    if (has_extended_address()) load_extended_address(address >> 1);
    send4(0x4C, low_byte(address >> 9), low_byte(address >> 1), 0x00);
    if (polled == device->flash_page_size) return confirm_unpolled(device->flash_delay);
    return poll_written(MEM_FLASH, address + polled, data[polled], device->flash_delay);
}

// The answer to Poll RDY/BSY is fixed once its third byte is in. Where one poll takes more than
// a tenth of tWD_FUSE (a slow clock), polls from the start would see a chip that takes its
// longest done up to a whole poll late: the first is timed so that its answer comes at tWD_FUSE.
// The bound stays tWD_FUSE with its margin from the write.
int poll_fuse_write() {
    const uint64_t written_at = lines_clock_ns();
    const uint64_t poll_ns = uint64_t{INSTRUCTION_PHASES} * phase_ns;
    const uint64_t fuse_ns = uint64_t{FUSE_WRITE_US} * 1000;
    const uint64_t before_answer_ns = poll_ns / 4 * 3;
    if (poll_ns * 10 > fuse_ns && fuse_ns > before_answer_ns)
        wait_until_ns(written_at + fuse_ns - before_answer_ns);
    const uint64_t waited_us = (lines_clock_ns() - written_at) / 1000;
    const uint32_t full_us = with_margin(FUSE_WRITE_US);
    return poll_ready(full_us > waited_us ? static_cast<uint32_t>(full_us - waited_us) : 0);
}

// A chip with Poll RDY/BSY is asked when the write is done, up to tWD_FUSE with its margin;
// another is given a fixed time.
int isp_write_fuse(int index, uint8_t value) {
    uint16_t protocol = device->fuse_protocol;
    // Chips that cannot even read their fuses serially have no serial fuse write either: the
    // chip would ignore the instruction, and the write must not be reported as done.
    if (protocol == 0 && index >= 0 && index <= 2) return 1;
    // Where the chip's serial instruction fixes a bit at 1 (SPIEN on some chips), a 0 there
    // would make it another instruction, or none.
    if (index >= 0 && index <= 2) value |= device->isp_fixed_ones[index];
    switch (index) {
    case 0:
        // The old form's second byte must read 101x xxxx. Bit 5 of the fuse byte is SPIEN,
        // which serial programming cannot change and which is 0 on any chip that answers
        // here, so it is sent as the 1 that the instruction needs.
        if (protocol <= 2)
            send4(0xAC, (value & 0xBF) | 0x20, 0x00, 0x00);
        else
            send4(0xAC, 0xA0, 0x00, value);
        break;
    case 1:
        send4(0xAC, 0xA8, 0x00, value);
        break;
    case 2:
        send4(0xAC, 0xA4, 0x00, value);
        break;
    case 3:
        if (protocol <= 3)
            send4(0xAC, 0xE0 | value, 0x00, 0x00);
        else
            send4(0xAC, 0xE0, 0x00, value);
        break;
    default:
        break;
    }
    if (!device->isp_no_rdy_bsy) return poll_fuse_write();
    wait_us(uint32_t{FUSE_WRITE_MS} * 1000);
    return 0;
}

// The chip's own erase time from the table, with its margin. A chip that leaves programming mode
// with an erase is given that time and brought back; the others that have Poll RDY/BSY are asked
// from the start whether the erase is over, up to that time (one whose poll outlasts the erase,
// on a slow clock, is asked once the time is over). The erase counts as failed when the chip
// cannot be brought back or stays busy.
int isp_erase_chip() {
    const uint32_t erase_us = with_margin(device->erase_us);
    send4(0xAC, 0x80, 0x00, 0x00);
    if (device->isp_erase_twice) {
        wait_us(erase_us);
        if (isp_enter() != 0) return 1;
        isp_write_byte(MEM_FLASH_FORCED, 0, 0xFF);
        send4(0xAC, 0x80, 0x00, 0x00);
        wait_us(erase_us);
        return isp_enter();
    }
    if (device->isp_erase_resets) {
        wait_us(erase_us);
        return isp_enter();
    }
    // A chip without Poll RDY/BSY must take Programming Enable again: a busy one does not, and
    // the Flash a busy or absent chip reads says nothing about the erase.
    if (device->isp_no_rdy_bsy) {
        wait_us(erase_us);
        return reenter();
    }
    // The answer to Poll RDY/BSY is fixed once its third byte is in: on a clock so slow that one
    // poll outlasts the erase, those three bytes may run in the erase's time, and the poll's
    // answer comes after it.
    const uint64_t poll_ns = uint64_t{INSTRUCTION_PHASES} * phase_ns;
    const uint64_t erase_ns = uint64_t{erase_us} * 1000;
    if (poll_ns > erase_ns) {
        msg(MSG_DEBUG,
            "ISP: Poll RDY/BSY takes %lu us at SCK period %u us, longer than the erase's %lu us: "
            "asked once that time is over\n",
            static_cast<unsigned long>(poll_ns / 1000), period_us(phase_ns),
            static_cast<unsigned long>(erase_us));
        const uint64_t before_answer_ns = poll_ns / 4 * 3;
        if (erase_ns > before_answer_ns)
            wait_until_ns(lines_clock_ns() + erase_ns - before_answer_ns);
    }
    return poll_ready(erase_bound_us());
}

int isp_confirm_writes() {
    if (!writes_unconfirmed) return 0;
    writes_unconfirmed = false;
    return reenter();
}

} // namespace

const ModeOperations ISP_OPERATIONS = {
    .power_up = isp_power_up,
    .power_down = isp_power_down,
    .read_byte = isp_read_byte,
    .write_byte = isp_write_byte,
    .write_page = isp_write_page,
    .write_fuse = isp_write_fuse,
    .erase_chip = isp_erase_chip,
    .confirm_writes = isp_confirm_writes,
    .forget_loads = isp_forget_loads,
};
