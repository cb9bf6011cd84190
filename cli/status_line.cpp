#include "status_line.h"

#include <time.h>

#include <cmath>

#include "line_editor.h"

namespace norv_cli {
namespace {

constexpr int kBarWidth = 30;
constexpr double kRedrawInterval = 0.1;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// "42 s" or "3:07" (minutes and seconds) or "2:03:07".
std::string duration(double seconds) {
    long s = (long)std::llround(seconds);
    char text[32];
    if (s < 60)
        std::snprintf(text, sizeof text, "%ld s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

}  // namespace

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

std::string StatusLine::render_progress(double fraction, double elapsed, int width) {
    std::string text = render_bar(fraction, width);
    if (!(elapsed >= 1))
        return text;
    text += "  " + duration(elapsed);
    // The object reports a fraction, not bytes: the time left is what the
    // fraction's rate so far gives.
    if (fraction > 0 && fraction < 1 && std::isfinite(fraction))
        text += ", " + duration(elapsed * (1 - fraction) / fraction) + " left";
    return text;
}

std::string StatusLine::text() const {
    std::string line;
    if (progress_)
        line += render_progress(fraction_, now() - started_, kBarWidth) + (prompt_ ? "  " : "");
    if (prompt_)
        line += "norv> ";
    return line;
}

void StatusLine::draw() {
    if (!enabled_)
        return;
    last_draw_ = now();
    if (editor_ && editor_->running()) {
        editor_->set_prompt(text());
        drawn_ = true;
        return;
    }
    std::string line = "\r" + text() + "\033[K";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    drawn_ = progress_ || prompt_;
}

void StatusLine::set_progress(double fraction) {
    if (!progress_ || fraction < fraction_)
        started_ = now();
    bool was_shown = progress_;
    progress_ = true;
    fraction_ = fraction;
    if (was_shown && fraction < 1 && now() - last_draw_ < kRedrawInterval)
        return;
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
    if (!enabled_ || !(progress_ || prompt_))
        return;
    if (editor_ && editor_->running()) {
        editor_->redraw();
        drawn_ = true;
        return;
    }
    draw();
}

}  // namespace norv_cli
