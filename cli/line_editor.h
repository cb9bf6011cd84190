// Line editing and history at the prompt, through libedit's readline
// interface in its callback form: the run loop watches standard input and
// hands each readable byte to the editor, so transfers and output go on
// while the user types.
#pragma once

#include <string>
#include <vector>

namespace norv_cli {

class LineEditor {
public:
    // Called with each line the user enters (without its newline), or with
    // null at the end of input (Ctrl-D on an empty line).
    using LineFn = void (*)(const char* line, void* ctx);

    LineEditor() = default;
    ~LineEditor() { stop(); }
    LineEditor(const LineEditor&) = delete;
    LineEditor& operator=(const LineEditor&) = delete;

    // The words that complete word, the line up to it being before.
    using CompleteFn = std::vector<std::string> (*)(const std::string& before, const std::string& word, void* ctx);

    // Takes over the terminal on standard input, with the prompt on standard
    // error. One editor at a time.
    void start(const std::string& prompt, LineFn fn, void* ctx);
    // Tab completes with fn (set before start).
    void set_completion(CompleteFn fn, void* ctx) {
        complete_fn_ = fn;
        complete_ctx_ = ctx;
    }
    // The lines entered are kept in path (set before start): read at start,
    // written at stop, the latest 1000, never a line that holds a password.
    void set_history_file(const std::string& path) { history_file_ = path; }
    // Gives the terminal back.
    void stop();
    bool running() const { return running_; }

    // Shows prompt in front of the line being edited (drawn at once).
    void set_prompt(const std::string& prompt);
    // Draws the prompt and the line being edited again, on the current line
    // (after output printed above it).
    void redraw();
    // Forgets the line being edited (Ctrl-C).
    void discard_line();
    // The columns the text being typed takes after the prompt.
    int typed_columns() const;
    // Called after each key the editor has taken.
    void on_key(void (*fn)(void* ctx), void* ctx) {
        key_fn_ = fn;
        key_ctx_ = ctx;
    }
    // True for a line that must not be stored: it sets a password or holds
    // one in a URL.
    static bool holds_secret(const std::string& line);
    // The prompt shown when no bar shows.
    static constexpr const char* kPlainPrompt = "norv> ";

private:
    static void on_readable(int fd, void* ctx);
    static void on_line(char* line);

    bool running_ = false;
    std::string prompt_;
    void (*key_fn_)(void*) = nullptr;
    void* key_ctx_ = nullptr;
    CompleteFn complete_fn_ = nullptr;
    void* complete_ctx_ = nullptr;
    std::string history_file_;
    std::vector<std::string> kept_;  // the lines the history file keeps

    void load_history();
    void save_history() const;
};

}  // namespace norv_cli
