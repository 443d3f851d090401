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
// cycles of the chip below 12 MHz, three from 12 MHz, at the clock's nominal rate, in whole
// microseconds.
constexpr uint32_t FAST_CLOCK_HZ = 12000000;

// The clocks a chip may run from that connecting tries in turn: 1 MHz, the slowest factory
// clock (8 MHz or 9.6 MHz through CKDIV8, or the ATmega8's 1 MHz); the 128 kHz oscillator;
// the 128 kHz oscillator through CKDIV8.
constexpr uint32_t CONNECT_CLOCKS_HZ[] = {1000000, 128000, 16000};

// The chip takes Programming Enable on its own byte boundaries: eight frames cover them all.
constexpr int FRAME_SHIFTS = 8;
constexpr uint16_t FUSE_WRITE_MS = 20;
// The datasheets' "Serial Programming Algorithm": wait at least 20 ms after the RESET pulse
// before Programming Enable.
constexpr uint16_t AFTER_RESET_MS = 20;
// Polling reads come at least this far apart, so that the delays alone add up to the
// datasheet time however fast the reads themselves are.
constexpr uint16_t POLL_STEP_US = 100;

// Phase lengths in microseconds: what the high and low levels of SCK last.
uint32_t phase_us = ISP_SHORTEST_PHASE_US;
uint32_t forced_phase_us = 0;

uint32_t phase_for(uint32_t clock_hz) {
    uint32_t cycles = clock_hz >= FAST_CLOCK_HZ ? 3 : 2;
    uint64_t us = uint64_t{cycles} * 1000000 / clock_hz + 1;
    return std::max<uint32_t>(ISP_SHORTEST_PHASE_US, static_cast<uint32_t>(us));
}

void send(uint8_t byte) {
    isp_send(byte, phase_us);
}

uint8_t receive() {
    return isp_receive(phase_us);
}

// The datasheets' RESET pulse, and the wait after it before Programming Enable.
void reset_pulse() {
    isp_reset_line(true);
    wait_us(1000);
    isp_reset_line(false);
    wait_us(uint32_t{AFTER_RESET_MS} * 1000);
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

// 0 as soon as `done` holds; 1 when it still does not after the datasheet's longest time.
template <typename Done> int poll(uint16_t bound_ms, Done done) {
    for (uint32_t waited = 0;; waited += POLL_STEP_US) {
        if (done()) return 0;
        if (waited >= uint32_t{bound_ms} * 1000) return 1;
        wait_us(POLL_STEP_US);
    }
}

uint8_t isp_read_byte(MemKind kind, uint32_t address);

// A byte being written reads as the busy value or as what was written; anything else was read
// wrong, which tells the verification to trust no single read.
int poll_written(MemKind kind, uint32_t address, uint8_t value, uint16_t bound_ms) {
    return poll(bound_ms, [&] {
        uint8_t read = isp_read_byte(kind, address);
        if (read != value && !is_poll_value(read) &&
            !(kind == MEM_EEPROM && is_poll_value(static_cast<uint8_t>(~read))))
            note_read_disagreement();
        return read == value;
    });
}

int poll_ready(uint16_t bound_ms);

// Writes whose own read-back could not confirm them, since the last confirmation.
bool writes_unconfirmed = false;

// A write of the value a busy chip reads back (or any write of a chip that reads back nothing
// while busy) is given the datasheet's time, and then the chip must say it is done: Poll
// RDY/BSY where it has the instruction; elsewhere its taking Programming Enable again, which a
// busy chip does not, once the memory's writes are over (isp_confirm_writes). A read of the
// byte would give the same value whether the write took or not.
int confirm_unpolled(uint16_t time_ms) {
    wait_us(uint32_t{time_ms} * 1000);
    if (!device->isp_no_rdy_bsy) return poll_ready(time_ms);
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
        msg(MSG_DEBUG, "ISP: SCK period %u us kept: no clock table for AT%s\n",
            static_cast<unsigned>(2 * phase_us), device->name);
        return;
    }
    uint8_t low = read_fuse(0);
    uint32_t hz = uint32_t{device->clock_khz[low & device->cksel_mask]} * 1000;
    if (hz == 0) {
        msg(MSG_DEBUG,
            "ISP: SCK period %u us kept: the low fuse 0x%02X selects a clock off the chip\n",
            static_cast<unsigned>(2 * phase_us), low);
        return;
    }
    bool ckdiv8 = device->ckdiv8_mask != 0 && (low & device->ckdiv8_mask) == 0;
    if (ckdiv8) hz /= 8;
    phase_us = phase_for(hz);
    msg(MSG_DEBUG,
        "ISP: SCK period %u us: the low fuse 0x%02X selects a %lu Hz clock%s; phases of more "
        "than %u of its cycles\n",
        static_cast<unsigned>(2 * phase_us), low, static_cast<unsigned long>(hz),
        ckdiv8 ? " (CKDIV8)" : "", hz >= FAST_CLOCK_HZ ? 3u : 2u);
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
                isp_clock_pulse(phase_us);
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
int poll_ready(uint16_t bound_ms) {
    if (device->isp_no_rdy_bsy) return 0;
    return poll(bound_ms, [] { return (query(0xF0, 0x00, 0x00) & 0x01) == 0; });
}

} // namespace

// Connecting starts at phases safe for the slowest factory clock; a chip that does not echo
// may run slower, so each slower clock of the list is tried in turn, from a new RESET pulse.
int isp_enter() {
    isp_forget_loads();
    writes_unconfirmed = false;
    size_t steps = forced_phase_us != 0 ? 1 : std::size(CONNECT_CLOCKS_HZ);
    for (size_t step = 0; step < steps; ++step) {
        uint32_t hz = CONNECT_CLOCKS_HZ[step];
        phase_us = forced_phase_us != 0 ? forced_phase_us : phase_for(hz);
        if (step > 0)
            msg(MSG_DEBUG,
                "ISP: no echo to Programming Enable; trying SCK period %u us, safe "
                "for a %lu Hz clock\n",
                static_cast<unsigned>(2 * phase_us), static_cast<unsigned long>(hz));
        reset_pulse();
        if (synchronise()) {
            if (forced_phase_us != 0)
                msg(MSG_DEBUG, "ISP: SCK period %u us, as forced\n",
                    static_cast<unsigned>(2 * phase_us));
            else
                msg(MSG_DEBUG, "ISP: connected with SCK period %u us, safe for a %lu Hz clock\n",
                    static_cast<unsigned>(2 * phase_us), static_cast<unsigned long>(hz));
            return 0;
        }
    }
    return 1;
}

void isp_force_phase(uint16_t us) {
    forced_phase_us = us;
    phase_us = us != 0 ? us : ISP_SHORTEST_PHASE_US;
}

namespace {

void isp_power_up() {
    socket_power(SocketPower::SUPPLY);
    // Nothing records a failed synchronisation: such a chip shows up as wrong reads later.
    if (isp_enter() == 0 && device != nullptr && forced_phase_us == 0) set_phase_from_fuses();
}
void isp_power_down() {
    isp_reset_line(true);
    socket_power(SocketPower::OFF);
    wait_us(10000);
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

// Fuse and lock writes are not confirmed; the chip is given a fixed time.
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
    wait_us(uint32_t{FUSE_WRITE_MS} * 1000);
    return 0;
}

// The chip's own erase time from the table, waited in full before the chip's answer counts, so
// that a busy bit misread once cannot cut it short. A chip that leaves programming mode with an
// erase is brought back; the others that have Poll RDY/BSY are asked whether the erase is over.
// The erase counts as failed when the chip cannot be brought back or stays busy.
int isp_erase_chip() {
    send4(0xAC, 0x80, 0x00, 0x00);
    if (device->isp_erase_twice) {
        wait_us(device->erase_us);
        if (isp_enter() != 0) return 1;
        isp_write_byte(MEM_FLASH_FORCED, 0, 0xFF);
        send4(0xAC, 0x80, 0x00, 0x00);
        wait_us(device->erase_us);
        return isp_enter();
    }
    if (device->isp_erase_resets) {
        wait_us(device->erase_us);
        return isp_enter();
    }
    uint32_t erase_us = device->erase_us;
    // A chip without Poll RDY/BSY must take Programming Enable again: a busy one does not, and
    // the Flash a busy or absent chip reads says nothing about the erase.
    if (device->isp_no_rdy_bsy) {
        wait_us(erase_us);
        return reenter();
    }
    // The answer to Poll RDY/BSY is fixed once its third byte is in, so the delays that a slow
    // clock puts into those three bytes count towards the erase time. On a slow clock one poll
    // outlasts the erase; it is asked all the same, once the time is over.
    uint32_t in_poll_us = isp_send_wait_us(3, phase_us);
    erase_us -= std::min(erase_us, in_poll_us);
    wait_us(erase_us);
    return poll_ready(device->erase_delay);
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
