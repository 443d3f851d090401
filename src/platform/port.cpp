#include "platform/port.h"

#include "unbuilt.h"

std::unique_ptr<PortBackend> port_open(int, uint16_t) { QORP_UNBUILT(); }
PortBackend* port_backend() { QORP_UNBUILT(); }
void set_port_backend(std::unique_ptr<PortBackend>) { QORP_UNBUILT(); }
void port_release() { QORP_UNBUILT(); }
void real_udelay(unsigned) { QORP_UNBUILT(); }
void real_delay_ms(unsigned) { QORP_UNBUILT(); }
