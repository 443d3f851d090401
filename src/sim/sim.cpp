#include "sim/sim.h"

#include "sim/model.h"

namespace {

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

bool parse_options(const std::vector<std::string>& parts, SimConfig& config,
                   std::string& trace_path, std::string& error) {
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& opt = parts[i];
        if (opt.rfind("state=", 0) == 0 || opt.rfind("trace=", 0) == 0) {
            std::string value = opt.substr(6);
            if (value.empty()) {
                error = "option `" + opt.substr(0, 5) + "' needs a file name";
                return false;
            }
            (opt[0] == 's' ? config.state_path : trace_path) = value;
        } else if (opt == "old") {
            config.old_wiring = true;
        } else if (opt == "stuck") {
            config.stuck = true;
        } else if (sim_fault_option(opt, config.faults, error)) {
            if (!error.empty()) return false;
        } else {
            error = "unknown option `" + opt + "'";
            return false;
        }
    }
    if (config.old_wiring && (config.model == nullptr || (config.model->flags & F_SCI16) == 0)) {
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
    if (!parse_options(parts, config, trace_path, error)) return nullptr;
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
