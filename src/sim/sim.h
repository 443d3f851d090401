// The virtual board: a model of the Corvet board and the chip in its socket, behind the port
// interface.
#pragma once

#include <memory>
#include <string>

#include "platform/port.h"

// `setting` is the value of QORP_SIM: "<model>[,<option>]...". Each call is the next chip of a
// batch: `state=chip%d.state' keeps chip k in chip<k>.state, `absent=<k>' leaves the socket empty
// for chip k, and `only=<k>' gives the faults and `stuck' to chip k alone. On failure gives
// nullptr and a one-line reason in `error`.
std::unique_ptr<PortBackend> sim_open(const std::string& setting, std::string& error);
// Whether `name` names one of the virtual chips (case-insensitive, with or without "AT").
bool sim_knows_model(const std::string& name);

// Whether a state file could not be saved in this run: the virtual chip then does not keep what
// the run did to it, which the run's status has to say.
bool sim_state_unsaved();
// The next opening is chip 1 again (tests).
void reset_sim_openings();
