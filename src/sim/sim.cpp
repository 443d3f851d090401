#include "sim/sim.h"

#include "msg/msg.h"
#include "sim/model.h"

namespace {

// How many times the board was opened in this process: a run of many chips opens it once per
// chip, and the k-th opening finds the batch's chip k in the socket.
uint64_t openings = 0;

// The options that pick one chip of a batch.
struct BatchChoice {
    uint64_t only = 0;   // the faults and `stuck' hit this chip alone; 0: every chip
    uint64_t absent = 0; // the socket is empty for this chip; 0: never
};

bool chip_number(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return value != 0;
}

// `chip%d.state' names one file per chip of a batch; any other `%' is refused, so that a name
// is never taken for a pattern it was not meant to be.
bool state_for_chip(const std::string& pattern, uint64_t chip, std::string& path,
                    std::string& error) {
    size_t at = pattern.find('%');
    if (at == std::string::npos) {
        path = pattern;
        return true;
    }
    if (pattern.compare(at, 2, "%d") != 0 || pattern.find('%', at + 1) != std::string::npos) {
        error = "option `state' takes one `%d' (the chip's number in the batch) and no other `%'";
        return false;
    }
    path = pattern.substr(0, at) + std::to_string(chip) + pattern.substr(at + 2);
    return true;
}

// Microseconds per port access, "0.25" to "4", to the nanosecond.
bool access_time(const std::string& text, uint32_t& ns) {
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (whole.empty() || whole.size() > 2 || fraction.size() > 3 ||
        (dot != std::string::npos && fraction.empty()) ||
        (whole + fraction).find_first_not_of("0123456789") != std::string::npos)
        return false;
    fraction.resize(3, '0');
    ns = static_cast<uint32_t>(std::stoul(whole) * 1000 + std::stoul(fraction));
    return ns >= SIM_ACCESS_NS_MIN && ns <= SIM_ACCESS_NS_MAX;
}

// Percent off the nominal clock rate: "-25", "+10", "0".
bool clock_deviation(const std::string& text, int& percent) {
    size_t digits = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    if (text.size() <= digits || text.size() > digits + 2 ||
        text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    percent = std::stoi(text.substr(digits)) * (text[0] == '-' ? -1 : 1);
    return percent >= -SIM_CLOCK_PERCENT_LIMIT && percent <= SIM_CLOCK_PERCENT_LIMIT;
}

// Splits "<model>[,<option>]..." at the commas.
std::vector<std::string> split_setting(const std::string& setting) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        size_t comma = setting.find(',', pos);
        parts.push_back(
            setting.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return parts;
}

// "; did you mean `state=x'?" for `stat=x', when one option is that near.
std::string near_miss(const std::string& option) {
    std::vector<std::string> names = {
        "state=", "trace=", "only=", "absent=", "access=", "clock=", "old", "stuck", "noecr"};
    for (std::string& name : sim_fault_option_names())
        names.push_back(std::move(name));
    const size_t equals = option.find('=');
    const std::string typed = option.substr(0, equals == std::string::npos ? equals : equals + 1);
    const std::string* best = nullptr;
    size_t best_distance = 3; // further than two edits is not a slip of the finger
    for (const std::string& name : names) {
        size_t d = edit_distance(typed, name);
        if (d < best_distance) {
            best_distance = d;
            best = &name;
        }
    }
    if (best == nullptr) return "; `man qorp' lists the options of QORP_SIM";
    std::string meant = *best;
    if (meant.back() == '=')
        meant += equals != std::string::npos ? option.substr(equals + 1) : "<value>";
    return "; did you mean `" + meant + "'?";
}

bool parse_options(const std::vector<std::string>& parts, SimConfig& config,
                   std::string& trace_path, BatchChoice& batch, std::string& error) {
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& opt = parts[i];
        if (opt.rfind("only=", 0) == 0 || opt.rfind("absent=", 0) == 0) {
            bool only = opt[0] == 'o';
            if (!chip_number(opt.substr(only ? 5 : 7), only ? batch.only : batch.absent)) {
                error = "option `" + opt + "' needs a chip number from 1";
                return false;
            }
        } else if (opt.rfind("state=", 0) == 0 || opt.rfind("trace=", 0) == 0) {
            std::string value = opt.substr(6);
            if (value.empty()) {
                error = "option `" + opt.substr(0, 5) + "' needs a file name";
                return false;
            }
            (opt[0] == 's' ? config.state_path : trace_path) = value;
        } else if (opt.rfind("access=", 0) == 0) {
            if (!access_time(opt.substr(7), config.access_ns)) {
                error = "option `access' takes the microseconds one port access takes, 0.25 to 4";
                return false;
            }
        } else if (opt.rfind("clock=", 0) == 0) {
            if (!clock_deviation(opt.substr(6), config.chip.clock_percent)) {
                error = "option `clock' takes the chip clock's deviation in percent, -50 to +50";
                return false;
            }
        } else if (opt == "old") {
            config.chip.old_wiring = true;
        } else if (opt == "stuck") {
            config.chip.stuck = true;
        } else if (opt == "noecr") {
            config.has_ecr = false;
        } else if (sim_fault_option(opt, config.faults, error)) {
            if (!error.empty()) return false;
        } else {
            error = "unknown option `" + opt + "'" + near_miss(opt);
            return false;
        }
    }
    if (config.chip.old_wiring &&
        (config.model == nullptr || (config.model->flags & F_SCI16) == 0)) {
        error = "option `old' is for the ATtiny15 only";
        return false;
    }
    if (!config.state_path.empty() && config.presence != SIM_CHIP) {
        error = "option `state' needs a chip in the socket";
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<PortBackend> sim_open(const std::string& setting, std::string& error) {
    std::vector<std::string> parts = split_setting(setting);
    SimConfig config;
    const std::string& name = parts[0];
    if (name == "none") {
        config.presence = SIM_NO_BOARD;
    } else if (name == "empty") {
        config.presence = SIM_EMPTY;
    } else {
        config.model = sim_find_model(name);
        if (config.model == nullptr) {
            error = "unknown model `" + name + "'";
            return nullptr;
        }
    }
    std::string trace_path;
    BatchChoice batch;
    const uint64_t chip = ++openings;
    if (!parse_options(parts, config, trace_path, batch, error)) return nullptr;
    if (!state_for_chip(config.state_path, chip, config.state_path, error)) return nullptr;
    if (batch.only != 0 && batch.only != chip) {
        config.chip.stuck = false;
        config.faults = SimFaultConfig{};
    }
    if (batch.absent == chip) {
        config.presence = SIM_EMPTY;
        config.state_path.clear();
    }
    SimMemory memory;
    if (config.model != nullptr) {
        memory = sim_fresh_memory(*config.model);
        if (!config.state_path.empty() &&
            !sim_load_state(config.state_path, *config.model, memory, error))
            return nullptr;
    }
    auto board = std::make_unique<SimBoard>(config, std::move(memory));
    if (!trace_path.empty() && !board->trace().open(trace_path, error)) {
        board->discard();
        return nullptr;
    }
    return board;
}

bool sim_knows_model(const std::string& name) {
    return sim_find_model(name) != nullptr;
}

void reset_sim_openings() {
    openings = 0;
}
