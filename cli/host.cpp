#include "host.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "atom_format.h"
#include "cf.h"
#include "commands.h"
#include "signals.h"

namespace norv_cli {
namespace {

void console_trampoline(void* ctx, void* obj, int is_error, const char* text) {
    static_cast<Host*>(ctx)->on_console(obj, is_error, text);
}

void outlet_trampoline(void* ctx, void* obj, int index, int dumpout, norv_symbol* sel, long argc,
                       const norv_atom* argv) {
    static_cast<Host*>(ctx)->on_outlet(obj, index, dumpout, sel, argc, argv);
}

void run_queue(void* ctx) {
    static_cast<Host*>(ctx)->run_queue();
}

void before_waiting(void* ctx, Boolean may_wait) {
    static_cast<Host*>(ctx)->let_out_held_output(may_wait);
}

// Runs when the runtime's queue stops being empty, possibly inside a stream
// callback: the queue is run from the run loop, soon.
void queue_wakeup(void* ctx) {
    CFRunLoopPerformFunction(CFRunLoopGetCurrent(), run_queue, ctx);
}

using Clock = std::chrono::steady_clock;

double seconds_until(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// A timeout as the script gave it ("%g"), for the timeout reports.
std::string seconds_text(double seconds) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", seconds);
    return secs;
}

Clock::time_point deadline_after(double seconds) {
    // Clamp so that a huge timeout (or none, < 0) cannot overflow the clock.
    double capped = seconds < 0 ? 1e9 : std::min(seconds, 1e9);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

}  // namespace

bool long_attribute(void* obj, const char* name, long long* value) {
    long argc = 0;
    norv_atom* argv = nullptr;
    bool ok = object_attr_getvalueof(obj, gensym(name), &argc, &argv) == 0 && argc == 1 && argv &&
              argv[0].a_type == NORV_ATOM_LONG;
    if (ok)
        *value = argv[0].a_w.w_long;
    trell_freebytes(argv);
    return ok;
}

Host::Host(double default_timeout) : default_timeout_(default_timeout), status_(stderr) {}

Host::~Host() = default;

void Host::install_handlers() {
    norv_set_console_handler(console_trampoline, this);
    norv_set_outlet_handler(outlet_trampoline, this);
    norv_set_queue_wakeup(queue_wakeup, this);
}

void Host::hold_output(bool on) {
    // Lines to a file or a pipe are held in stdout's buffer while the run
    // loop is busy: one write for many lines instead of one each.
    let_out_held_output(true);
    hold_output_ = on && !isatty(STDOUT_FILENO);
    CFRunLoopSetBeforeWaitingFunction(CFRunLoopGetCurrent(), hold_output_ ? before_waiting : nullptr, this);
}

void Host::let_out_held_output(bool now) {
    if (held_ && (now || Clock::now() - held_since_ >= kHeldOutputAge)) {
        held_ = false;
        std::fflush(stdout);
    }
}

void Host::set_interactive(bool on) {
    interactive_ = on;
    // The prompt and its status line on standard error come after every
    // line of output.
    if (on)
        hold_output(false);
    set_progress_display(quiet_, no_bar_);
}

void Host::set_progress_display(bool quiet, bool no_bar) {
    quiet_ = quiet;
    no_bar_ = no_bar;
    bool terminal = isatty(STDERR_FILENO);
    struct stat st {};
    bool piped = fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    bar_ = terminal && !quiet && !no_bar && !(piped && !isatty(STDOUT_FILENO));
    // The prompt needs the status line even without a bar.
    status_.enable(terminal && (interactive_ || bar_));
    // Output to a file or a pipe keeps every line: it may be read.
    quiet_progress_ = quiet || (bar_ && isatty(STDOUT_FILENO));
}

void Host::attach_editor(LineEditor* editor) {
    editor_ = editor;
    status_.attach_editor(editor);
}

void Host::transfer_started(const std::string& name) {
    if (!find(name))
        return;
    running_.insert(name);
    starting_[name] = false;
    // A busy object ignores the message: its transfer keeps its start.
    started_.emplace(name, Clock::now());
}

void Host::run_queue() {
    norv_queue_run();
    if (norv_queue_pending() > 0)
        return;
    // Every message sent has been handled now. A download or upload that
    // posted an error and sent no report did not start (an upload without a
    // file): nothing will report its end.
    for (const auto& [name, error] : starting_) {
        if (error) {
            running_.erase(name);
            started_.erase(name);
        }
    }
    starting_.clear();
}

std::vector<std::string> Host::running() const {
    std::vector<std::string> out;
    for (const Entry& e : objects_) {
        if (running_.count(e.name))
            out.push_back(e.name);
    }
    return out;
}

std::string Host::class_of(const std::string& name) const {
    for (const Entry& e : objects_) {
        if (e.name == name)
            return e.classname;
    }
    return "";
}

std::vector<std::string> Host::names() const {
    std::vector<std::string> out;
    for (const Entry& e : objects_)
        out.push_back(e.name);
    return out;
}

void Host::on_signal(int signo) {
    bool stop = !interactive_ || signo != SIGINT || interrupts_.quits();
    if (stop) {
        if (!pending_) {
            pending_ = Outcome{Status::signal, std::string("interrupted by ") + signal_name(signo), signo};
            pending_where_ = line_;
        }
        CFRunLoopStop(CFRunLoopGetCurrent());
        return;
    }
    if (editor_)
        editor_->discard_line();
    // Objects that do not understand abort ignore it; an idle trell.xfer does.
    std::string sent;
    norv_symbol* abort = gensym("abort");
    for (const Entry& e : objects_) {
        if (norv_object_send(e.obj, abort, 0, nullptr) == 0)
            sent += (sent.empty() ? "" : ", ") + e.name;
    }
    status_.before_output();
    std::fflush(stdout);
    std::fprintf(stderr, "norv: interrupted: %s%s (Ctrl-C again within a second quits)\n",
                 sent.empty() ? "nothing to abort" : "abort sent to ", sent.c_str());
    std::fflush(stderr);
    status_.after_output();
}

void Host::open_patch(const std::string& filepath) {
    patch_ = norv_patch_new(filepath.c_str());
}

void Host::emit(const std::string& text) {
    std::string line = shown_line(text);
    status_.before_output();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    if (!hold_output_) {
        std::fflush(stdout);
    } else if (!held_) {
        held_ = true;
        held_since_ = Clock::now();
    } else {
        let_out_held_output(false);
    }
    status_.after_output();
}

void Host::report(const Where& where, const std::string& reason) {
    status_.before_output();
    std::fflush(stdout);
    // At the prompt the line is the one just typed: no file and line.
    if (interactive_)
        std::fprintf(stderr, "norv: %s\n", shown_line(reason).c_str());
    else
        std::fprintf(stderr, "norv: %s:%ld: %s\n", shown_line(where.file).c_str(), where.line,
                     shown_line(reason).c_str());
    std::fflush(stderr);
    status_.after_output();
}

void Host::say(const std::string& line) {
    status_.before_output();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    status_.after_output();
}

void Host::notice(const std::string& text) {
    say("norv: " + text);
}

void* Host::find(const std::string& name) const {
    for (const Entry& e : objects_) {
        if (e.name == name)
            return e.obj;
    }
    return nullptr;
}

std::string Host::name_of(void* obj) const {
    if (obj) {
        for (const auto* list : {&objects_, &doomed_}) {
            for (const Entry& e : *list) {
                if (e.obj == obj || e.inner == obj)
                    return e.name;
            }
        }
    }
    // Posts from inside a creation come from the object being made.
    if (!creating_.empty())
        return creating_;
    return "?";
}

void* Host::create(const std::string& name, const std::string& classname, long argc, norv_atom* argv,
                   std::string* why) {
    if (!norv_class_findbyname(classname.c_str())) {
        *why = "no class named " + classname;
        return nullptr;
    }
    std::string outer = creating_;
    creating_ = name;
    sent_[name].clear();
    void* obj = norv_object_create(classname.c_str(), argc, argv);
    creating_ = outer;
    if (!obj) {
        sent_.erase(name);
        *why = "cannot create " + name + " of class " + classname;
        return nullptr;
    }
    objects_.push_back(Entry{name, obj, norv_trell_obex_trellob_get(obj), classname});
    return obj;
}

void Host::destroy(const std::string& name) {
    auto it = std::find_if(objects_.begin(), objects_.end(), [&](const Entry& e) { return e.name == name; });
    if (it == objects_.end())
        return;
    Entry e = *it;
    objects_.erase(it);
    sent_.erase(name);
    hooks_.erase(name);
    running_.erase(name);
    starting_.erase(name);
    started_.erase(name);
    // Still named while it is being destroyed, for its last posts. Inside an
    // `on` line the object may be the one whose outlet call is running, so
    // it is freed only back at top level.
    doomed_.push_back(e);
    if (!in_hook())
        free_doomed();
}

void Host::free_doomed() {
    while (!doomed_.empty()) {
        void* obj = doomed_.front().obj;
        freeobject(obj);
        doomed_.erase(doomed_.begin());
    }
}

void Host::settle() {
    run_queue();
    if (!in_hook())
        free_doomed();
}

void Host::turn(double seconds) {
    if (seconds < 0)
        seconds = 0;
    SInt32 rc = CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, true);
    free_doomed();
    if (rc == kCFRunLoopRunFinished && seconds > 0) {
        // Nothing is scheduled, so nothing can happen: wait without spinning.
        let_out_held_output(true);
        poll(nullptr, 0, (int)std::ceil(std::min(seconds, 0.05) * 1000));
    }
}

template <class Done>
bool Host::run_until(double seconds, Done done) {
    Clock::time_point deadline = deadline_after(seconds);
    for (;;) {
        if (norv_queue_pending() > 0 || !starting_.empty())
            run_queue();
        if (done() || pending_)
            return true;
        double left = seconds_until(deadline);
        if (left <= 0)
            return false;
        turn(left);
    }
}

Outcome Host::wait(const std::string& name, const std::string& selector, double seconds) {
    bool freed = false;
    bool came = false;
    bool in_time = run_until(seconds, [&] {
        auto it = sent_.find(name);
        freed = it == sent_.end();
        came = !freed && it->second.count(selector) > 0;
        if (came)
            it->second.clear();
        return freed || came;
    });
    if (freed)
        return Outcome::fail(name + " was freed during wait");
    if (in_time)
        return Outcome::done();  // on a pending failure the caller acts on it
    return Outcome{Status::timeout,
                   "wait " + name + " " + selector + ": timed out after " + seconds_text(seconds) + " s"};
}

Outcome Host::wait_all(double seconds) {
    if (run_until(seconds, [&] { return running_.empty(); }))
        return Outcome::done();
    std::string names;
    for (const std::string& n : running())
        names += (names.empty() ? "" : ", ") + n;
    return Outcome{Status::timeout,
                   "wait all: timed out after " + seconds_text(seconds) + " s (still running: " + names + ")"};
}

Outcome Host::sleep(double seconds) {
    run_until(seconds, [] { return false; });
    return Outcome::done();
}

bool Host::wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 0)
        return true;  // ready, at its end or in error: read() tells which
    bool ready = false;
    CFRunLoopAddReadDescriptor(CFRunLoopGetCurrent(), fd, [](int, void* flag) { *(bool*)flag = true; }, &ready);
    run_until(-1, [&] { return ready; });
    CFRunLoopRemoveReadDescriptor(CFRunLoopGetCurrent(), fd);
    return ready;
}

void Host::shutdown() {
    free_doomed();
    while (!objects_.empty()) {
        Entry e = objects_.back();
        objects_.pop_back();
        sent_.erase(e.name);
        hooks_.erase(e.name);
        running_.erase(e.name);
        starting_.erase(e.name);
        started_.erase(e.name);
        doomed_.push_back(e);
        free_doomed();
    }
    if (patch_) {
        norv_patch_free(patch_);
        patch_ = nullptr;
    }
    status_.before_output();
    status_.enable(false);
    std::fflush(stdout);
}

}  // namespace norv_cli
