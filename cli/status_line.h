// The bottom line of the prompt's terminal, on standard error: the progress
// bar of the latest "percent" report and the prompt. Output lines are
// printed above it: it is erased before each one and drawn again after.
// With a line editor, the bar is part of the editor's prompt, in front of
// the line being typed.
#pragma once

#include <cstdio>
#include <string>

namespace norv_cli {

class LineEditor;

class StatusLine {
public:
    explicit StatusLine(FILE* out) : out_(out) {}

    // Nothing is drawn unless enabled (at a prompt on a terminal).
    void enable(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    // The editor that owns the prompt from now on (null: none).
    void attach_editor(LineEditor* editor) { editor_ = editor; }

    // Shows the bar for a fraction (clamped to 0..1), or removes it. The bar
    // is drawn again at most every 0.1 s while the fraction stays below 1.
    void set_progress(double fraction);
    void clear_progress();
    // Shows or hides the prompt after the bar.
    void set_prompt(bool shown);

    // Around every output line.
    void before_output();
    void after_output();

    // "[#######.............]  35%" for a fraction, width marks wide.
    static std::string render_bar(double fraction, int width);
    // The bar, then, once a second has passed, the time so far and the time
    // left at the rate the fraction has grown so far: "... 35%  4 s, 8 s left".
    static std::string render_progress(double fraction, double elapsed, int width);

private:
    std::string text() const;
    void draw();

    FILE* out_;
    LineEditor* editor_ = nullptr;
    bool enabled_ = false;
    bool drawn_ = false;
    bool prompt_ = false;
    bool progress_ = false;
    double fraction_ = 0;
    double started_ = 0;    // when the bar appeared, or its fraction went back
    double last_draw_ = -1;
};

}  // namespace norv_cli
