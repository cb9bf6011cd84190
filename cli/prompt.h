// The prompt: norv on a terminal with no script.
#pragma once

#include "host.h"

namespace norv_cli {

// Creates the object "xfer" of class trell.xfer and runs lines typed on
// standard input until end of input (Ctrl-D) or quit. Standard input is
// read from the run loop, so transfers go on while the user types. A line
// whose first word is neither a command nor an object name goes to xfer. A
// failing line is reported and the prompt goes on. Returns the exit status:
// 1 when xfer cannot be created, else 0.
int run_prompt(Host& host);

}  // namespace norv_cli
