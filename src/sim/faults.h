// Faults of the virtual board, for seeing what the driver makes of a bad cable, a flaky answer
// line or a supply that dips: `flaky=<n>`, `unplug=<n>`, `brownout=<n>` and `seed=<n>` in
// QORP_SIM, and `sigint=<n>` (sigterm, sighup, sigquit, sigusr1, sigusr2, sigalrm, sigvtalrm,
// sigprof, sigxcpu, sigxfsz, sigsegv, sigbus, sigill, sigfpe, sigabrt, sigkill, sigstop) that sends
// qorp itself that signal at a chosen port access, as a user pressing Ctrl-C at exactly that moment
// would. Each is counted in port accesses or answer-line reads, so a run with the same setting
// fails at the same place every time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SimFaultConfig {
    uint64_t flaky = 0;     // one answer-line read in this many returns the wrong bit; 0: never
    uint64_t unplug = 0;    // the cable is pulled after this many port accesses; 0: never
    uint64_t brownout = 0;  // the chip's supply dips after this many port accesses; 0: never
    uint64_t seed = 1;      // picks which answer-line reads go wrong
    uint64_t signal_at = 0; // the port access at which `signal_number` is sent; 0: never
    int signal_number = 0;
};

// Takes one QORP_SIM option if it names a fault. Gives false when `option` is not a fault
// option; true otherwise, with `error` set when its value is not a positive number.
bool sim_fault_option(const std::string& option, SimFaultConfig& config, std::string& error);
// The names of the fault options, for the near miss of a mistyped one.
std::vector<std::string> sim_fault_option_names();

// The faults' own state while the board runs.
class SimFaults {
  public:
    explicit SimFaults(const SimFaultConfig& config);

    // True from the access after the cable was pulled on.
    bool unplugged(uint64_t accesses) const {
        return config_.unplug != 0 && accesses > config_.unplug;
    }
    // True exactly once, at the access when the supply dips.
    bool brownout_now(uint64_t accesses) const { return accesses == config_.brownout; }
    // Sends the chosen signal at its access.
    void signal_now(uint64_t accesses) const;
    // The answer line as the PC sees it: now and then the wrong level.
    bool answer(bool level);

  private:
    SimFaultConfig config_;
    uint64_t random_;
};
