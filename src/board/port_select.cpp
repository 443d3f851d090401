#include <cstring>

#include "board/board.h"
#include "board/lines.h"
#include "msg/msg.h"
#include "platform/port.h"
#include "platform/signals.h"

uint16_t lpt_base;
bool board_is_open = false;
BoardSetup board_setup;

const uint16_t vcc_table[] = {4, 45, 50, 55, 60};

// The union of the two one-volt ladders of register 3, 20.5 V down from code 0x80 and 26.0 V
// down from code 0x00; vpp_codes holds the code of the ladder each entry comes from.
const uint16_t vpp_table[] = {32,  55,  65,  75,  85,  95,  105, 110, 115, 120, 125,
                              130, 135, 140, 145, 150, 155, 160, 165, 170, 175, 180,
                              185, 190, 195, 200, 205, 210, 220, 230, 240, 250, 260};
const uint8_t vpp_codes[32] = {0x8F, 0x8E, 0x8D, 0x8C, 0x8B, 0x8A, 0x0F, 0x89, 0x0E, 0x88, 0x0D,
                               0x87, 0x0C, 0x86, 0x0B, 0x85, 0x0A, 0x84, 0x09, 0x83, 0x08, 0x82,
                               0x07, 0x81, 0x06, 0x80, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};

const uint16_t vaux_table[] = {2, 120, 140};

namespace {

PortOpener port_opener = nullptr;

// Stands for every loopback check failing: there is no port to probe at all.
constexpr uint16_t NO_PORT = 0x01FF;

constexpr uint8_t ECR_MODE_MASK = 0xE0;
constexpr uint8_t ECR_BYTE_MODE = 0x20;

// What a present board wires back: status bits 7, 5 and 4 follow the data lines, bit 6 stays
// low, and bit 3 follows data bit 3 only while the control lines say 0x06.
constexpr uint8_t PROBE_DATA = 0x88;
// Checking the STROBE line selects register 7 with both strobes, and its strobes going idle
// make a write: the mode word it takes is the one a board powers up with (every line of the
// group an input, chip supply and programming voltage off). Its bit 3 is set, as the check needs.
constexpr uint8_t PROBE_MODE_WORD = 0x9B;

uint8_t status_after(uint8_t control) {
    port_out(PORT_CONTROL, control);
    return port_in(PORT_STATUS);
}

// The PC takes the data lines with the strobes idle; strobes left active by an earlier user go
// idle first with its drivers off, so that a read register still selected is not fought with
// and a write register left mid-cycle takes no stray value.
void drive_data_lines() {
    const uint8_t control = port_in(PORT_CONTROL);
    if ((control & CONTROL_STROBES) != 0) {
        port_out(PORT_CONTROL, control | CONTROL_REVERSE);
        port_out(PORT_CONTROL, (control & 0x0C) | CONTROL_REVERSE);
        port_out(PORT_CONTROL, control & 0x0C);
        return;
    }
    port_out(PORT_CONTROL, control & ~CONTROL_REVERSE);
}

} // namespace

void set_port_opener(PortOpener opener) {
    port_opener = opener;
}

uint16_t voltage_index(uint16_t value, const uint16_t* table) {
    uint16_t index = 0;
    for (uint16_t i = 0; i < table[0]; ++i)
        if (table[1 + i] <= value) index = i;
    return index;
}

int board_set_voltages(uint16_t vcc, uint16_t vpp, uint16_t vaux) {
    uint8_t code = static_cast<uint8_t>(voltage_index(vcc, vcc_table) << 4);
    code |= vpp_codes[voltage_index(vpp, vpp_table)];
    code |= static_cast<uint8_t>((voltage_index(vaux, vaux_table) ^ 1) << 6);
    board_cmd(CMD_FORCE | 0x0300 | code);
    return 0;
}

// Every check is made even after one failed, so the result tells which lines are broken. The
// order keeps the board from harm: a read register (2, 14) is selected only once the PC's
// drivers are off, and the only strobes that end with the PC driving write the power-up mode
// word to register 7 and the probe value to register 6, which the init command sets next.
uint8_t board_loopback_test() {
    uint8_t failed = 0;
    drive_data_lines();
    port_out(PORT_DATA, PROBE_MODE_WORD);
    if (status_after(0x07) & 0x08) failed |= 0x10;
    if (status_after(0x04) & 0x08) failed |= 0x08;
    port_out(PORT_DATA, PROBE_DATA);
    if (port_in(PORT_DATA) != PROBE_DATA) failed |= 0x80;
    const uint8_t s = status_after(0x06);
    if ((s & 0xB0) != (PROBE_DATA & 0xB0)) failed |= 0x40;
    if (s & 0x40) failed |= 0x20;
    if ((s & 0x08) != (PROBE_DATA & 0x08)) failed |= 0x01;
    port_out(PORT_CONTROL, 0x04);
    port_out(PORT_CONTROL, 0x04 | CONTROL_REVERSE);
    if (status_after(0x02 | CONTROL_REVERSE) & 0x08) failed |= 0x04;
    if (status_after(0x0E | CONTROL_REVERSE) & 0x08) failed |= 0x02;
    port_out(PORT_CONTROL, 0x2C);
    return failed;
}

uint16_t board_probe() {
    const uint8_t ecr = port_in(PORT_ECR);
    port_out(PORT_ECR, static_cast<uint8_t>((ecr & ~ECR_MODE_MASK) | ECR_BYTE_MODE));
    const uint8_t failed = board_loopback_test();
    if (failed) return 0x0100 | failed;
    board_cmd(0x0000);
    return 0;
}

namespace {

// Only a board that answered the open can be missed at the close.
bool answered_at_open = false;

// The power-down reached the chip only if the board was still there to take it: a cable that
// came loose leaves the board as it last was, possibly with the chip powered. The loopback reads
// the status lines as the open did.
void warn_if_board_gone() {
    if (!answered_at_open || board_loopback_test() == 0) return;
    msg(MSG_ERROR, "warning: the board no longer answers: the cable seems disconnected, so the "
                   "chip may still be powered; switch off the board's supply before taking the "
                   "chip out\n");
}

} // namespace

// A backend already in place (a test's, or one left from an earlier open) is used as it is.
// Without a port nothing can be probed or powered, so the board then stays closed and a later
// close touches nothing.
uint16_t board_open(std::string* port_failure) {
    signal_defer = 1;
    const int port = board_setup.port;
    lpt_base = (port >= 1 && port <= 3) ? lpt_port_table[port] : static_cast<uint16_t>(port);
    if (!port_backend()) {
        std::string reason;
        std::unique_ptr<PortBackend> backend =
            port_opener ? port_opener(port, lpt_base, reason) : port_open(port, lpt_base, reason);
        if (!backend) {
            if (port_failure != nullptr) *port_failure = reason;
            signal_defer = 0;
            return NO_PORT;
        }
        set_port_backend(std::move(backend));
    }
    // A board opened anew has its lines low and the chip unpowered, and its clock may be a
    // new one (the virtual board's).
    reset_lines();
    // Where no board answered, whatever sits at the address (a mistyped one, with direct I/O)
    // gets nothing more: no voltages, and no power-down at the close.
    const uint16_t result = board_probe();
    answered_at_open = result == 0;
    if (!answered_at_open) return result;
    board_set_voltages(board_setup.vcc, board_setup.vpp, 140);
    board_is_open = true;
    return result;
}

bool board_begin_close() {
    const bool was_open = board_is_open;
    board_is_open = false;
    return was_open;
}

void board_close() {
    board_is_open = false;
    warn_if_board_gone();
    answered_at_open = false;
    port_release();
    signal_defer = 0;
}

void reset_board_state() {
    std::memset(reg_shadow, 0, sizeof reg_shadow);
    lpt_base = 0;
    board_is_open = false;
    port_opener = nullptr;
    board_setup = BoardSetup{};
    answered_at_open = false;
    board_set_slowdown(0);
}
