// The progress bar of the prompt: one line on the terminal's standard error,
// redrawn in place by each "percent" report and erased before other output.
#pragma once

#include <cstdio>
#include <string>

namespace norv_cli {

class ProgressBar {
public:
    explicit ProgressBar(FILE* out) : out_(out) {}

    // Draws the bar for a fraction (clamped to 0..1) in place of the last one.
    void draw(double fraction);
    // Removes the bar from the terminal line, when one is shown.
    void erase();

    // "[#######.............]  35%" for a fraction, width marks wide.
    static std::string render(double fraction, int width);

private:
    FILE* out_;
    bool shown_ = false;
};

}  // namespace norv_cli
