// The state of one norv run: the named objects, what each has sent since the
// last wait on it, the `on` lines, and the output of every event. The
// runtime's console, outlet and queue-wakeup handlers land here.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "norv.h"
#include "outcome.h"
#include "line_editor.h"
#include "status_line.h"
#include "script_reader.h"
#include "signals.h"

namespace norv_cli {

// Takes the objects' events instead of standard output (norv get, put).
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void console(const std::string& name, bool is_error, const std::string& text) = 0;
    virtual void message(const std::string& name, bool dumpout, const std::string& selector, long argc,
                         const norv_atom* argv) = 0;
};

// A long attribute of obj, read without a report; false when obj has none.
bool long_attribute(void* obj, const char* name, long long* value);

class Host {
public:
    explicit Host(double default_timeout);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Installs the console, outlet and queue-wakeup handlers. Runs once,
    // before any module is loaded.
    void install_handlers();

    // At a prompt: no exit on a failed `on` line, and a status line with the
    // prompt.
    void set_interactive(bool on);
    // How progress shows. On a terminal (standard error), a bar replaces the
    // "percent" lines there; the lines still go to standard output when it is
    // a file. Output into a pipe may reach the same screen (`norv | tee`), so
    // the lines go there and no bar is drawn. quiet: neither bar nor lines.
    // no_bar: the lines as they are, without a bar (the wire trace shares
    // the terminal).
    void set_progress_display(bool quiet, bool no_bar = false);
    void show_prompt(bool shown) { status_.set_prompt(shown); }
    // At a prompt with a line editor: the editor that owns the bottom line.
    void attach_editor(LineEditor* editor);
    bool interactive() const { return interactive_; }
    bool bar() const { return bar_; }
    double default_timeout() const { return default_timeout_; }

    // The patch that objects are created in (filepath: the script, or the
    // current folder). Made once, before the first line runs.
    void open_patch(const std::string& filepath);

    // While modules load, console text goes to standard error as
    // "norv: TEXT". end_loading() returns how many such lines there were.
    void begin_loading();
    int end_loading();

    // Writes one output line on standard output. On a terminal it is
    // flushed at once; to a file or a pipe it may wait in stdout's buffer
    // until the run loop is about to sleep, a line on standard error is
    // written, the script waits for input, or it is kHeldOutputAge old.
    void emit(const std::string& line);
    // Whether emit may hold lines back (to a file or a pipe only); off
    // writes what is held.
    void hold_output(bool on);
    // Writes the held lines out if now, or if they have waited
    // kHeldOutputAge.
    void let_out_held_output(bool now);
    // Events go to sink instead of standard output (null: back to output).
    void set_sink(EventSink* sink) { sink_ = sink; }
    // Writes one line on standard error, around the bar.
    void say(const std::string& line);

    // Objects by name. create() returns null (and *why) when the runtime
    // cannot make the object.
    void* find(const std::string& name) const;
    void* create(const std::string& name, const std::string& classname, long argc, norv_atom* argv,
                 std::string* why);
    // Destroys the object now, or, inside an `on` line, as soon as the outlet
    // call has returned (its name is gone at once either way).
    void destroy(const std::string& name);

    // Runs the run loop until name has sent selector since the last wait on
    // it returned, at most seconds (< 0: no limit).
    Outcome wait(const std::string& name, const std::string& selector, double seconds);
    // Runs the run loop for seconds.
    Outcome sleep(double seconds);
    // Runs the run loop until fd has bytes to read (or is at its end), so
    // that transfers go on while a script's writer is slow to send its next
    // line. False when a signal or a failing `on` line stopped the run
    // first (pending() says which).
    bool wait_readable(int fd);

    // `on` lines: run whenever name sends selector. An empty line removes
    // every one for that name and selector.
    void add_hook(const std::string& name, const std::string& selector, std::vector<Word> line,
                  const Where& where);
    bool in_hook() const { return hook_depth_ > 0; }

    // After each top-level line: runs the queued messages and the deferred
    // destructions.
    void settle();
    // Runs the runtime's queue of messages.
    void run_queue();
    // One turn of the run loop at top level: returns after the first event
    // or perform, or after at most seconds.
    void turn(double seconds);

    // The top-level line being run, for the report of a signal.
    void set_line(const Where& where) { line_ = where; }

    // SIGINT or SIGTERM, from the run loop. In a script, and for SIGTERM, it
    // stops the run: pending() becomes Status::signal. At a prompt, Ctrl-C
    // sends abort to every object and clears the line being typed; a second
    // one within a second stops the run too.
    void on_signal(int signo);

    // The objects by name, in creation order.
    std::vector<std::string> names() const;
    // The class an object was created of ("" for no such object).
    std::string class_of(const std::string& name) const;

    // A download or upload message was sent to name: its transfer runs until
    // the object reports its end ("download 1|0 ...", "upload 1|0 ...").
    void transfer_started(const std::string& name);
    // ... and not understood.
    void transfer_refused(const std::string& name) {
        running_.erase(name);
        starting_.erase(name);
        started_.erase(name);
    }
    // The objects whose transfer runs, in creation order.
    std::vector<std::string> running() const;
    // Runs the run loop until no object has a transfer running, at most
    // seconds (< 0: no limit).
    Outcome wait_all(double seconds);
    // How many transfers ended with a failure report (for --fail).
    int failed_transfers() const { return failed_; }

    // A failure or quit raised inside an `on` line, to act on at top level.
    const std::optional<Outcome>& pending() const { return pending_; }
    const Where& pending_where() const { return pending_where_; }
    void clear_pending() { pending_.reset(); }

    // Destroys every object left (the latest first), then the patch.
    void shutdown();

    // Prints "norv: FILE:LINE: reason" on standard error.
    void report(const Where& where, const std::string& reason);
    // Prints "norv: text" on standard error.
    void notice(const std::string& text);

    // The runtime's callbacks (public for the C trampolines).
    void on_console(void* obj, int is_error, const char* text);
    void on_outlet(void* obj, int index, int dumpout, norv_symbol* sel, long argc, const norv_atom* argv);

private:
    struct Entry {
        std::string name;
        void* obj;
        void* inner;  // the wrapper's inner object, which posts under the wrapper's name
        std::string classname;
    };
    struct Hook {
        std::string selector;
        std::vector<Word> line;
        Where where;
    };

    std::string name_of(void* obj) const;
    void run_hooks(const std::string& name, const std::string& selector);
    void raise_pending(const Outcome& o, const Where& where);
    void free_doomed();

    double default_timeout_;
    bool interactive_ = false;
    bool quiet_progress_ = false;  // progress reports print no line (the bar, or -q)
    bool quiet_ = false;           // -q
    bool bar_ = false;             // progress draws a bar on the terminal
    bool no_bar_ = false;
    EventSink* sink_ = nullptr;
    std::set<std::string> running_;  // objects whose transfer has not reported its end
    std::map<std::string, std::chrono::steady_clock::time_point> started_;  // of the running transfers
    std::map<std::string, bool> starting_;  // sent download/upload not yet handled: posted an error?
    int failed_ = 0;
    LineEditor* editor_ = nullptr;
    Where line_;
    InterruptWindow interrupts_;
    bool loading_ = false;
    int loading_posts_ = 0;
    void* patch_ = nullptr;
    std::vector<Entry> objects_;  // in creation order
    std::vector<Entry> doomed_;   // freed inside an `on` line, destroyed at top level
    std::string creating_;        // the name being created, for posts from inside creation
    std::map<std::string, std::set<std::string>> sent_;  // selectors since the last wait
    std::map<std::string, std::vector<Hook>> hooks_;
    int hook_depth_ = 0;
    // Runs the run loop, and the runtime's queue before each turn, until
    // done() holds or the run must stop (pending()): true; false when
    // seconds (< 0: no limit) ran out first.
    template <class Done>
    bool run_until(double seconds, Done done);

    std::optional<Outcome> pending_;
    Where pending_where_;
    StatusLine status_;
    bool hold_output_ = false;  // stdout is no terminal: emit holds lines back
    bool held_ = false;         // lines wait in stdout's buffer
    std::chrono::steady_clock::time_point held_since_;
};

// The longest a line waits in stdout's buffer while the run loop is busy.
constexpr std::chrono::milliseconds kHeldOutputAge{10};

// How deep `on` lines may trigger one another before the run stops.
constexpr int kMaxHookDepth = 16;

}  // namespace norv_cli
