#include "status_line.h"

#include <cmath>

namespace norv_cli {

std::string StatusLine::render_bar(double fraction, int width) {
    if (!(fraction >= 0))  // also NaN
        fraction = 0;
    if (fraction > 1)
        fraction = 1;
    int marks = (int)std::floor(fraction * width);
    int percent = (int)std::floor(fraction * 100);
    std::string bar = "[";
    bar.append((size_t)marks, '#');
    bar.append((size_t)(width - marks), '.');
    char tail[16];
    std::snprintf(tail, sizeof tail, "] %3d%%", percent);
    return bar + tail;
}

void StatusLine::draw() {
    if (!enabled_)
        return;
    std::string line = "\r";
    if (progress_)
        line += render_bar(fraction_, 30) + (prompt_ ? "  " : "");
    if (prompt_)
        line += "norv> ";
    line += "\033[K";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    drawn_ = progress_ || prompt_;
}

void StatusLine::set_progress(double fraction) {
    progress_ = true;
    fraction_ = fraction;
    draw();
}

void StatusLine::clear_progress() {
    if (!progress_)
        return;
    progress_ = false;
    draw();
}

void StatusLine::set_prompt(bool shown) {
    prompt_ = shown;
    draw();
}

void StatusLine::before_output() {
    if (!enabled_ || !drawn_)
        return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    drawn_ = false;
}

void StatusLine::after_output() {
    if (progress_ || prompt_)
        draw();
}

}  // namespace norv_cli
