#include "cli/entry.h"

#include "unbuilt.h"

std::string prog_dir;
const char version_text[] = "";
const char license_text[] = "";
int qorp_main(int, char**) { QORP_UNBUILT(); }
void signal_handler(int) { QORP_UNBUILT(); }
