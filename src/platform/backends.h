// The two hardware backends behind port_open. Each gives nullptr and a one-line reason (the
// device, what failed and, where one is known, the fix) when the port cannot be had.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/port.h"

// Port number 1-3 through the kernel's ppdev driver.
std::unique_ptr<PortBackend> ppdev_open(int port_number, std::string& error);
// The port's registers at `base` through I/O permissions (x86 only).
std::unique_ptr<PortBackend> directio_open(uint16_t base, std::string& error);
