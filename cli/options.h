// Command-line options of norv.
#pragma once

#include <string>
#include <vector>

namespace norv_cli {

// `norv get URL... [options]` and `norv put FILE... URL [options]`.
struct TransferCommand {
    std::string verb;                   // "get" or "put"; empty: none (a script)
    std::vector<std::string> operands;  // get: the URLs; put: the FILEs, then the URL
    std::string output;                 // -o FILE (get, one URL)
    std::string folder;                 // -d FOLDER (get)
    bool user_given = false;            // -u USER[:PASSWORD]
    std::string user;
    bool password_given = false;
    std::string password;
    long retries = -1;                  // --retries N; < 0: the object's default
    double timeout = -1;                // --timeout SECONDS; < 0: the object's default
    std::vector<std::string> headers;   // -H 'Name: value'
    bool matrix = false;                // --matrix: print the text instead of saving it
    bool verbose = false;               // -v
};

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
    bool verbose = false;                   // -v, --verbose: what goes over the wire, on standard error
    std::string script;                     // SCRIPT or "-"; empty: none
    TransferCommand transfer;               // norv get / norv put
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
// The text of norv get --help and norv put --help.
const char* transfer_usage_text();

}  // namespace norv_cli
