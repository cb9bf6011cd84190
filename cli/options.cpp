#include "options.h"

#include <cmath>
#include <cstring>

#include "script_reader.h"

namespace norv_cli {

const char* usage_text() {
    return "usage: norv [options] [SCRIPT | -]\n"
           "\n"
           "Runs a script of lines (SCRIPT, or standard input for \"-\"), or, on a\n"
           "terminal with no script, a prompt with one trell.xfer object named xfer.\n"
           "\n"
           "options:\n"
           "  -e LINE            run LINE (repeatable, before SCRIPT)\n"
           "  --plugins DIR      plug-in folder (repeatable; default: ../lib/norv/plugins beside norv,\n"
           "                     in a build tree as in an install)\n"
           "  --default-path DIR folder that path_getdefault() names (default: the current folder)\n"
           "  --path DIR         add DIR to the file search path (the patch's folder and the\n"
           "                     current folder are always on it)\n"
           "  --dialog PATH      answer every save dialog with PATH (\"\" cancels); without it a\n"
           "                     dialog asks on a terminal and cancels otherwise\n"
           "  --timeout SECONDS  the longest a wait without SECONDS waits (default: as long as it takes)\n"
           "  --fail             exit 4 when a transfer failed (after the script has run to its end)\n"
           "  -q, --quiet        show no progress (neither the bar nor the percent lines)\n"
           "  --help, --version\n"
           "\n"
           "script lines (words separated by blanks; \"...\" holds blanks, with \\\" and \\\\;\n"
           "a line starting with # is a comment):\n"
           "  new NAME CLASS [ARGS...]      create an object, e.g. new x trell.xfer @percent 1\n"
           "  NAME SELECTOR [ARGS...]       send a message (NAME ATTR VALUES sets, NAME getATTR reports)\n"
           "  wait NAME SELECTOR [SECONDS]  run until NAME has sent SELECTOR since the last wait on NAME\n"
           "  wait all [SECONDS]            run until no transfer runs\n"
           "  sleep SECONDS                 run the run loop that long\n"
           "  print NAME                    print NAME's output matrix\n"
           "  assist NAME inlet|outlet N    print the hover text of that inlet or outlet\n"
           "  free NAME                     destroy the object\n"
           "  quit                          stop at once (every object left is destroyed); at the end of\n"
           "                                a script without quit, running transfers are waited for\n"
           "  on NAME SELECTOR LINE...      whenever NAME sends SELECTOR, run LINE right after its\n"
           "                                output line, from inside that outlet call (wait and sleep\n"
           "                                are refused there; free and quit take effect after the call);\n"
           "                                several add up; \"on NAME SELECTOR\" alone removes them\n"
           "  echo TEXT...                  print TEXT on standard output\n"
           "  help [NAME]                   list the commands, or NAME's messages and attributes\n"
           "\n"
           "output lines: NAME dumpout: ..., NAME outlet N: ..., NAME error: ..., NAME post: ...,\n"
           "NAME assist: ..., NAME matrix: TYPE PLANES DIM0 DIM1 (then one line per row)\n"
           "\n"
           "exit status: 0 done, 1 a line could not be run, 2 bad usage, 3 a wait timed out,\n"
           "4 a transfer failed (with --fail), 130/143 ended by SIGINT/SIGTERM\n"
           "\n"
           "trell.xfer (at the prompt the object xfer; lines go to it as typed):\n"
           "  messages:   download [URL [FILE|matrix]], upload FILE [FOLDER-URL], abort, outputmatrix,\n"
           "              header NAME VALUE... (a field for the following HTTP downloads), clearheaders\n"
           "  attributes: report, url_ul (urlul), url_dl (urldl), username, password, defaultdir,\n"
           "              convert, percent, dir_list (dirlist), passive,\n"
           "              errorbody (1: an HTTP status >= 400 is saved as data, with success),\n"
           "              useragent (default trell.xfer/VERSION; \"\" sends none),\n"
           "              timeout (seconds for connecting and for a stall; 0: the defaults),\n"
           "              retries (how often a broken download resumes; default 0),\n"
           "              transferred, expected (read-only: the bytes moved so far and the size\n"
           "              they will reach, 0 while unknown, of the running or the last transfer)\n"
           "  reports:    download|upload 1|0 TARGET, httpstatus N, dl_status N, ul_status N, percent F\n";
}

namespace {

// An option that takes a value: "--name VALUE" or "--name=VALUE".
bool take_value(int argc, char** argv, int* i, const char* name, std::string* value, bool* matched,
                std::string* error) {
    const char* arg = argv[*i];
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0)
        return true;
    if (arg[n] == '=') {
        *matched = true;
        *value = arg + n + 1;
        return true;
    }
    if (arg[n] != '\0')
        return true;
    *matched = true;
    if (*i + 1 >= argc) {
        *error = std::string(name) + " needs a value";
        return false;
    }
    *value = argv[++*i];
    return true;
}

}  // namespace

bool parse_options(int argc, char** argv, Options* opts, std::string* error) {
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        bool positional = options_done || arg[0] != '-' || std::strcmp(arg, "-") == 0;
        if (!positional) {
            if (std::strcmp(arg, "--") == 0) {
                options_done = true;
                continue;
            }
            if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
                opts->help = true;
                continue;
            }
            if (std::strcmp(arg, "--version") == 0) {
                opts->version = true;
                continue;
            }
            if (std::strcmp(arg, "--fail") == 0) {
                opts->fail = true;
                continue;
            }
            if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "--quiet") == 0) {
                opts->quiet = true;
                continue;
            }
            std::string value;
            bool matched = false;
            if (!take_value(argc, argv, &i, "-e", &value, &matched, error))
                return false;
            if (matched) {
                opts->lines.push_back(value);
                continue;
            }
            struct {
                const char* name;
                std::string* single;
                std::vector<std::string>* many;
            } valued[] = {
                {"--plugins", nullptr, &opts->plugin_dirs},
                {"--default-path", &opts->default_path, nullptr},
                {"--path", nullptr, &opts->search_paths},
                {"--dialog", &opts->dialog, nullptr},
                {"--timeout", nullptr, nullptr},
            };
            for (auto& v : valued) {
                if (!take_value(argc, argv, &i, v.name, &value, &matched, error))
                    return false;
                if (!matched)
                    continue;
                if (v.single)
                    *v.single = value;
                else if (v.many)
                    v.many->push_back(value);
                if (v.single == &opts->dialog)
                    opts->dialog_given = true;
                if (std::strcmp(v.name, "--timeout") == 0) {
                    TypedArg t = type_word(Word{value, false});
                    double secs = t.kind == ArgKind::Long ? (double)t.l : t.f;
                    if (t.kind == ArgKind::Symbol || !std::isfinite(secs) || secs < 0) {
                        *error = "--timeout needs a number of seconds, not \"" + value + "\"";
                        return false;
                    }
                    opts->timeout = secs;
                }
                if (v.single == &opts->default_path && value.empty()) {
                    *error = "--default-path needs a folder";
                    return false;
                }
                break;
            }
            if (matched)
                continue;
            *error = std::string("unknown option ") + arg;
            return false;
        }
        if (!opts->script.empty()) {
            *error = std::string("more than one script: ") + opts->script + " and " + arg;
            return false;
        }
        if (arg[0] == '\0') {
            *error = "empty script name";
            return false;
        }
        opts->script = arg;
    }
    return true;
}

}  // namespace norv_cli
