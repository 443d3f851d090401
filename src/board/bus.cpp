#include <array>

#include "board/board.h"
#include "platform/port.h"
#include "platform/signals.h"

uint8_t reg_shadow[16];

namespace {

BusRecorder* bus_recorder = nullptr;
uint64_t slowdown_ns = 0;

uint8_t high_byte(uint16_t word) {
    return static_cast<uint8_t>(word >> 8);
}
uint8_t value_byte(uint16_t word) {
    return static_cast<uint8_t>(word & 0xFF);
}
int register_of(uint16_t word) {
    return (word >> 8) & 0x0F;
}

// The board latches the value when the group's strobe lines go idle again, so the last step
// keeps only INIT and SELECT IN.
uint16_t port_write(uint16_t word) {
    port_out(PORT_DATA, value_byte(word));
    port_out(PORT_CONTROL, high_byte(word) & ~0x20);
    port_out(PORT_CONTROL, high_byte(word) & 0x0C);
    if (slowdown_ns != 0) board_wait_until_ns(board_now_ns() + slowdown_ns);
    return 0;
}

uint16_t cached_write(uint16_t word) {
    int reg = register_of(word);
    if (!(word & CMD_FORCE) && reg_shadow[reg] == value_byte(word)) return 0;
    reg_shadow[reg] = value_byte(word);
    return port_write(word);
}

// A mode word clears the other three registers of its group on the board itself.
uint16_t mode_write(uint16_t word) {
    int reg = register_of(word);
    reg_shadow[reg] = value_byte(word);
    for (int member = reg & 0x03; member < 16; member += 4)
        if (member != reg) reg_shadow[member] = 0;
    return port_write(word);
}

// The first read only lets the board's drivers settle after the direction change; `second`,
// when asked for, is one more read of the same lines.
uint16_t register_read(uint16_t word, uint8_t* second) {
    port_out(PORT_CONTROL, high_byte(word) | 0x20);
    port_in(PORT_DATA);
    uint8_t value = port_in(PORT_DATA);
    if (second != nullptr) *second = port_in(PORT_DATA);
    port_out(PORT_CONTROL, high_byte(word) & 0x0C);
    return value;
}

uint16_t register_read(uint16_t word) {
    return register_read(word, nullptr);
}

uint16_t status_read(uint16_t) {
    port_in(PORT_STATUS);
    return port_in(PORT_STATUS);
}

uint16_t no_operation(uint16_t) {
    return 0;
}

constexpr std::array<uint16_t, 4> INIT_SEQUENCE = {0x859B, 0x8790, 0x83CF, 0x8600};

uint16_t init_sequence(uint16_t) {
    for (uint16_t word : INIT_SEQUENCE)
        board_cmd(word);
    return 0;
}

using Handler = uint16_t (*)(uint16_t word);

constexpr std::array<Handler, 16> HANDLERS = {
    init_sequence, // 0
    cached_write,  // 1
    register_read, // 2
    cached_write,  // 3: supply voltages
    no_operation,  // 4
    mode_write,    // 5: mode word of {1, 5, 9, 13}
    cached_write,  // 6
    mode_write,    // 7: mode word of {3, 7, 11, 15}
    status_read,   // 8
    cached_write,  // 9
    register_read, // 10
    cached_write,  // 11
    no_operation,  // 12
    cached_write,  // 13
    register_read, // 14
    cached_write,  // 15
};

} // namespace

uint16_t board_cmd(uint16_t word) {
    signal_safe_point();
    if (bus_recorder) return bus_recorder->cmd(word);
    return HANDLERS[register_of(word)](word);
}

void board_read_twice(uint16_t word, uint8_t& first, uint8_t& second) {
    signal_safe_point();
    if (bus_recorder) {
        bus_recorder->read_twice(word, first, second);
        return;
    }
    first = static_cast<uint8_t>(register_read(word, &second) & 0xFF);
}

uint64_t board_now_ns() {
    if (bus_recorder) return bus_recorder->now_ns();
    if (PortBackend* backend = port_backend()) return backend->now_ns();
    return real_now_ns();
}

void board_wait_until_ns(uint64_t deadline) {
    signal_safe_point();
    if (bus_recorder)
        bus_recorder->wait_until_ns(deadline);
    else if (PortBackend* backend = port_backend())
        backend->wait_until_ns(deadline);
    else
        real_wait_until_ns(deadline);
}

void set_bus_recorder(BusRecorder* recorder) {
    bus_recorder = recorder;
}

void board_set_slowdown(uint16_t us) {
    slowdown_ns = uint64_t{us} * 1000;
}
