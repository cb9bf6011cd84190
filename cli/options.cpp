/*
 * Turns the argument vector into an Options record and holds the two help texts. parse_options
 * walks the arguments once; when it meets a transfer verb it hands the rest to parse_transfer,
 * which has its own option set and checks the operands after the last argument. Both loops share
 * take_value and match_flag, and take_value moves the caller's index on when a value sits in the
 * next argument. Helpers report failure by returning false with a reason in *error, which main
 * prints as a usage error. Values are stored as given, apart from numbers and the user and
 * password pair; whether folders and scripts exist is left to main.
 */
#include "options.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "script_reader.h"

namespace norv_cli {

// Adjacent literals join into one string with static lifetime, so the caller frees nothing. main
// prints it with fputs, so a percent sign needs no doubling here.
const char* usage_text() {
    return "usage: norv get URL... [options]     download each URL into a file (norv get --help)\n"
           "       norv put FILE... URL [options] upload each FILE into the FTP folder URL\n"
           "       norv [options] [SCRIPT | -]    run a script, or a prompt on a terminal\n"
           "\n"
           "A script is a file of lines that make trell.xfer objects and send them\n"
           "messages; \"-\" reads it from standard input. With neither a script nor -e\n"
           "lines, norv reads standard input, or opens a prompt with one trell.xfer\n"
           "object named xfer when standard input is a terminal.\n"
           "\n"
           "options:\n"
           "  -e LINE            run LINE (repeatable, before SCRIPT)\n"
           "  --fail             exit 4 when a transfer failed (after the script has run to its end)\n"
           "  -q, --quiet        show no progress (neither the bar nor the percent lines)\n"
           "  -v, --verbose      show what goes over the wire (headers, FTP commands) on standard error\n"
           "  --timeout SECONDS  the longest a wait without SECONDS waits (default: as long as it takes)\n"
           "  --default-path DIR the folder objects save into when nothing else names one\n"
           "                     (default: the current folder)\n"
           "  --path DIR         also look for files to upload in DIR (the script's folder and the\n"
           "                     current folder are always looked in)\n"
           "  --dialog PATH      answer every \"save as\" question with PATH (\"\" cancels); without it\n"
           "                     norv asks on a terminal and cancels otherwise\n"
           "  --plugins DIR      load plug-ins from DIR (repeatable; default: the installed ones)\n"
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
           "trell.xfer (at the prompt the object xfer; lines go to it as typed; help xfer says more):\n"
           "  messages:   download [URL [FILE|matrix]], upload FILE [FOLDER-URL], abort, outputmatrix,\n"
           "              header NAME VALUE... (a field for the following HTTP downloads), clearheaders\n"
           "  attributes: report, url_ul (urlul), url_dl (urldl), username, password, defaultdir,\n"
           "              convert, percent, dir_list (dirlist), passive,\n"
           "              listcommand (how a folder is listed: list, the default; mlsd; auto),\n"
           "              errorbody (1: an HTTP status >= 400 is saved as data, with success),\n"
           "              useragent (default trell.xfer/VERSION; \"\" sends none),\n"
           "              timeout (seconds for connecting and for a stall; 0: the defaults),\n"
           "              retries (how often a broken download resumes; default 0),\n"
           "              transferred, expected (read-only: the bytes moved so far and the size\n"
           "              they will reach, 0 while unknown, of the running or the last transfer)\n"
           "  reports:    download|upload 1|0 TARGET, httpstatus N, dl_status N, ul_status N, percent F\n"
           "\n"
           "The manual: man norv.\n";
}

// main prints this text instead of usage_text once transfer.verb is set, which is why
// parse_options stores the verb before it parses the options that follow.
const char* transfer_usage_text() {
    return "usage: norv get URL... [options]\n"
           "       norv put FILE... URL [options]\n"
           "\n"
           "get downloads each URL (http, https, ftp, file) into a file named after it in the\n"
           "current folder, one after the other; put uploads each FILE into the FTP folder URL.\n"
           "On a terminal a bar shows each transfer; at the end one line per file gives its size,\n"
           "time and mean rate, and a total for several.\n"
           "\n"
           "options:\n"
           "  -o FILE            save the one URL as FILE\n"
           "  -d FOLDER          save into FOLDER\n"
           "  -u USER[:PASSWORD] log in as USER (asks for the password on a terminal when missing)\n"
           "  --retries N        resume a broken download up to N times\n"
           "  --timeout SECONDS  give up connecting, or on a stalled transfer, after SECONDS\n"
           "  -H 'Name: value'   send this header field (repeatable; HTTP)\n"
           "  --matrix           print the text on standard output instead of saving it (get)\n"
           "  -q                 no bar and no summary; errors only\n"
           "  -v                 show the request and response headers, FTP commands and replies\n"
           "                     (PASS ****), the TLS version and certificate, on standard error\n"
           "\n"
           "exit status: 0 when every file arrived; otherwise the code curl gives for the first\n"
           "failure (6 host not found, 7 cannot connect, 22 HTTP error, 28 timed out, ...; man norv),\n"
           "with the reason on standard error; 2 bad usage; 130/143 interrupted.\n";
}

namespace {

// An option that takes a value: "--name VALUE" or "--name=VALUE".
bool take_value(int argc, char** argv, int* i, const char* name, std::string* value, bool* matched,
                std::string* error) {
    const char* arg = argv[*i];
    size_t n = std::strlen(name);
    // True here means no error, not a match: callers must look at *matched as well. The prefix
    // test alone does not decide, the character after the name does: for --path, the argument
    // --path=lib goes on to the '=' branch, while --pathx is left unmatched.
    if (std::strncmp(arg, name, n) != 0)
        return true;
    // The value may be empty, so --dialog= gives "". Short names take this form too: -o=x gives x.
    if (arg[n] == '=') {
        *matched = true;
        *value = arg + n + 1;
        return true;
    }
    // A value glued to a short name, as in -ox, is no match and ends up as an unknown option.
    if (arg[n] != '\0')
        return true;
    *matched = true;
    // The next argument is taken whatever it looks like: in "-o -q" the value is "-q", not the
    // quiet flag. Stepping *i onto the value keeps the caller's loop from reading it again as an
    // argument of its own.
    if (*i + 1 >= argc) {
        *error = std::string(name) + " needs a value";
        return false;
    }
    *value = argv[++*i];
    return true;
}

// One spelling and the bool it sets; long and short spellings of an option point at the same bool.
struct Flag {
    const char* name;
    bool* flag;
};

// Sets the flag arg names; false when it names none of them.
bool match_flag(const char* arg, std::initializer_list<Flag> flags) {
    // The whole argument has to match, so --quiet=1 is not a flag. Flags are only ever switched
    // on, which makes repeats harmless.
    for (const Flag& f : flags) {
        if (std::strcmp(arg, f.name) == 0) {
            *f.flag = true;
            return true;
        }
    }
    return false;
}

// A number of seconds: not negative, finite.
bool seconds_value(const std::string& value, double* secs) {
    // Zero passes. *secs is written only on success, so a refused value leaves the caller's
    // default of -1, which stands for no limit or the object's default and cannot be typed, since
    // negative numbers are refused.
    TypedArg t = type_word(Word{value, false});
    double v = t.kind == ArgKind::Long ? (double)t.l : t.f;
    if (t.kind == ArgKind::Symbol || !std::isfinite(v) || v < 0)
        return false;
    *secs = v;
    return true;
}

// The value of a transfer's valued option: false (with the reason) when it
// is not one the option takes.
bool set_transfer_value(TransferCommand& t, const std::string& name, const std::string& value,
                        std::string* error) {
    // name is the spelling from parse_transfer's table, not the raw argument. The last branch
    // takes whatever is left, today -H and --header, so a new valued option needs its own branch
    // above it.
    if (name == "-o" || name == "--output") {
        t.output = value;
        // An empty output stands for no -o at all in check_transfer, so an empty name has to be
        // refused here.
        if (value.empty()) {
            *error = "-o needs a file name";
            return false;
        }
    } else if (name == "-d" || name == "--folder") {
        t.folder = value;
    } else if (name == "-u" || name == "--user") {
        // Only the first colon splits: "u:a:b" gives user "u" and password "a:b". "u:" gives an
        // empty password that counts as given, while "u" leaves password_given false. A later -u
        // replaces all four fields.
        size_t colon = value.find(':');
        t.user_given = true;
        t.user = value.substr(0, colon);
        t.password_given = colon != std::string::npos;
        t.password = t.password_given ? value.substr(colon + 1) : "";
    } else if (name == "--retries") {
        // Only a value typed as a Long passes, and not a negative one, because a negative retries
        // means the object's default.
        TypedArg a = type_word(Word{value, false});
        if (a.kind != ArgKind::Long || a.l < 0) {
            *error = "--retries needs a count, not \"" + value + "\"";
            return false;
        }
        t.retries = a.l;
    } else if (name == "--timeout") {
        if (!seconds_value(value, &t.timeout)) {
            *error = "--timeout needs a number of seconds, not \"" + value + "\"";
            return false;
        }
    } else {
        // The name before the colon may not be empty, so ":x" is refused, but "Name:" with nothing
        // after it passes. The field is kept whole, and repeats add up in the order given.
        size_t colon = value.find(':');
        if (colon == std::string::npos || colon == 0) {
            *error = "-H needs 'Name: value', not \"" + value + "\"";
            return false;
        }
        t.headers.push_back(value);
    }
    return true;
}

// Whether the transfer's operands and options go together.
bool check_transfer(const TransferCommand& t, std::string* error) {
    // Runs after the last argument, so the order of options and operands does not matter. The verb
    // is "get" or "put" by now, so not get means put.
    bool get = t.verb == "get";
    if (get && t.operands.empty()) {
        *error = "norv get needs a URL";
        return false;
    }
    // The last operand is the URL, so "put a.txt" alone, with one operand, is refused.
    if (!get && t.operands.size() < 2) {
        *error = "norv put needs a FILE and the folder URL to put it in";
        return false;
    }
    if (!get && (!t.output.empty() || !t.folder.empty() || t.matrix)) {
        *error = "norv put takes no -o, -d or --matrix";
        return false;
    }
    if (!t.output.empty() && t.operands.size() > 1) {
        *error = "-o names the file of one URL: use -d FOLDER for several";
        return false;
    }
    if (!t.output.empty() && t.matrix) {
        *error = "-o and --matrix do not go together";
        return false;
    }
    return true;
}

// The words after "get" or "put".
bool parse_transfer(int argc, char** argv, int i, Options* opts, std::string* error) {
    // A reference into *opts: what is parsed before an error stays there, and main does not use it
    // then.
    TransferCommand& t = opts->transfer;
    bool options_done = false;
    for (; i < argc; i++) {
        const char* arg = argv[i];
        // A lone "-" and an empty argument count as operands, and operands may stand between
        // options, as in "get URL -q URL".
        if (options_done || arg[0] != '-' || std::strcmp(arg, "-") == 0) {
            t.operands.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            options_done = true;
            continue;
        }
        // -q goes to the host's own quiet field, but -v to the transfer's verbose, which main
        // joins with the host's. Host flags missing from this table, such as --fail, are unknown
        // after the verb.
        if (match_flag(arg, {{"--help", &opts->help}, {"-h", &opts->help}, {"--matrix", &t.matrix},
                             {"-q", &opts->quiet}, {"--quiet", &opts->quiet}, {"-v", &t.verbose},
                             {"--verbose", &t.verbose}}))
            continue;
        bool matched = false;
        std::string value;
        // Both spellings are listed because take_value matches one exact name at a time.
        const char* valued[] = {"-o", "--output", "-d", "--folder", "-u", "--user", "--retries", "--timeout",
                                "-H", "--header"};
        const char* name = nullptr;
        for (const char* v : valued) {
            if (!take_value(argc, argv, &i, v, &value, &matched, error))
                return false;
            // The loop has to stop at the first match, because i may already stand on the value:
            // with "-o -d", going on would read the file name "-d" as the folder option.
            if (matched) {
                name = v;
                break;
            }
        }
        if (!name) {
            *error = std::string("unknown option ") + arg + " for norv " + t.verb;
            return false;
        }
        if (!set_transfer_value(t, name, value, error))
            return false;
    }
    // Help needs no operands, so "norv get --help" passes without a URL; a bad option beside it
    // still fails.
    return opts->help || check_transfer(t, error);
}

// The host's valued options (-e and the table below): false (with the
// reason) for a missing or bad value; *matched tells whether arg was one.
bool take_host_value(int argc, char** argv, int* i, Options* opts, bool* matched, std::string* error) {
    std::string value;
    if (!take_value(argc, argv, i, "-e", &value, matched, error))
        return false;
    // Lines run in the order given, and having one also stops a later "get" or "put" from being
    // read as a verb.
    if (*matched) {
        opts->lines.push_back(value);
        return true;
    }
    // Each row sets at most one target: single is overwritten by a repeat, many grows. --timeout
    // has neither, as its text becomes a number below.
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
        if (!take_value(argc, argv, i, v.name, &value, matched, error))
            return false;
        if (!*matched)
            continue;
        if (v.single)
            *v.single = value;
        else if (v.many)
            v.many->push_back(value);
        // An empty answer is valid and cancels the dialog, so emptiness cannot show that the
        // option was absent; main passes null to the runtime unless this flag is set.
        if (v.single == &opts->dialog)
            opts->dialog_given = true;
        // seconds_value both checks the text and stores the number.
        if (std::strcmp(v.name, "--timeout") == 0 && !seconds_value(value, &opts->timeout)) {
            *error = "--timeout needs a number of seconds, not \"" + value + "\"";
            return false;
        }
        // An empty default_path means the option was not given, so an empty value would silently
        // select the current folder.
        if (v.single == &opts->default_path && value.empty()) {
            *error = "--default-path needs a folder";
            return false;
        }
        // Leaves before the next row is tried, since *i may now stand on the value.
        return true;
    }
    // No row fitted: *matched is still false, and parse_options reports the unknown option.
    return true;
}

// The script's name: false (with the reason) for a second one or an empty
// one.
bool take_script(const char* arg, Options* opts, std::string* error) {
    // An empty script field means none so far, which is also why an empty name is refused below.
    if (!opts->script.empty()) {
        *error = std::string("more than one script: ") + opts->script + " and " + arg;
        return false;
    }
    if (arg[0] == '\0') {
        *error = "empty script name";
        return false;
    }
    opts->script = arg;
    return true;
}

}  // namespace

bool parse_options(int argc, char** argv, Options* opts, std::string* error) {
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // "-" is positional because it names standard input as the script; after "--" everything
        // is, even words that start with a dash.
        bool positional = options_done || arg[0] != '-' || std::strcmp(arg, "-") == 0;
        if (!positional) {
            if (std::strcmp(arg, "--") == 0) {
                options_done = true;
                continue;
            }
            if (match_flag(arg, {{"--help", &opts->help}, {"-h", &opts->help}, {"--version", &opts->version},
                                 {"--fail", &opts->fail}, {"-q", &opts->quiet}, {"--quiet", &opts->quiet},
                                 {"-v", &opts->verbose}, {"--verbose", &opts->verbose}}))
                continue;
            bool matched = false;
            // i goes in by pointer so that a value in the next argument is skipped by this loop.
            if (!take_host_value(argc, argv, &i, opts, &matched, error))
                return false;
            if (matched)
                continue;
            *error = std::string("unknown option ") + arg;
            return false;
        }
        // A script named get or put runs as ./get.
        bool verb = std::strcmp(arg, "get") == 0 || std::strcmp(arg, "put") == 0;
        // A verb counts only as the first positional, before "--" and without -e lines: "norv --
        // get" runs a script named get. Options before the verb stay in force as host options, so
        // "--timeout 5 get URL" sets the host's wait limit, not the transfer's timeout.
        if (verb && !options_done && opts->script.empty() && opts->lines.empty()) {
            opts->transfer.verb = arg;
            // The rest of the line belongs to the transfer, so this loop never resumes.
            return parse_transfer(argc, argv, i + 1, opts, error);
        }
        if (!take_script(arg, opts, error))
            return false;
    }
    // Having neither script nor lines is no error here: main then picks the prompt or standard
    // input.
    return true;
}

}  // namespace norv_cli
