// Command-line options of norv.
#pragma once

#include <string>
#include <vector>

namespace norv_cli {

struct Options {
    std::vector<std::string> lines;         // -e LINE, in order
    std::vector<std::string> plugin_dirs;   // --plugins DIR; empty: the defaults
    std::string default_path;               // --default-path DIR; empty: the current folder
    std::vector<std::string> search_paths;  // --path DIR
    bool dialog_given = false;              // --dialog PATH ("" cancels)
    std::string dialog;
    double timeout = -1;                    // --timeout SECONDS, the default for wait; < 0: no limit
    bool fail = false;                      // --fail: exit 4 when a transfer failed
    bool quiet = false;                     // -q: neither progress bar nor percent lines
    std::string script;                     // SCRIPT or "-"; empty: none
    bool help = false;
    bool version = false;
};

// Parses argv (argv[0] is skipped). Options take their value as the next
// argument or after "=" (--timeout=5); "--" ends the options. Returns false
// with *error set for an unknown option, a missing or bad value, or more
// than one SCRIPT.
bool parse_options(int argc, char** argv, Options* opts, std::string* error);

// The text of --help.
const char* usage_text();

}  // namespace norv_cli
