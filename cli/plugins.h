// Loading the plug-in modules at start-up.
#pragma once

#include <string>
#include <vector>

#include "host.h"

namespace norv_cli {

// Loads every "*.so" file in each folder, in name order, folder by folder.
// A folder that does not exist is skipped; a module whose file name was
// already loaded from an earlier folder is skipped (the build's copy wins
// over the installed one). A module that fails to load is reported on
// standard error (the runtime's reason, when it gives one) and skipped.
// Returns how many modules were loaded.
int load_plugins(Host& host, const std::vector<std::string>& folders);

}  // namespace norv_cli
