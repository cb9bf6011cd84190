#include "line_editor.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// libedit's readline interface (Debian libedit-dev).
#include <editline/readline.h>

#include "cf.h"

namespace norv_cli {
namespace {

// The readline interface has one global state, so one editor at a time.
LineEditor* g_editor = nullptr;
LineEditor::LineFn g_fn = nullptr;
void* g_ctx = nullptr;

}  // namespace

void LineEditor::start(const std::string& prompt, LineFn fn, void* ctx) {
    if (running_)
        return;
    g_editor = this;
    g_fn = fn;
    g_ctx = ctx;
    prompt_ = prompt;
    rl_readline_name = "norv";
    rl_instream = stdin;
    rl_outstream = stderr;
    // Ctrl-C and termination reach the host through its own handlers; the
    // editor must not install (and re-raise from) handlers of its own.
    rl_catch_signals = 0;
    using_history();
    rl_callback_handler_install(prompt_.c_str(), on_line);
    CFRunLoopAddReadDescriptor(CFRunLoopGetCurrent(), STDIN_FILENO, on_readable, this);
    running_ = true;
}

void LineEditor::stop() {
    if (!running_)
        return;
    CFRunLoopRemoveReadDescriptor(CFRunLoopGetCurrent(), STDIN_FILENO);
    rl_callback_handler_remove();
    running_ = false;
    g_editor = nullptr;
    g_fn = nullptr;
    g_ctx = nullptr;
}

void LineEditor::set_prompt(const std::string& prompt) {
    prompt_ = prompt;
    if (!running_)
        return;
    rl_set_prompt(prompt_.c_str());
    redraw();
}

void LineEditor::redraw() {
    if (!running_)
        return;
    std::fputs("\r\033[K", stderr);
    rl_forced_update_display();
    std::fflush(stderr);
}

void LineEditor::discard_line() {
    if (!running_)
        return;
    rl_replace_line("", 0);
    redraw();
}

void LineEditor::on_readable(int, void*) {
    rl_callback_read_char();
}

void LineEditor::on_line(char* line) {
    if (line && *line)
        add_history(line);
    if (g_fn)
        g_fn(line, g_ctx);
    std::free(line);
    // libedit leaves its unbuffered mode after a line: installing the
    // handler again keeps the next read from waiting for a whole line.
    if (g_editor && g_editor->running_ && line)
        rl_callback_handler_install(g_editor->prompt_.c_str(), on_line);
}

}  // namespace norv_cli
