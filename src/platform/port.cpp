#include "platform/port.h"

#include <cstdlib>
#include <string>

#include "cli/settings.h"
#include "platform/backends.h"
#include "sim/sim.h"

namespace {

// Held as a plain pointer so that no static destructor races the exit hook; the hook below
// releases a backend that a path left open (without any power-down: the board may be in any
// state by then, and a half-run sequence is worse than none).
PortBackend* current_backend = nullptr;

void release_at_exit() { port_release(); }

} // namespace

std::unique_ptr<PortBackend> port_open(int port_setting, uint16_t base) {
    std::string error;
    std::unique_ptr<PortBackend> backend;
    const char* sim = std::getenv("QORP_SIM");
    if (sim && *sim) {
        backend = sim_open(sim, error);
        if (!backend) msg(MSG_ERROR, "error: virtual board: %s\n", error.c_str());
        return backend;
    }
    if (port_setting >= 1 && port_setting <= 3)
        backend = ppdev_open(port_setting, error);
    else
        backend = directio_open(base, error);
    if (!backend) msg(MSG_ERROR, "error: %s\n", error.c_str());
    return backend;
}

PortBackend* port_backend() { return current_backend; }

void set_port_backend(std::unique_ptr<PortBackend> backend) {
    static bool hook_installed = false;
    if (!hook_installed) hook_installed = std::atexit(release_at_exit) == 0;
    port_release();
    current_backend = backend.release();
}

void port_release() {
    PortBackend* backend = current_backend;
    current_backend = nullptr;
    if (!backend) return;
    backend->close();
    delete backend;
}

uint8_t port_in(PortRegister reg) { return current_backend ? current_backend->in(reg) : 0xFF; }

void port_out(PortRegister reg, uint8_t value) {
    if (current_backend) current_backend->out(reg, value);
}
