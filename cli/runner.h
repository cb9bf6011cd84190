// Running the lines of -e options and of a script file or standard input.
#pragma once

#include <string>
#include <vector>

#include "host.h"
#include "outcome.h"

namespace norv_cli {

// Runs one top-level line and settles the queue. Returns true to go on;
// false to stop, with *code the exit status (a failure has been reported)
// and *quit (when given) set for quit.
bool run_top_line(Host& host, const std::string& text, const Where& where, int* code, bool* quit = nullptr);

// Runs every -e line, then the script ("": none; "-": standard input),
// stopping at the first line that fails or quits. At the end of the lines
// (not after quit, nor a failure) the transfers still running are waited for,
// with one notice on standard error. Returns the exit status; a script that
// cannot be opened gives 2.
int run_script(Host& host, const std::vector<std::string>& lines, const std::string& script);

}  // namespace norv_cli
