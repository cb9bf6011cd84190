// norv: the command-line host. Loads the plug-in modules, then runs -e
// lines and a script, or a prompt on a terminal.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "cf.h"
#include "cf.h"
#include "host.h"
#include "norv.h"
#include "options.h"
#include "plugins.h"
#include "prompt.h"
#include "runner.h"
#include "signals.h"
#include "transfer_command.h"

namespace fs = std::filesystem;
using namespace norv_cli;

namespace {

int usage_error(const std::string& why) {
    std::fprintf(stderr, "norv: %s\nTry 'norv --help'.\n", why.c_str());
    return 2;
}

// An absolute, normal form of a folder given on the command line; false
// when it is not a folder.
bool folder_path(const std::string& given, std::string* out) {
    std::error_code ec;
    if (!fs::is_directory(given, ec))
        return false;
    fs::path p = fs::absolute(given, ec);
    if (ec)
        return false;
    *out = p.lexically_normal().string();
    if (out->size() > 1 && out->back() == '/')
        out->pop_back();
    return true;
}

// The folder that holds this program, or "" when it cannot be found.
std::string program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "";
    return exe.parent_path().string();
}

// Where plug-ins are looked for without --plugins: PREFIX/lib/norv/plugins
// beside PREFIX/bin/norv, found from the program's own place so that an
// install can be moved. A build tree has the same layout.
std::vector<std::string> default_plugin_folders() {
    std::string here = program_folder();
    std::vector<std::string> folders;
    if (!here.empty())
        folders.push_back((fs::path(here) / ".." / "lib" / "norv" / "plugins").lexically_normal().string());
    return folders;
}

// One line of the wire trace, from an engine thread: one write, so that
// lines of two transfers never mix.
void trace_line(void*, char kind, const char* line) {
    std::string text = std::string(1, kind) + " " + line + "\n";
    ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    (void)n;
}

// The folders the options name, made absolute: the default path (the
// current folder without one) and the search paths; the plug-in folders
// must exist. An empty text, or the usage error to give.
std::string resolve_folders(const Options& opts, const std::string& cwd, std::string* default_path,
                            std::vector<std::string>* search) {
    *default_path = cwd;
    if (!opts.default_path.empty() && !folder_path(opts.default_path, default_path))
        return "--default-path " + opts.default_path + " is not a folder";
    for (const std::string& dir : opts.search_paths) {
        std::string abs;
        if (!folder_path(dir, &abs))
            return "--path " + dir + " is not a folder";
        search->push_back(abs);
    }
    for (const std::string& dir : opts.plugin_dirs) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec))
            return "--plugins " + dir + " is not a folder";
    }
    return "";
}

// Sets the host and the runtime up: signals, folders, the dialog's answer,
// the plug-ins, the wire trace and the progress display, then the patch.
void start_host(Host& host, const Options& opts, const std::string& default_path,
                const std::vector<std::string>& search, const std::string& patch_file) {
    host.install_handlers();
    // SIGINT and SIGTERM reach the host from the run loop: objects are then
    // destroyed as at the end of a script, so no partial file stays behind.
    watch_signals([](int signo, void* ctx) { static_cast<Host*>(ctx)->on_signal(signo); }, &host);
    norv_set_default_path(default_path.c_str());
    // The runtime searches the patch's folder and the current folder first.
    for (const std::string& dir : search)
        norv_add_search_path(dir.c_str());
    norv_set_dialog_answer(opts.dialog_given ? opts.dialog.c_str() : nullptr);

    std::vector<std::string> plugin_dirs = opts.plugin_dirs;
    if (plugin_dirs.empty())
        plugin_dirs = default_plugin_folders();
    load_plugins(host, plugin_dirs);

    bool verbose = opts.verbose || opts.transfer.verbose;
    if (verbose)
        CFNetworkSetTrace(trace_line, nullptr);
    host.set_progress_display(opts.quiet, verbose);
    // The wire trace goes to standard error as it happens, beside the lines
    // of output: those are not held back then.
    host.hold_output(!verbose);
    host.open_patch(patch_file);
}

// Runs the transfer command, the prompt or the script; with --fail a
// script whose transfers failed exits 4.
int run(Host& host, const Options& opts, bool prompt, const std::string& script) {
    int code = 0;
    if (!opts.transfer.verb.empty())
        code = run_transfer_command(host, opts.transfer, opts.quiet);
    else
        code = prompt ? run_prompt(host) : run_script(host, opts.lines, script);
    if (code == 0 && opts.fail && host.failed_transfers() > 0) {
        int n = host.failed_transfers();
        std::fflush(stdout);
        std::fprintf(stderr, "norv: %d transfer%s ended with a failure report (--fail)\n", n, n == 1 ? "" : "s");
        code = 4;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    std::string error;
    if (!parse_options(argc, argv, &opts, &error))
        return usage_error(error);
    if (opts.help) {
        std::fputs(opts.transfer.verb.empty() ? usage_text() : transfer_usage_text(), stdout);
        return 0;
    }
    if (opts.version) {
        std::printf("norv %s\n", NORV_VERSION);
        return 0;
    }

    std::string cwd;
    if (!folder_path(".", &cwd))
        return usage_error("the current folder cannot be read");
    std::string default_path;
    std::vector<std::string> search;
    std::string bad = resolve_folders(opts, cwd, &default_path, &search);
    if (!bad.empty())
        return usage_error(bad);

    bool transfer = !opts.transfer.verb.empty();
    bool prompt = !transfer && opts.script.empty() && opts.lines.empty() && isatty(STDIN_FILENO);
    std::string script = opts.script;
    if (!transfer && script.empty() && opts.lines.empty() && !prompt)
        script = "-";

    // The script is the patch; -e lines alone, "-" and the prompt belong to
    // a patch in the current folder.
    std::string patch_file = cwd;
    if (!script.empty() && script != "-") {
        std::error_code ec;
        if (!fs::is_regular_file(script, ec))
            return usage_error("cannot open script " + script);
        patch_file = fs::absolute(script, ec).lexically_normal().string();
    }

    Host host(opts.timeout);
    start_host(host, opts, default_path, search, patch_file);
    int code = run(host, opts, prompt, script);
    host.shutdown();
    // No transfer engine is inside libcurl once the exit handlers run.
    CFNetworkShutdown();
    unwatch_signals();
    return code;
}
