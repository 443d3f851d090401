#include "sim/sim.h"

#include "unbuilt.h"

std::unique_ptr<PortBackend> sim_open(const std::string&, std::string&) { QORP_UNBUILT(); }
