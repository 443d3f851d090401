// A small model of the Linux kernel behind the two hardware backends, written from the kernel's
// own sources, so that the backends are tested against what the kernel does and not against a
// record of calls:
// - ppdev (drivers/char/ppdev.c): one pp_struct per open, the pardevice registered at the first
//   PPCLAIM (ENXIO when there is no port, another device holds it exclusively, or PPEXCL asked
//   for it alone while another device is registered), ENODEV from
//   PPGETMODES without a port, EINVAL for port access without a claim, release at close;
// - the sharing code (drivers/parport/share.c): registration, parport_claim with its wait list,
//   parport_claim_or_block (an interrupted claim returns EINTR and stays queued), parport_release
//   handing the port to the longest waiter, parport_unregister_device;
// - parport_pc (include/linux/parport_pc.h, drivers/parport/parport_pc.c): the soft copy of the
//   control register, bits 0-3 through PPWCONTROL, bit 5 through PPDATADIR and only where the
//   port has PARPORT_MODE_TRISTATE, PPRCONTROL from the soft copy, the state restored at claim
//   (control 0x0C, the ECR 0x34 where the port has one) and saved at release;
// - the /proc files (drivers/parport/procfs.c): base-addr, modes and devices/active; and the
//   devices on the parport bus in sysfs, <name>.<id> under their port;
// - I/O permissions (arch/x86/kernel/ioport.c): ioperm over all 65536 ports, EPERM without
//   CAP_SYS_RAWIO or under lockdown, ENOSYS when the kernel has no I/O permissions at all.
// Lists are linked by device index, and a closed device stays in the table marked dead, so that
// a pointer left at it is seen instead of followed. Time is the model's own: the backends' waits
// and sleeps in the kernel move it on at once, so that no test waits for a clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/backends.h"
#include "platform/port.h"

struct ModelDevice { // struct pardevice
    std::string name;
    int port = -1;
    bool alive = true;
    bool exclusive = false;
    int waiting = 0; // bit 0: on the wait list; bit 1: sleeping in parport_claim_or_block
    int waitnext = -1;
    int waitprev = -1;
    uint8_t state_ctr = 0x0C; // struct parport_state, as parport_pc_init_state sets it
    uint8_t state_ecr = 0x34;
};

struct ModelPort { // struct parport with parport_pc's private part
    unsigned long base = 0;
    unsigned long base_hi = 0;
    unsigned modes = 0;
    bool has_ecr = false; // what parport_ECR_present found
    bool has_irq = false;
    bool removed = false; // parport_remove_port ran (a card or adapter went away)
    uint8_t ctr = 0x0C;
    uint8_t ctr_writable = 0;
    bool flag_excl = false;
    int cad = -1;
    int waithead = -1;
    int waittail = -1;
    std::vector<int> devices; // newest first, as registration chains them
    PortBackend* lines = nullptr;
};

// Where a port's registers answer on the I/O bus. `xt_alias`: an old port that decodes only ten
// address lines, so its registers repeat every 0x400.
struct IoWindow {
    uint16_t base = 0;
    int ecr = -1; // address of the ECR, -1 for none
    bool xt_alias = false;
    PortBackend* lines = nullptr;
};

struct IoAccess {
    char op; // 'i' or 'o'
    uint16_t address;
    uint8_t value;
    bool operator==(const IoAccess&) const = default;
};

// The backends' tests run with QORP_SIM unset (it would put the virtual board in front of the
// backends) and the board and settings at their start; the destructor puts all back.
class RealPortEnvironment {
  public:
    RealPortEnvironment();
    ~RealPortEnvironment();
    RealPortEnvironment(const RealPortEnvironment&) = delete;
    RealPortEnvironment& operator=(const RealPortEnvironment&) = delete;

  private:
    std::optional<std::string> saved_sim_;
};

class KernelModel {
  public:
    // Puts itself into kernel_calls; the destructor releases the port backend in use and puts
    // the real kernel back.
    KernelModel();
    ~KernelModel();
    KernelModel(const KernelModel&) = delete;
    KernelModel& operator=(const KernelModel&) = delete;

    // A port as parport_pc registers it, with the lowest free number (returned); its registers
    // answer from `lines` at `base` and, with an ECR, at base_hi + 2.
    int add_port(unsigned long base, unsigned long base_hi, PortBackend* lines, bool has_ecr = true,
                 unsigned modes = 0x03 /* PCSPP | TRISTATE */, bool has_irq = false);
    // Registers on the I/O bus without a kernel port.
    void add_io(const IoWindow& window) { windows.push_back(window); }
    // A kernel driver's device on the port ("lp"), claimed at once when `claim`.
    int add_holder(int port, const std::string& name, bool exclusive = false, bool claim = true);
    void holder_release(int dev) { release(dev); }
    // The holder lets go once `ms` have passed (seen inside a blocked claim, or at any call).
    void holder_release_after(int dev, int ms);
    // Another program or driver claims the port between the look at it and the next claim (as
    // that PPCLAIM starts): the race that no look can rule out. A holder added with add_holder
    // claims then; otherwise `name` registers and claims. With `release_ms` it lets go that
    // long afterwards.
    void holder_claims_after_look(int port, int dev, int release_ms = -1) {
        arrivals.push_back({port, dev, "", release_ms});
    }
    void program_claims_after_look(int port, const std::string& name, int release_ms = -1) {
        arrivals.push_back({port, -1, name, release_ms});
    }

    // What the tests look at.
    bool wait_list_empty(int port) const;
    bool points_at_dead_device() const;
    int open_files() const;
    long long now_us() const { return now_; }
    // Time passes: for the waits of the backends, and for the holders' releases.
    void pass_us(long long us);
    int holder_of(int port) const { return ports[port].cad; }

    // The world around the kernel.
    bool ppdev_loaded = true;
    bool user_may_open = true; // the device node's permissions
    int static_nodes = 0;      // /dev/parport0 .. n-1 exist without a port behind them
    bool raw_io = true;        // CAP_SYS_RAWIO
    bool ioperm_built = true;  // CONFIG_X86_IOPL_IOPERM
    std::string lockdown;      // text of /sys/kernel/security/lockdown, "" when absent
    unsigned euid = 1000;
    PortBackend* clock = nullptr;    // where the backends' delays go (the virtual board's time)
    bool port_goes_at_claim = false; // the port is removed just as PPCLAIM starts
    unsigned long fail_request = 0;  // an ioctl that fails with fail_errno
    int fail_errno = 0;
    unsigned long stall_call = 0; // an ioctl that takes stall_ms
    int stall_ms = 0;
    bool stall_sleeps = true; // in ppdev's lock, held by another program, or kept off the CPU
    long alarm_us = 0;        // when the claim alarm the backend armed comes first, 0 for none
    long sleeps = 0;          // the backend's sleeps in the kernel

    // What happened.
    std::vector<std::string> calls;      // ppdev requests, "PPWCONTROL 0x0C" and the like
    std::vector<std::string> kernel_log; // what the kernel would have printed
    std::vector<IoAccess> io;            // direct I/O accesses
    std::vector<std::pair<unsigned long, unsigned long>> ioperm_granted;
    bool followed_dead_device = false; // a release walked into a freed device
    bool claim_hung = false;           // a claim slept with no signal or release to end it
    std::vector<std::string> queued;   // each device put on a wait list, as it was
    int io_faults = 0;                 // accesses without permission (SIGSEGV on a machine)
    // A device that had queued got the port: parport_claim then takes it off the wait list
    // with spin_unlock_irq inside the port's cad_lock, and the port's interrupt, pending on the
    // same CPU, spins on that lock for good (seen on one-CPU machines).
    bool handed_to_queued_device = false;

    std::vector<ModelPort> ports;
    std::vector<ModelDevice> devices;
    std::vector<IoWindow> windows;

    // The calls, as kernel_calls gets them.
    int sys_open(const char* path, int flags);
    int sys_close(int fd);
    int sys_ioctl(int fd, unsigned long request, void* arg);
    bool sys_read_text(const char* path, std::string& text);
    bool sys_list_dir(const char* path, std::vector<std::string>& names);
    int sys_ioperm(unsigned long from, unsigned long num, int turn_on);
    uint8_t sys_inb(uint16_t address);
    void sys_outb(uint8_t value, uint16_t address);

  private:
    struct File { // struct pp_struct
        int minor = 0;
        bool claimed = false;
        bool excl = false;
        int pdev = -1;
        bool open = false;
    };

    int register_device(int port, const std::string& name, bool exclusive);
    void unregister_device(int dev);
    void unlink_waiter(int dev);
    int claim(int dev);
    int claim_or_block(int dev);
    void release(int dev);
    void frob_control(int port, uint8_t mask, uint8_t value);
    void write_control(int port, uint8_t value);
    void data_direction(int port, bool reverse);
    void advance();
    void after_look(int port);
    int do_ioctl(File& file, unsigned long request, void* arg);
    bool io_window(uint16_t address, PortBackend*& lines, PortRegister& reg);

    std::vector<File> files;
    std::vector<bool> permitted = std::vector<bool>(0x10000, false);
    struct Release {
        int dev;
        long long at_us;
    };
    std::vector<Release> releases;
    struct Arrival {
        int port;
        int dev;
        std::string name;
        int release_ms;
    };
    std::vector<Arrival> arrivals;
    long long now_ = 1000000; // microseconds since the model's boot
    KernelCalls saved_;
};
