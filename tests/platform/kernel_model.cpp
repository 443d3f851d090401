#include "platform/kernel_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include "board/board.h"
#include "cli/settings.h"

namespace {

KernelModel* model = nullptr;

constexpr int FIRST_FD = 100;
constexpr uint8_t CONTROL_LINES = 0x0F; // STROBE, AUTOFD, INIT, SELECT
constexpr unsigned long IO_PORTS = 0x10000;

std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

int fail(int code) {
    errno = code;
    return -1;
}

bool no_text(int code) {
    errno = code;
    return false;
}

int call_open(const char* path, int flags) {
    return model->sys_open(path, flags);
}
int call_close(int fd) {
    return model->sys_close(fd);
}
int call_ioctl(int fd, unsigned long request, void* arg) {
    return model->sys_ioctl(fd, request, arg);
}
bool call_read_text(const char* path, std::string& text) {
    return model->sys_read_text(path, text);
}
bool call_list_dir(const char* path, std::vector<std::string>& names) {
    return model->sys_list_dir(path, names);
}
int call_ioperm(unsigned long from, unsigned long num, int on) {
    return model->sys_ioperm(from, num, on);
}
uint8_t call_inb(uint16_t address) {
    return model->sys_inb(address);
}
void call_outb(uint8_t value, uint16_t address) {
    model->sys_outb(value, address);
}
unsigned call_geteuid() {
    return model->euid;
}
long long call_now_us() {
    return model->now_us();
}
uint64_t call_now_ns() {
    if (model->clock) return model->clock->now_ns();
    return static_cast<uint64_t>(model->now_us()) * 1000;
}
void call_wait_until_ns(uint64_t deadline) {
    const uint64_t now = call_now_ns();
    if (deadline <= now) return;
    model->pass_us(static_cast<long long>((deadline - now + 999) / 1000));
    if (model->clock) model->clock->wait_until_ns(deadline);
}
void call_nap_ms(unsigned ms) {
    model->pass_us(ms * 1000LL);
}
bool call_claim_alarm(long first_us, long) {
    model->alarm_us = first_us;
    return true;
}
long call_sleeps() {
    return model->sleeps;
}

} // namespace

KernelModel::KernelModel() : saved_(kernel_calls) {
    model = this;
    kernel_calls = {.open = call_open,
                    .close = call_close,
                    .ioctl = call_ioctl,
                    .read_text = call_read_text,
                    .list_dir = call_list_dir,
                    .ioperm = call_ioperm,
                    .inb = call_inb,
                    .outb = call_outb,
                    .geteuid = call_geteuid,
                    .now_ns = call_now_ns,
                    .wait_until_ns = call_wait_until_ns,
                    .now_us = call_now_us,
                    .nap_ms = call_nap_ms,
                    .claim_alarm = call_claim_alarm,
                    .sleeps = call_sleeps};
}

RealPortEnvironment::RealPortEnvironment() {
    if (const char* sim = std::getenv("QORP_SIM")) saved_sim_ = sim;
    unsetenv("QORP_SIM");
    reset_board_state();
    reset_settings();
}

RealPortEnvironment::~RealPortEnvironment() {
    set_port_backend(nullptr);
    if (saved_sim_) setenv("QORP_SIM", saved_sim_->c_str(), 1);
    reset_board_state();
    reset_settings();
}

// A backend still open talks to this model when it closes, so it goes first.
KernelModel::~KernelModel() {
    port_release();
    kernel_calls = saved_;
    model = nullptr;
}

// parport_pc_probe_port: ctr_writable starts as ~0x10; without PS/2 support bit 5 is taken
// away (parport_PS2_supported), with an interrupt bit 4 is given (the irq branch).
int KernelModel::add_port(unsigned long base, unsigned long base_hi, PortBackend* lines,
                          bool has_ecr, unsigned modes, bool has_irq) {
    ModelPort port;
    port.base = base;
    port.base_hi = base_hi;
    port.modes = modes;
    port.has_ecr = has_ecr;
    port.has_irq = has_irq;
    port.lines = lines;
    port.ctr_writable = static_cast<uint8_t>(~0x10);
    if (!(modes & PARPORT_MODE_TRISTATE)) port.ctr_writable &= static_cast<uint8_t>(~0x20);
    if (has_irq) port.ctr_writable |= 0x10;
    ports.push_back(port);
    IoWindow window;
    window.base = static_cast<uint16_t>(base);
    window.ecr = has_ecr ? static_cast<int>(base_hi + 2) : -1;
    window.lines = lines;
    windows.push_back(window);
    return static_cast<int>(ports.size()) - 1;
}

int KernelModel::add_holder(int port, const std::string& name, bool exclusive, bool claim_now) {
    const int dev = register_device(port, name, exclusive);
    if (dev >= 0 && claim_now) claim(dev);
    return dev;
}

void KernelModel::holder_release_after(int dev, int ms) {
    releases.push_back({dev, now_ + ms * 1000LL});
}

void KernelModel::pass_us(long long us) {
    now_ += us;
    advance();
}

bool KernelModel::wait_list_empty(int port) const {
    return ports[port].waithead == -1 && ports[port].waittail == -1;
}

bool KernelModel::points_at_dead_device() const {
    auto dead = [&](int dev) { return dev >= 0 && !devices[dev].alive; };
    for (const ModelPort& port : ports) {
        if (dead(port.cad) || dead(port.waithead) || dead(port.waittail)) return true;
        for (int dev : port.devices)
            if (dead(dev)) return true;
    }
    for (const ModelDevice& device : devices)
        if (device.alive && (dead(device.waitnext) || dead(device.waitprev))) return true;
    return false;
}

int KernelModel::open_files() const {
    int n = 0;
    for (const File& file : files)
        n += file.open ? 1 : 0;
    return n;
}

// parport_register_dev_model: refused (NULL) while an exclusive device is registered, and an
// exclusive device is refused while any other is.
int KernelModel::register_device(int port, const std::string& name, bool exclusive) {
    ModelPort& p = ports[port];
    const std::string port_name = "parport" + std::to_string(port);
    if (p.flag_excl) {
        kernel_log.push_back(port_name + ": no more devices allowed");
        return -1;
    }
    if (exclusive && !p.devices.empty()) {
        kernel_log.push_back(port_name + ": cannot grant exclusive access for device " + name);
        return -1;
    }
    if (exclusive) p.flag_excl = true;
    ModelDevice device;
    device.name = name;
    device.port = port;
    device.exclusive = exclusive;
    // parport_pc_init_state: ackIntEn only for a device with an interrupt handler (ppdev has
    // one) on a port with an interrupt.
    device.state_ctr = static_cast<uint8_t>(0x0C | (p.has_irq ? 0x10 : 0));
    device.state_ecr = 0x34;
    devices.push_back(device);
    const int dev = static_cast<int>(devices.size()) - 1;
    p.devices.insert(p.devices.begin(), dev);
    return dev;
}

// Takes the device out of its port's wait list through its own links, as share.c does.
void KernelModel::unlink_waiter(int dev) {
    const ModelDevice& d = devices[dev];
    ModelPort& p = ports[d.port];
    if (d.waitprev != -1)
        devices[d.waitprev].waitnext = d.waitnext;
    else
        p.waithead = d.waitnext;
    if (d.waitnext != -1)
        devices[d.waitnext].waitprev = d.waitprev;
    else
        p.waittail = d.waitprev;
}

// parport_unregister_device, including its repair of the wait list: it unlinks the device
// only through the device's own links, so a list that points at itself keeps its head.
void KernelModel::unregister_device(int dev) {
    ModelDevice& d = devices[dev];
    ModelPort& p = ports[d.port];
    if (p.cad == dev) {
        kernel_log.push_back(d.name + " forgot to release port");
        release(dev);
    }
    std::erase(p.devices, dev);
    if (d.exclusive) p.flag_excl = false;
    if (d.waitprev != -1 || d.waitnext != -1 || p.waithead == dev) unlink_waiter(dev);
    d.alive = false;
}

// parport_claim. None of the devices here has a preemption callback, so a held port blocks.
// Only a device sleeping in parport_claim_or_block queues itself, and only when bit 0 of
// `waiting` says it is not queued yet: parport_claim_or_block sets `waiting` to 2 on entry,
// so a device left queued by an interrupted claim is queued a second time.
int KernelModel::claim(int dev) {
    ModelDevice& d = devices[dev];
    ModelPort& p = ports[d.port];
    if (p.cad == dev) {
        kernel_log.push_back(d.name + " already owner");
        return 0;
    }
    if (p.cad != -1) {
        if ((d.waiting & 2) && !(d.waiting & 1)) {
            queued.push_back(d.name);
            d.waiting |= 1;
            d.waitnext = -1;
            d.waitprev = p.waittail;
            if (p.waittail != -1)
                devices[p.waittail].waitnext = dev;
            else
                p.waithead = dev;
            p.waittail = dev;
        }
        return -EAGAIN;
    }
    if (d.waiting & 1) {
        handed_to_queued_device = true;
        d.waiting = 0;
        unlink_waiter(dev);
        d.waitprev = d.waitnext = -1;
    }
    p.cad = dev;
    // parport_pc_restore_state
    const uint8_t c = d.state_ctr & p.ctr_writable;
    if (p.lines) p.lines->out(PORT_CONTROL, c);
    p.ctr = c;
    if (p.has_ecr && p.lines) p.lines->out(PORT_ECR, d.state_ecr);
    return 0;
}

// parport_claim_or_block: the sleep is wait_event_interruptible(!dev->waiting); a signal ends
// it with -EINTR and leaves `waiting` and the wait list as they are. The sleep ends at the
// first of a release that hands the port over and the claim alarm; with neither, it would hang.
int KernelModel::claim_or_block(int dev) {
    ModelDevice& d = devices[dev];
    d.waiting = 2;
    int r = claim(dev);
    if (r == -EAGAIN) {
        if (devices[dev].waiting) {
            const long long alarm_at = alarm_us > 0 ? now_ + alarm_us : -1;
            while (devices[dev].waiting) {
                long long next = -1;
                for (const Release& release : releases)
                    if (next < 0 || release.at_us < next) next = release.at_us;
                if (alarm_at >= 0 && (next < 0 || alarm_at < next)) {
                    now_ = alarm_at;
                    return -EINTR;
                }
                if (next < 0) {
                    claim_hung = true;
                    return -EINTR;
                }
                now_ = std::max(now_, next);
                advance();
            }
            r = 1;
        } else {
            r = 0;
        }
    }
    devices[dev].waiting = 0;
    return r;
}

// parport_release: saves the state, then hands the port to the first waiter that sleeps in
// parport_claim_or_block. The walk follows the wait list as it stands; a freed device on it
// is where the kernel would read freed memory.
void KernelModel::release(int dev) {
    ModelDevice& d = devices[dev];
    ModelPort& p = ports[d.port];
    if (p.cad != dev) {
        kernel_log.push_back(d.name + " tried to release parport when not owner");
        return;
    }
    p.cad = -1;
    d.state_ctr = p.ctr;
    if (p.has_ecr && p.lines) d.state_ecr = p.lines->in(PORT_ECR);
    int steps = 0;
    for (int pd = p.waithead; pd != -1; pd = devices[pd].waitnext) {
        if (!devices[pd].alive || ++steps > 64) {
            followed_dead_device = true;
            return;
        }
        if (devices[pd].waiting & 2) {
            claim(pd);
            return;
        }
        kernel_log.push_back("don't know how to wake " + devices[pd].name);
    }
}

// __parport_pc_frob_control: only the writable bits reach the register and the soft copy.
void KernelModel::frob_control(int port, uint8_t mask, uint8_t value) {
    ModelPort& p = ports[port];
    const uint8_t ctr = static_cast<uint8_t>(((p.ctr & ~mask) ^ value) & p.ctr_writable);
    if (p.lines) p.lines->out(PORT_CONTROL, ctr);
    p.ctr = ctr;
}

// parport_pc_write_control: bits 0-3; a set bit 5 reverses the port, with a complaint.
void KernelModel::write_control(int port, uint8_t value) {
    if (value & 0x20) {
        kernel_log.push_back("use data_reverse for this!");
        data_direction(port, true);
    }
    frob_control(port, CONTROL_LINES, value & CONTROL_LINES);
}

void KernelModel::data_direction(int port, bool reverse) {
    frob_control(port, 0x20, reverse ? 0x20 : 0x00);
}

void KernelModel::advance() {
    for (size_t i = 0; i < releases.size();) {
        if (releases[i].at_us <= now_) {
            const int dev = releases[i].dev;
            releases.erase(releases.begin() + static_cast<long>(i));
            release(dev);
        } else {
            ++i;
        }
    }
}

// pp_open: the device node exists for each port ppdev attached to (and for static nodes);
// nothing is registered until the first PPCLAIM.
int KernelModel::sys_open(const char* path, int flags) {
    advance();
    calls.push_back(std::string("open ") + path + ((flags & O_ACCMODE) == O_RDWR ? " rw" : " ?"));
    int minor = -1;
    char rest = 0;
    if (std::sscanf(path, "/dev/parport%d%c", &minor, &rest) != 1 || minor < 0) return fail(ENOENT);
    const bool attached = ppdev_loaded && minor < static_cast<int>(ports.size());
    if (!attached && minor >= static_nodes) return fail(ENOENT);
    if (!user_may_open) return fail(EACCES);
    if (!ppdev_loaded) return fail(ENXIO); // a node with no driver behind its major number
    File file;
    file.minor = minor;
    file.open = true;
    files.push_back(file);
    return FIRST_FD + static_cast<int>(files.size()) - 1;
}

// pp_release: a claimed port is released, the device unregistered.
int KernelModel::sys_close(int fd) {
    advance();
    calls.push_back("close");
    const int index = fd - FIRST_FD;
    if (index < 0 || index >= static_cast<int>(files.size()) || !files[index].open)
        return fail(EBADF);
    File& file = files[index];
    if (file.claimed && file.pdev >= 0) release(file.pdev);
    if (file.pdev >= 0) unregister_device(file.pdev);
    file.pdev = -1;
    file.claimed = false;
    file.open = false;
    return 0;
}

int KernelModel::sys_ioctl(int fd, unsigned long request, void* arg) {
    advance();
    const int index = fd - FIRST_FD;
    if (index < 0 || index >= static_cast<int>(files.size()) || !files[index].open)
        return fail(EBADF);
    if (request == fail_request && fail_request != 0) {
        calls.push_back("failing ioctl");
        return fail(fail_errno);
    }
    if (request == stall_call && stall_call != 0) {
        now_ += stall_ms * 1000LL;
        if (stall_sleeps) ++sleeps;
    }
    const int r = do_ioctl(files[index], request, arg);
    return r < 0 ? fail(-r) : 0;
}

// pp_do_ioctl
int KernelModel::do_ioctl(File& file, unsigned long request, void* arg) {
    if (request == PPCLAIM && port_goes_at_claim && file.minor < static_cast<int>(ports.size()))
        ports[file.minor].removed = true;
    const bool port_exists =
        file.minor < static_cast<int>(ports.size()) && !ports[file.minor].removed;
    auto byte = static_cast<unsigned char*>(arg);
    switch (request) {
    case PPCLAIM: {
        calls.push_back("PPCLAIM");
        if (port_exists) after_look(file.minor);
        if (file.claimed) return -EINVAL;
        if (file.pdev < 0) {
            if (!port_exists) return -ENXIO;
            char name[16];
            std::snprintf(name, sizeof name, "ppdev%x", file.minor);
            file.pdev = register_device(file.minor, name, file.excl);
            if (file.pdev < 0) {
                kernel_log.push_back(std::string(name) + ": failed to register device!");
                return -ENXIO;
            }
        }
        const int r = claim_or_block(file.pdev);
        if (r < 0) return r;
        file.claimed = true;
        frob_control(file.minor, 0x10, 0x10); // pp_enable_irq
        return 0;
    }
    case PPEXCL:
        calls.push_back("PPEXCL");
        if (file.pdev >= 0) return file.excl ? 0 : -EINVAL;
        file.excl = true;
        return 0;
    case PPGETMODES:
        calls.push_back("PPGETMODES");
        if (!port_exists) return -ENODEV;
        *static_cast<unsigned int*>(arg) = ports[file.minor].modes;
        return 0;
    case PPSETMODE:
    case PPNEGOT:
    case PPSETPHASE:
    case PPSETFLAGS:
        calls.push_back("unexpected ioctl");
        return 0;
    }
    if (!file.claimed) {
        calls.push_back("unclaimed ioctl");
        return -EINVAL;
    }
    const int port = file.minor;
    PortBackend* lines = ports[port].lines;
    switch (request) {
    case PPRSTATUS:
        *byte = lines->in(PORT_STATUS);
        calls.push_back("PPRSTATUS");
        return 0;
    case PPRDATA:
        *byte = lines->in(PORT_DATA);
        calls.push_back("PPRDATA");
        return 0;
    case PPRCONTROL:
        *byte = ports[port].ctr & CONTROL_LINES; // parport_pc_read_control: the soft copy
        calls.push_back("PPRCONTROL");
        return 0;
    case PPRELEASE:
        calls.push_back("PPRELEASE");
        release(file.pdev);
        file.claimed = false;
        return 0;
    case PPWCONTROL:
        calls.push_back("PPWCONTROL " + hex2(*byte));
        write_control(port, *byte);
        return 0;
    case PPWDATA:
        calls.push_back("PPWDATA " + hex2(*byte));
        lines->out(PORT_DATA, *byte);
        return 0;
    case PPDATADIR: {
        const int reverse = *static_cast<int*>(arg);
        calls.push_back("PPDATADIR " + std::to_string(reverse));
        data_direction(port, reverse != 0);
        return 0;
    }
    default:
        calls.push_back("unexpected ioctl");
        return -EINVAL;
    }
}

// procfs.c: base-addr is "base\tbase_hi", devices/active the claiming device's name or "none".
bool KernelModel::sys_read_text(const char* path, std::string& text) {
    advance();
    const std::string p = path;
    if (p == "/sys/kernel/security/lockdown") {
        if (lockdown.empty()) return no_text(ENOENT);
        text = lockdown;
        return true;
    }
    int on = -1, dev = -1, n = 0;
    if (std::sscanf(path, "/sys/bus/parport/devices/parport%d/%*[^.].%d/uevent%n", &on, &dev, &n) ==
            2 &&
        path[n] == '\0') {
        const bool there = on >= 0 && on < static_cast<int>(ports.size()) && dev >= 0 &&
                           dev < static_cast<int>(devices.size()) && devices[dev].alive &&
                           devices[dev].port == on;
        if (!there) return no_text(ENOENT);
        text = "DRIVER=" + devices[dev].name + "\n";
        return true;
    }
    int number = -1, used = 0;
    if (std::sscanf(path, "/proc/sys/dev/parport/parport%d/%n", &number, &used) != 1 || used == 0 ||
        number < 0 || number >= static_cast<int>(ports.size()) || ports[number].removed)
        return no_text(ENOENT);
    const std::string file = p.substr(static_cast<size_t>(used));
    const ModelPort& port = ports[number];
    if (file == "base-addr") {
        text = std::to_string(port.base) + "\t" + std::to_string(port.base_hi) + "\n";
    } else if (file == "modes") {
        text.clear();
        const std::pair<unsigned, const char*> names[] = {
            {PARPORT_MODE_PCSPP, "PCSPP"},   {PARPORT_MODE_TRISTATE, "TRISTATE"},
            {PARPORT_MODE_COMPAT, "COMPAT"}, {PARPORT_MODE_EPP, "EPP"},
            {PARPORT_MODE_ECP, "ECP"},       {PARPORT_MODE_DMA, "DMA"}};
        for (auto [bit, name] : names)
            if (port.modes & bit) text += (text.empty() ? "" : ",") + std::string(name);
        text += "\n";
    } else if (file == "devices/active") {
        text = (port.cad >= 0 ? devices[port.cad].name : "none") + "\n";
    } else {
        return no_text(ENOENT);
    }
    return true;
}

// The holder that comes between the look at the port and the claim, registering now if it was
// not yet.
void KernelModel::after_look(int port) {
    for (size_t i = 0; i < arrivals.size(); ++i) {
        Arrival a = arrivals[i];
        if (a.port != port) continue;
        arrivals.erase(arrivals.begin() + static_cast<long>(i));
        const int dev = a.dev >= 0 ? a.dev : register_device(port, a.name, false);
        if (dev < 0) return;
        claim(dev);
        if (a.release_ms >= 0) holder_release_after(dev, a.release_ms);
        return;
    }
}

// sysfs: every device on the parport bus sits under its port as <name>.<id>.
bool KernelModel::sys_list_dir(const char* path, std::vector<std::string>& names) {
    int number = -1, used = 0;
    if (std::sscanf(path, "/sys/bus/parport/devices/parport%d%n", &number, &used) != 1 ||
        path[used] != '\0' || number < 0 || number >= static_cast<int>(ports.size()) ||
        ports[number].removed) {
        errno = ENOENT;
        return false;
    }
    names = {"power", "subsystem", "uevent"};
    for (int dev : ports[number].devices)
        names.push_back(devices[dev].name + "." + std::to_string(dev));
    return true;
}

// ksys_ioperm
int KernelModel::sys_ioperm(unsigned long from, unsigned long num, int turn_on) {
    if (!ioperm_built) return fail(ENOSYS);
    if (from + num <= from || from + num > IO_PORTS) return fail(EINVAL);
    const bool locked = !lockdown.empty() && lockdown.find("[none]") == std::string::npos;
    if (turn_on && (!raw_io || locked)) return fail(EPERM);
    for (unsigned long a = from; a < from + num; ++a)
        permitted[a] = turn_on != 0;
    if (turn_on) ioperm_granted.emplace_back(from, num);
    return 0;
}

bool KernelModel::io_window(uint16_t address, PortBackend*& lines, PortRegister& reg) {
    for (const IoWindow& w : windows) {
        if (!w.lines) continue;
        if (w.ecr >= 0 && address == w.ecr) {
            lines = w.lines;
            reg = PORT_ECR;
            return true;
        }
        const unsigned decoded = w.xt_alias ? (address & 0x3FFu) : address;
        const unsigned base = w.xt_alias ? (w.base & 0x3FFu) : w.base;
        if (decoded >= base && decoded <= base + 2u) {
            lines = w.lines;
            reg = static_cast<PortRegister>(decoded - base);
            return true;
        }
    }
    return false;
}

uint8_t KernelModel::sys_inb(uint16_t address) {
    if (!permitted[address]) ++io_faults;
    PortBackend* lines = nullptr;
    PortRegister reg = PORT_DATA;
    const uint8_t value = io_window(address, lines, reg) ? lines->in(reg) : 0xFF; // floating bus
    io.push_back({'i', address, value});
    return value;
}

void KernelModel::sys_outb(uint8_t value, uint16_t address) {
    if (!permitted[address]) ++io_faults;
    io.push_back({'o', address, value});
    PortBackend* lines = nullptr;
    PortRegister reg = PORT_DATA;
    if (io_window(address, lines, reg)) lines->out(reg, value);
}
