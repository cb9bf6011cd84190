#include "line_editor.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// libedit's readline interface (Debian libedit-dev).
#include <editline/readline.h>

#include "cf.h"

namespace norv_cli {
namespace {

// The readline interface has one global state, so one editor at a time.
LineEditor* g_editor = nullptr;
LineEditor::LineFn g_fn = nullptr;
void* g_ctx = nullptr;
// Keys handed to the editor as if typed, read before the terminal's.
std::string g_injected;

// The editor's source of keys: the injected ones, then standard input (read
// only when the run loop found it readable, or for the rest of a key's
// sequence, which arrives with its start).
int read_key(FILE*) {
    if (!g_injected.empty()) {
        unsigned char c = (unsigned char)g_injected.front();
        g_injected.erase(0, 1);
        return c;
    }
    unsigned char c;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && errno == EINTR)
            continue;
        return EOF;
    }
}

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
    rl_getc_function = read_key;
    using_history();
    rl_callback_handler_install(prompt_.c_str(), on_line);
    // Ctrl-U kills the whole line, wherever the cursor is; discard_line
    // hands the editor that key.
    rl_parse_and_bind("bind ^U em-kill-line");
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
    // libedit's rl_replace_line ignores an empty text and its rl_delete_text
    // changes nothing: the editor is handed the key that kills the whole line
    // (Ctrl-U, bound so in start) as if it had been typed.
    if (rl_line_buffer && *rl_line_buffer) {
        g_injected = "\x15";
        rl_callback_read_char();
        g_injected.clear();
    }
    redraw();
    if (key_fn_)
        key_fn_(key_ctx_);
}

int LineEditor::typed_columns() const {
    if (!running_ || !rl_line_buffer)
        return 0;
    // Bytes, not characters: a UTF-8 text counts wider than it shows, so
    // the bar makes room too early rather than too late.
    return (int)std::strlen(rl_line_buffer);
}

void LineEditor::on_readable(int, void* ctx) {
    rl_callback_read_char();
    LineEditor* self = static_cast<LineEditor*>(ctx);
    if (self->running_ && self->key_fn_)
        self->key_fn_(self->key_ctx_);
}

void LineEditor::on_line(char* line) {
    // The line entered stays in the scroll-back as typed after the plain
    // prompt, not after a bar that was current only while it was typed.
    if (line && g_editor && g_editor->prompt_ != kPlainPrompt) {
        std::fprintf(stderr, "\033[A\r\033[K%s%s\n", kPlainPrompt, line);
        std::fflush(stderr);
    }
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
