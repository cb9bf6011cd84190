// The bottom line of the prompt's terminal, on standard error: the progress
// bar of the latest "percent" report and the prompt. Output lines are
// printed above it: it is erased before each one and drawn again after.
#pragma once

#include <cstdio>
#include <string>

namespace norv_cli {

class StatusLine {
public:
    explicit StatusLine(FILE* out) : out_(out) {}

    // Nothing is drawn unless enabled (at a prompt on a terminal).
    void enable(bool on) { enabled_ = on; }

    // Shows the bar for a fraction (clamped to 0..1), or removes it.
    void set_progress(double fraction);
    void clear_progress();
    // Shows or hides the prompt after the bar.
    void set_prompt(bool shown);

    // Around every output line.
    void before_output();
    void after_output();

    // "[#######.............]  35%" for a fraction, width marks wide.
    static std::string render_bar(double fraction, int width);

private:
    void draw();

    FILE* out_;
    bool enabled_ = false;
    bool drawn_ = false;
    bool prompt_ = false;
    bool progress_ = false;
    double fraction_ = 0;
};

}  // namespace norv_cli
