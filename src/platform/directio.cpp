#include "platform/backends.h"
#include "unbuilt.h"

std::unique_ptr<PortBackend> directio_open(uint16_t, std::string&) { QORP_UNBUILT(); }
