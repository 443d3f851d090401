// The parallel port as the board bus sees it: four byte registers at lpt_base and a clock.
// Behind it: ppdev, direct I/O, or the virtual board, which the entry chooses between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

uint64_t real_now_ns();
void real_wait_until_ns(uint64_t deadline);

enum PortRegister : int {
    PORT_DATA = 0,    // lpt_base + 0
    PORT_STATUS = 1,  // lpt_base + 1
    PORT_CONTROL = 2, // lpt_base + 2
    PORT_ECR = 3,     // lpt_base + 0x402
};

class PortBackend {
  public:
    virtual ~PortBackend() = default;
    virtual uint8_t in(PortRegister reg) = 0;
    virtual void out(PortRegister reg, uint8_t value) = 0;
    // The clock that every timing of the board is measured on, in nanoseconds from an arbitrary
    // start: the monotonic clock for a real port, the board's own for the virtual one. Timings
    // end on it, never by counting port accesses, so that a faster port shortens none of them.
    virtual uint64_t now_ns() { return real_now_ns(); }
    // Returns once now_ns() has reached `deadline` (at once when it has already).
    virtual void wait_until_ns(uint64_t deadline) { real_wait_until_ns(deadline); }
    // Releases the port; the destructor calls it when it has not run yet.
    virtual void close() = 0;
    // A board that keeps time of its own (the virtual board) gives the microseconds it has
    // spent since it was opened; a real port gives false, and its time is the wall clock's.
    virtual bool board_time_us(uint64_t& us) const {
        (void)us;
        return false;
    }
};

// STROBE and AUTOFD: while either is active in a read, the board drives the data lines.
constexpr uint8_t CONTROL_STROBES = 0x03;
constexpr uint8_t CONTROL_REVERSE = 0x20; // the PC's data lines are inputs

// A control write from `from` to `to` that turns the data lines round is made in two steps, so
// that the PC and the board never drive them at once: the direction changes first when the
// lines turn to inputs (before a read register is selected) or when the old strobes are idle
// (before the next strobe starts), and otherwise only once the new lines have made the strobes
// of a read idle.
constexpr bool direction_first(uint8_t from, uint8_t to) {
    return (to & CONTROL_REVERSE) != 0 || (from & CONTROL_STROBES) == 0;
}

// The PC's port numbers 1-3 and the addresses they stand for (index 0 unused).
extern const uint16_t lpt_port_table[4];

// Opens the hardware backend for the port setting: ppdev for 1-3, direct I/O at `base`
// otherwise. On failure gives nullptr and the reason in `error` (what failed and, where one is
// known, the fix), for the caller's one error line.
std::unique_ptr<PortBackend> port_open(int port_setting, uint16_t base, std::string& error);

// The backend in use, or nullptr.
PortBackend* port_backend();
void set_port_backend(std::unique_ptr<PortBackend> backend);
// Closes and drops the backend in use, if any.
void port_release();

// One access to the backend in use. With none, writes go nowhere and reads see the floating
// lines of an absent port (0xFF).
uint8_t port_in(PortRegister reg);
void port_out(PortRegister reg, uint8_t value);
