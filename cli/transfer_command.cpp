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

}  // namespace

int run_transfer_command(Host& host, const TransferCommand& t, bool quiet) {
    bool get = t.verb == "get";
    const char* verb = get ? "download" : "upload";

    std::vector<std::string> sources = t.operands;  // URLs, or FILEs
    std::string folder_url;
    if (!get) {
        folder_url = sources.back();
        sources.pop_back();
    }

    std::string folder;
    std::string output_name;
    if (get) {
        std::string given = t.folder.empty() ? "." : t.folder;
        if (!absolute_folder(given, &folder))
            return usage_failure(host, "-d " + given + ": no such folder");
        if (!t.output.empty()) {
            fs::path out = fs::path(t.output).is_absolute() ? fs::path(t.output) : fs::path(folder) / t.output;
            std::string parent;
            if (!absolute_folder(out.parent_path().string(), &parent)) {
                host.notice("cannot save " + t.output + ": " + out.parent_path().string() + " is no folder");
                host.notice(sources[0] + ": not downloaded (exit status 23)");
                return 23;  // curl: failure writing output
            }
            folder = parent;
            output_name = out.filename().string();
        }
    }

    std::string password = t.password;
    if (t.user_given && !t.password_given && !ask_password(t.user, &password))
        return usage_failure(host, "-u " + t.user + " gives no password and there is no terminal to ask for it: "
                                   "give -u " + t.user + ":PASSWORD");

    std::string why;
    void* obj = host.create(kObject, "trell.xfer", 0, nullptr, &why);
    if (!obj) {
        host.notice(why + " (is the trell.xfer plug-in installed?)");
        return 2;
    }
    Collector events(host, verb);
    host.set_sink(&events);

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
    host.settle();

    int code = 0;
    int arrived = 0;
    long long total_bytes = 0;
    double started = now();
    for (const std::string& source : sources) {
        events.start();
        std::vector<norv_atom> args;
        if (get) {
            args.push_back(symbol_atom(source));
            if (t.matrix)
                args.push_back(symbol_atom("matrix"));
            else if (!output_name.empty())
                args.push_back(symbol_atom(output_name));
        } else {
            std::error_code ec;
            std::string file = fs::absolute(source, ec).lexically_normal().string();
            if (!fs::is_regular_file(file, ec)) {
                host.notice("cannot read " + source + ": " + (fs::exists(file, ec) ? "not a file" : "no such file"));
                code = code ? code : 26;  // curl: cannot read the file to upload
                continue;
            }
            args.push_back(symbol_atom(file));
            args.push_back(symbol_atom(folder_url));
        }
        double t0 = now();
        host.transfer_started(kObject);
        norv_object_send(obj, gensym(verb), (long)args.size(), args.data());
        host.settle();
        host.wait_all(-1);
        if (host.pending()) {
            Outcome o = *host.pending();
            host.clear_pending();
            host.set_sink(nullptr);
            host.notice(o.reason);
            return exit_code(o);
        }
        double seconds = now() - t0;
        long long bytes = 0;
        long_attribute(obj, "transferred", &bytes);
        if (events.ok()) {
            arrived++;
            total_bytes += bytes;
            if (t.matrix) {
                MatrixText m;
                if (read_matrix(obj, &m, &why)) {
                    for (const std::string& row : m.rows) {
                        std::fwrite(row.data(), 1, row.size(), stdout);
                        std::fputc('\n', stdout);
                    }
                    std::fflush(stdout);
                }
            }
            if (!quiet)
                host.say(StatusLine::summary_line(get && !t.matrix ? events.target() : source, bytes, seconds));
            continue;
        }
        FailedTransfer& f = events.failed();
        std::string url = get ? source : folder_url;
        // FTP's reply codes, also over TLS.
        f.ftp = url.compare(0, 4, "ftp:") == 0 || url.compare(0, 5, "ftps:") == 0;
        f.upload = !get;
        int failure = failure_exit_code(f);
        host.notice(source + ": " + (get ? "not downloaded" : "not uploaded") + " (exit status " +
                    std::to_string(failure) + ")");
        if (!code)
            code = failure;
    }
    if (!quiet && sources.size() > 1) {
        std::string what = std::to_string(arrived) + " of " + std::to_string(sources.size()) + " files";
        if ((size_t)arrived == sources.size())
            what = std::to_string(arrived) + " files";
        host.say(StatusLine::summary_line(what, total_bytes, now() - started));
    }
    host.set_sink(nullptr);
    return code;
}

}  // namespace norv_cli
