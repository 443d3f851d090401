#include "platform/backends.h"
#include "unbuilt.h"

std::unique_ptr<PortBackend> ppdev_open(int, std::string&) { QORP_UNBUILT(); }
