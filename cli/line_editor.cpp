#include "line_editor.h"

#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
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
// The words that complete the word being completed.
std::vector<std::string> g_matches;

char* next_match(const char*, int state) {
    static size_t at = 0;
    if (state == 0)
        at = 0;
    if (at >= g_matches.size())
        return nullptr;
    return strdup(g_matches[at++].c_str());
}

constexpr size_t kHistoryLines = 1000;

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
    if (complete_fn_) {
        rl_attempted_completion_function = [](const char* text, int start, int) -> char** {
            if (!g_editor || !g_editor->complete_fn_)
                return nullptr;
            std::string before(rl_line_buffer ? rl_line_buffer : "", 0, (size_t)std::max(0, start));
            g_matches = g_editor->complete_fn_(before, text, g_editor->complete_ctx_);
            if (g_matches.empty())
                return nullptr;
            return rl_completion_matches(text, next_match);
        };
    }
    load_history();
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
    save_history();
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

bool LineEditor::holds_secret(const std::string& line) {
    static const std::regex kPassword(R"((^|[\s"@])password([\s"]|$))");
    static const std::regex kUserInfo(R"([A-Za-z][A-Za-z0-9+.-]*://[^/@\s]*:[^/@\s]*@)");
    return std::regex_search(line, kPassword) || std::regex_search(line, kUserInfo);
}

void LineEditor::load_history() {
    kept_.clear();
    if (history_file_.empty())
        return;
    std::ifstream in(history_file_);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && !holds_secret(line)) {
            add_history(line.c_str());
            kept_.push_back(line);
        }
    }
}

void LineEditor::save_history() const {
    if (history_file_.empty())
        return;
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(history_file_).parent_path();
    std::filesystem::create_directories(folder.parent_path(), ec);
    mkdir(folder.c_str(), 0700);
    // Only the user reads what they typed.
    int fd = open(history_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "norv: cannot keep the history in %s: %s\n", history_file_.c_str(), std::strerror(errno));
        return;
    }
    std::string text;
    size_t from = kept_.size() > kHistoryLines ? kept_.size() - kHistoryLines : 0;
    for (size_t i = from; i < kept_.size(); i++)
        text += kept_[i] + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    if (n != (ssize_t)text.size())
        std::fprintf(stderr, "norv: cannot keep the history in %s: %s\n", history_file_.c_str(),
                     n < 0 ? std::strerror(errno) : "short write");
    close(fd);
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
    if (line && *line) {
        add_history(line);
        if (g_editor && !holds_secret(line)) {
            std::string kept = line;
            kept.erase(kept.find_last_not_of(" \t") + 1);  // the blank a completion leaves
            g_editor->kept_.push_back(kept);
        }
    }
    if (g_fn)
        g_fn(line, g_ctx);
    std::free(line);
    // libedit leaves its unbuffered mode after a line: installing the
    // handler again keeps the next read from waiting for a whole line.
    if (g_editor && g_editor->running_ && line)
        rl_callback_handler_install(g_editor->prompt_.c_str(), on_line);
}

}  // namespace norv_cli
