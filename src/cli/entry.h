// Program entry, action dispatch and the end of a run by signal.
#pragma once

#include <string>

// Directory of the running executable, ending in "/"; empty when it cannot be found.
extern std::string prog_dir;
extern const char version_text[];
extern const char license_text[];

int qorp_main(int argc, char** argv);
// Prints the signal line, closes the connection and ends the process with status 50.
[[noreturn]] void signal_handler(int signal_number);
