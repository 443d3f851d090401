// Runs the built qorp on a pseudo-terminal, and turns what a program wrote to a terminal into the
// lines that stand on the screen afterwards.
#pragma once

#include <string>
#include <vector>

#include "support/e2e.h"

// qorp with standard input, output and error on one pseudo-terminal `columns` wide; everything
// it wrote is in result.out (with the terminal's CR LF line ends), result.err stays empty. The
// texts that send a signal are looked for in all that was written.
RunResult run_qorp_on_terminal(const RunSpec& job, int columns = 80);

// The screen after `written`: carriage returns, backspaces and line feeds move the cursor,
// CSI escape sequences are skipped, trailing blanks of a line are dropped. A UTF-8 character
// takes one column.
std::vector<std::string> screen_lines(const std::string& written);
