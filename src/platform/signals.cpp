#include "platform/signals.h"

#include "unbuilt.h"

volatile sig_atomic_t signal_defer = 0;
void install_signal_handlers(void (*)(int)) { QORP_UNBUILT(); }
void signal_safe_point() {}
int pending_signal() { return 0; }
