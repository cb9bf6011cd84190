/*
 * Formats a fraction as a text bar and keeps it on one terminal line, with shown_ telling erase
 * whether there is anything to remove.
 */
#include "progress_bar.h"

#include <cmath>

namespace norv_cli {

std::string ProgressBar::render(double fraction, int width) {
    if (!(fraction >= 0))  // also NaN
        fraction = 0;
    if (fraction > 1)
        fraction = 1;
    // Both values round down: at width 30, 0.999 gives 29 marks and 99%, so only 1 looks finished.
    int marks = (int)std::floor(fraction * width);
    int percent = (int)std::floor(fraction * 100);
    std::string bar = "[";
    bar.append((size_t)marks, '#');
    bar.append((size_t)(width - marks), '.');
    char tail[16];
    std::snprintf(tail, sizeof tail, "] %3d%%", percent);
    return bar + tail;
}

void ProgressBar::draw(double fraction) {
    std::fprintf(out_, "\r%s\033[K", render(fraction, 30).c_str());
    std::fflush(out_);
    shown_ = true;
}

void ProgressBar::erase() {
    if (!shown_)
        return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    shown_ = false;
}

}  // namespace norv_cli
