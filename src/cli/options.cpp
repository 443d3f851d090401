#include "cli/options.h"

#include "unbuilt.h"

const OptionSpec option_table[OPTION_ENTRIES] = {};
const char help_head[] = "";
const char help_tail[] = "";
int parse_options(int, char**, const OptionSpec*, int, OptionReport) { QORP_UNBUILT(); }
void option_report(const char*, ...) { QORP_UNBUILT(); }
void print_help(const char*, const char*, const OptionSpec*, int) { QORP_UNBUILT(); }
