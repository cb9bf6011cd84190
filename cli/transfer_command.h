// `norv get URL...` and `norv put FILE... URL`: one trell.xfer object does
// the transfers one after the other, a bar shows each on a terminal, and a
// summary line per file (and a total) ends them.
#pragma once

#include "host.h"
#include "options.h"

namespace norv_cli {

// Returns the exit status: 0 when every transfer succeeded, otherwise the
// curl-style code of the first failure (exit_codes.h); 2 for bad usage
// found late (a folder that does not exist, no terminal to ask for a
// password).
int run_transfer_command(Host& host, const TransferCommand& command, bool quiet);

}  // namespace norv_cli
