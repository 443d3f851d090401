#include "prog/connection.h"

#include "unbuilt.h"

ChipState chip_state;
const char* const mode_names[5] = {"PAR", "HVS", "HVS15", "HVS15_OLD", "ISP"};
int initialize_port(int) { QORP_UNBUILT(); }
int detect_device(int, int, void (*)()) { QORP_UNBUILT(); }
void show_detection() { QORP_UNBUILT(); }
void close_port() { QORP_UNBUILT(); }
