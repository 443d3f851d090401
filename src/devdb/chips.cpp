#include "devdb/chips.h"

#include "unbuilt.h"

DeviceEntry* dev_list[DEV_LIST_SLOTS];
DeviceEntry* device;
const char* const socket_names[8] = {"---",         "DIP-8",        "DIP-14",
                                     "DIP-20 (T2313)", "DIP-20 (T26)", "DIP-28",
                                     "DIP-40 (M32)", "DIP-40 (M8515)"};
FILE* open_cfgfile(const char*) { QORP_UNBUILT(); }
int fill_dev_list() { QORP_UNBUILT(); }
void free_dev_list() { QORP_UNBUILT(); }
int find_device(const char*) { QORP_UNBUILT(); }
void print_chip_list() { QORP_UNBUILT(); }
void print_device_info() { QORP_UNBUILT(); }
