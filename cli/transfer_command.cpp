#include "transfer_command.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "commands.h"
#include "exit_codes.h"
#include "signals.h"
#include "status_line.h"

namespace fs = std::filesystem;

namespace norv_cli {
namespace {

constexpr char kObject[] = "norv";

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The object's events for one transfer at a time: its console lines go to
// standard error as they come (they say why a transfer failed), its report
// ends the transfer.
class Collector : public EventSink {
public:
    Collector(Host& host, const char* verb) : host_(host), verb_(verb) {}

    void start() {
        ended_ = false;
        ok_ = false;
        failed_ = FailedTransfer{};
    }
    bool ended() const { return ended_; }
    bool ok() const { return ok_; }
    const std::string& target() const { return target_; }
    FailedTransfer& failed() { return failed_; }

    void console(const std::string&, bool is_error, const std::string& text) override {
        (is_error ? failed_.errors : failed_.notices).push_back(text);
        host_.say(text);
    }
    void message(const std::string&, bool dumpout, const std::string& selector, long argc,
                 const norv_atom* argv) override {
        if (!dumpout || selector != verb_ || argc < 1 || argv[0].a_type != NORV_ATOM_LONG)
            return;
        ended_ = true;
        ok_ = argv[0].a_w.w_long == 1;
        target_ = argc >= 2 && argv[1].a_type == NORV_ATOM_SYM ? argv[1].a_w.w_sym->s_name : "";
    }

private:
    Host& host_;
    std::string verb_;
    bool ended_ = false;
    bool ok_ = false;
    std::string target_;
    FailedTransfer failed_;
};

norv_atom symbol_atom(const std::string& text) {
    norv_atom a;
    std::memset(&a, 0, sizeof a);
    trell_atom_setsym(&a, gensym(text.c_str()));
    return a;
}

norv_atom long_atom(long v) {
    norv_atom a;
    std::memset(&a, 0, sizeof a);
    trell_atom_setlong(&a, v);
    return a;
}

void send(void* obj, const char* selector, std::vector<norv_atom> args) {
    norv_object_send(obj, gensym(selector), (long)args.size(), args.data());
}

// The password for user, asked on the terminal without echo. False when
// there is no terminal to ask on.
bool ask_password(const std::string& user, std::string* password) {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Echo goes off before the question, without discarding what was typed
    // ahead: an answer typed at once must not be lost.
    termios old {};
    bool echo_off = tcgetattr(fd, &old) == 0;
    if (echo_off) {
        termios quiet = old;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSANOW, &quiet);
    }
    std::string question = "password for " + user + ": ";
    ssize_t w = write(fd, question.data(), question.size());
    (void)w;
    password->clear();
    char c;
    bool got_line = false;
    // A password is a line; a very long one is cut rather than grown without end.
    while (password->size() < 4096) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR && !caught_signal())
            continue;
        if (n <= 0)
            break;
        if (c == '\n' || c == '\r') {
            got_line = true;
            break;
        }
        password->push_back(c);
    }
    if (echo_off)
        tcsetattr(fd, TCSANOW, &old);
    close(fd);
    return got_line || !password->empty();
}

int usage_failure(Host& host, const std::string& why) {
    host.notice(why);
    return 2;
}

// A folder given on the command line, made absolute.
bool absolute_folder(const std::string& given, std::string* out) {
    std::error_code ec;
    if (!fs::is_directory(given, ec))
        return false;
    *out = fs::absolute(given, ec).lexically_normal().string();
    if (out->size() > 1 && out->back() == '/')
        out->pop_back();
    return !ec;
}

// Where the downloads go: the folder (-d, default ".") and, with -o, the
// file's name in it. 0, or the exit status when the folder is none.
int download_destination(Host& host, const TransferCommand& t, const std::string& first, std::string* folder,
                         std::string* output_name) {
    std::string given = t.folder.empty() ? "." : t.folder;
    if (!absolute_folder(given, folder))
        return usage_failure(host, "-d " + given + ": no such folder");
    if (t.output.empty())
        return 0;
    fs::path out = fs::path(t.output).is_absolute() ? fs::path(t.output) : fs::path(*folder) / t.output;
    std::string parent;
    if (!absolute_folder(out.parent_path().string(), &parent)) {
        host.notice("cannot save " + t.output + ": " + out.parent_path().string() + " is no folder");
        host.notice(first + ": not downloaded (exit status 23)");
        return 23;  // curl: failure writing output
    }
    *folder = parent;
    *output_name = out.filename().string();
    return 0;
}

// The object's attributes from the options.
void apply_options(Host& host, void* obj, const TransferCommand& t, bool get, const std::string& folder,
                   const std::string& password) {
    if (get) {
        send(obj, "defaultdir", {symbol_atom(folder)});
        send(obj, "dir_list", {long_atom(1)});
    }
    if (t.user_given) {
        send(obj, "username", {symbol_atom(t.user)});
        send(obj, "password", {symbol_atom(password)});
    }
    if (t.retries >= 0)
        send(obj, "retries", {long_atom(t.retries)});
    if (t.timeout >= 0) {
        norv_atom a;
        std::memset(&a, 0, sizeof a);
        trell_atom_setfloat(&a, t.timeout);
        send(obj, "timeout", {a});
    }
    for (const std::string& h : t.headers) {
        size_t colon = h.find(':');
        size_t start = h.find_first_not_of(" \t", colon + 1);
        std::string value = start == std::string::npos ? "" : h.substr(start);
        send(obj, "header", {symbol_atom(h.substr(0, colon)), symbol_atom(value)});
    }
    // Progress reports only feed the bar.
    send(obj, "percent", {long_atom(host.bar() ? 1 : 0)});
}

// One run of norv get or norv put: the object, where its transfers go, and
// their tally.
struct TransferRun {
    TransferRun(Host& h, const TransferCommand& command, bool q)
        : host(h), t(command), quiet(q), get(command.verb == "get"), verb(get ? "download" : "upload") {}

    Host& host;
    const TransferCommand& t;
    bool quiet;
    bool get;
    const char* verb;
    void* obj = nullptr;
    std::string folder;       // get: the downloads' folder
    std::string output_name;  // get -o: the file's name in it
    std::string folder_url;   // put: the folder the files go to
    int code = 0;             // the exit status of the first failure
    int arrived = 0;
    long long total_bytes = 0;
};

// The arguments of the transfer message for source; false when an
// upload's file cannot be read (said, and its status kept).
bool transfer_arguments(TransferRun& run, const std::string& source, std::vector<norv_atom>* args) {
    if (run.get) {
        args->push_back(symbol_atom(source));
        if (run.t.matrix)
            args->push_back(symbol_atom("matrix"));
        else if (!run.output_name.empty())
            args->push_back(symbol_atom(run.output_name));
        return true;
    }
    std::error_code ec;
    std::string file = fs::absolute(source, ec).lexically_normal().string();
    if (!fs::is_regular_file(file, ec)) {
        run.host.notice("cannot read " + source + ": " + (fs::exists(file, ec) ? "not a file" : "no such file"));
        run.code = run.code ? run.code : 26;  // curl: cannot read the file to upload
        return false;
    }
    args->push_back(symbol_atom(file));
    args->push_back(symbol_atom(run.folder_url));
    return true;
}

// A transfer that arrived: the matrix's text on standard output with
// --matrix, and its summary line.
void show_arrival(TransferRun& run, const Collector& events, const std::string& source, long long bytes,
                  double seconds) {
    run.arrived++;
    run.total_bytes += bytes;
    std::string why;
    MatrixText m;
    if (run.t.matrix && read_matrix(run.obj, &m, &why)) {
        for (const std::string& row : m.rows) {
            std::fwrite(row.data(), 1, row.size(), stdout);
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
    }
    if (!run.quiet)
        run.host.say(StatusLine::summary_line(run.get && !run.t.matrix ? events.target() : source, bytes, seconds));
}

// A transfer that failed: its exit status, said with the source.
void show_failure(TransferRun& run, Collector& events, const std::string& source) {
    FailedTransfer& f = events.failed();
    std::string url = run.get ? source : run.folder_url;
    // FTP's reply codes, also over TLS.
    f.ftp = url.compare(0, 4, "ftp:") == 0 || url.compare(0, 5, "ftps:") == 0;
    f.upload = !run.get;
    int failure = failure_exit_code(f);
    run.host.notice(source + ": " + (run.get ? "not downloaded" : "not uploaded") + " (exit status " +
                    std::to_string(failure) + ")");
    if (!run.code)
        run.code = failure;
}

// Transfers every source in turn. False when a signal or a timeout ended
// the run: *stopped is then its exit status.
bool transfer_each(TransferRun& run, Collector& events, const std::vector<std::string>& sources, int* stopped) {
    for (const std::string& source : sources) {
        events.start();
        std::vector<norv_atom> args;
        if (!transfer_arguments(run, source, &args))
            continue;
        double t0 = now();
        run.host.transfer_started(kObject);
        norv_object_send(run.obj, gensym(run.verb), (long)args.size(), args.data());
        run.host.settle();
        run.host.wait_all(-1);
        if (run.host.pending()) {
            Outcome o = *run.host.pending();
            run.host.clear_pending();
            run.host.set_sink(nullptr);
            run.host.notice(o.reason);
            *stopped = exit_code(o);
            return false;
        }
        double seconds = now() - t0;
        long long bytes = 0;
        long_attribute(run.obj, "transferred", &bytes);
        if (events.ok())
            show_arrival(run, events, source, bytes, seconds);
        else
            show_failure(run, events, source);
    }
    return true;
}

}  // namespace

int run_transfer_command(Host& host, const TransferCommand& t, bool quiet) {
    TransferRun run(host, t, quiet);
    std::vector<std::string> sources = t.operands;  // URLs, or FILEs
    if (!run.get) {
        run.folder_url = sources.back();
        sources.pop_back();
    }
    if (run.get) {
        if (int code = download_destination(host, t, sources[0], &run.folder, &run.output_name))
            return code;
    }

    std::string password = t.password;
    if (t.user_given && !t.password_given && !ask_password(t.user, &password))
        return usage_failure(host, "-u " + t.user + " gives no password and there is no terminal to ask for it: "
                                   "give -u " + t.user + ":PASSWORD");

    std::string why;
    run.obj = host.create(kObject, "trell.xfer", 0, nullptr, &why);
    if (!run.obj) {
        host.notice(why + " (is the trell.xfer plug-in installed?)");
        return 2;
    }
    Collector events(host, run.verb);
    host.set_sink(&events);
    apply_options(host, run.obj, t, run.get, run.folder, password);
    host.settle();

    double started = now();
    int stopped = 0;
    if (!transfer_each(run, events, sources, &stopped))
        return stopped;
    if (!quiet && sources.size() > 1) {
        std::string what = std::to_string(run.arrived) + " of " + std::to_string(sources.size()) + " files";
        if ((size_t)run.arrived == sources.size())
            what = std::to_string(run.arrived) + " files";
        host.say(StatusLine::summary_line(what, run.total_bytes, now() - started));
    }
    host.set_sink(nullptr);
    return run.code;
}

}  // namespace norv_cli
