#include "sim/faults.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

struct FaultOption {
    const char* name;
    uint64_t SimFaultConfig::*field;
};

constexpr FaultOption FAULT_OPTIONS[] = {
    {"flaky", &SimFaultConfig::flaky},
    {"unplug", &SimFaultConfig::unplug},
    {"brownout", &SimFaultConfig::brownout},
    {"seed", &SimFaultConfig::seed},
};

struct SignalOption {
    const char* name;
    int number;
};

constexpr SignalOption SIGNAL_OPTIONS[] = {
    {"sigint", SIGINT},   {"sigterm", SIGTERM}, {"sighup", SIGHUP},   {"sigquit", SIGQUIT},
    {"sigusr1", SIGUSR1}, {"sigusr2", SIGUSR2}, {"sigalrm", SIGALRM}, {"sigvtalrm", SIGVTALRM},
    {"sigprof", SIGPROF}, {"sigxcpu", SIGXCPU}, {"sigxfsz", SIGXFSZ}, {"sigsegv", SIGSEGV},
    {"sigbus", SIGBUS},   {"sigill", SIGILL},   {"sigfpe", SIGFPE},   {"sigabrt", SIGABRT},
    {"sigkill", SIGKILL}, // the process killed outright, as by a crash or a power cut
    {"sigstop", SIGSTOP}, // held there until SIGCONT, as a debugger holds it
};

bool parse_count(const std::string& text, uint64_t& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v == 0) return false;
    value = v;
    return true;
}

// xorshift64*: small, fast and the same on every machine.
uint64_t next_random(uint64_t& state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

} // namespace

bool sim_fault_option(const std::string& option, SimFaultConfig& config, std::string& error) {
    size_t equals = option.find('=');
    std::string name = option.substr(0, equals);
    uint64_t* field = nullptr;
    for (const FaultOption& f : FAULT_OPTIONS)
        if (name == f.name) field = &(config.*f.field);
    for (const SignalOption& s : SIGNAL_OPTIONS) {
        if (name != s.name) continue;
        field = &config.signal_at;
        config.signal_number = s.number;
    }
    if (field == nullptr) return false;
    if (equals == std::string::npos || !parse_count(option.substr(equals + 1), *field))
        error = "option `" + name + "' needs a count from 1 up (`" + name + "=<n>')";
    return true;
}

std::vector<std::string> sim_fault_option_names() {
    std::vector<std::string> names;
    for (const FaultOption& f : FAULT_OPTIONS)
        names.push_back(std::string(f.name) + "=");
    for (const SignalOption& s : SIGNAL_OPTIONS)
        names.push_back(std::string(s.name) + "=");
    return names;
}

void SimFaults::signal_now(uint64_t accesses) const {
    if (config_.signal_at != 0 && accesses == config_.signal_at)
        kill(getpid(), config_.signal_number);
}

// The seed is spread over the whole state word so that seeds 1, 2, 3 start far apart; xorshift
// must never start from 0.
SimFaults::SimFaults(const SimFaultConfig& config)
    : config_(config), random_((config.seed * 0x9E3779B97F4A7C15ULL) | 1) {}

bool SimFaults::answer(bool level) {
    if (config_.flaky == 0) return level;
    return next_random(random_) % config_.flaky == 0 ? !level : level;
}
