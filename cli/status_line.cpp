/*
 * Keeps one terminal line showing transfer progress, the prompt or both. Progress and prompt
 * changes update the stored state and go through draw, which builds the line with text and
 * render_line to fit the terminal's width. While a line editor runs, that line is handed to it as
 * its prompt; otherwise it is written straight to the stream. Other output has to be bracketed by
 * before_output, which wipes the line, and after_output, which brings it back from the state kept
 * meanwhile.
 */
#include "status_line.h"

#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "line_editor.h"

namespace norv_cli {
namespace {

constexpr int kBarWidth = 30;
constexpr int kMinBarWidth = 10;
// Seconds that must pass between draws before set_progress redraws for an ordinary step.
constexpr double kRedrawInterval = 0.1;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// "42 s" or "3:07" (minutes and seconds) or "2:03:07".
std::string duration(double seconds) {
    // Rounding comes before the unit is chosen, so 59.6 seconds reads "1:00" and not "60 s".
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

// The columns of the terminal out writes to; 80 when it cannot tell.
int columns(FILE* out) {
    winsize ws{};
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

}  // namespace

std::string StatusLine::byte_size(long long bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = (double)bytes / 1024;
    size_t unit = 0;
    // 1023.96 KiB would print as "1024.0 KiB": the next unit shows it.
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

// For example, 3145728 bytes in 2 seconds give "3.0 MiB", "2.00 s" and "1.5 MiB/s" after the name.
// A time of zero gives a rate of 0 instead of a division by zero.
std::string StatusLine::summary_line(const std::string& what, long long bytes, double seconds) {
    char time[32];
    if (seconds < 10)
        std::snprintf(time, sizeof time, "%.2f s", seconds);
    else if (seconds < 60)
        std::snprintf(time, sizeof time, "%.1f s", seconds);
    else
        std::snprintf(time, sizeof time, "%s", duration(seconds).c_str());
    double rate = seconds > 0 ? (double)bytes / seconds : 0;
    return what + "  " + byte_size(bytes) + "  " + time + "  " + byte_size(std::llround(rate)) + "/s";
}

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

// At detail 0 both times are shown, at 1 the time left goes, and at 2 only the bar remains. With a
// quarter done after 10 seconds, 10 * 0.75 / 0.25 gives "30 s left".
std::string StatusLine::render_progress(double fraction, double elapsed, int width, int detail) {
    std::string text = render_bar(fraction, width);
    if (!(elapsed >= 1) || detail >= 2)
        return text;
    text += "  " + duration(elapsed);
    // Without byte counts the time left is what the fraction's rate so far
    // gives.
    if (detail < 1 && fraction > 0 && fraction < 1 && std::isfinite(fraction))
        text += ", " + duration(elapsed * (1 - fraction) / fraction) + " left";
    return text;
}

// Each higher detail drops one more item: the time left, the rate, the total, then the bytes done.
// The rate uses gained, not bytes.done, so bytes present before timing began do not inflate it.
// With 30 of 50 MiB done, 10 of them gained in 5 seconds, the rate is 2.0 MiB/s and 10 s are left.
std::string StatusLine::render_transfer(double fraction, ByteCounts bytes, long long gained, double elapsed,
                                        int width, int detail) {
    std::string text = render_bar(fraction, width);
    if (detail >= 4)
        return text;
    text += "  " + byte_size(bytes.done);
    if (bytes.total > 0 && detail < 3)
        text += " / " + byte_size(bytes.total);
    if (!(elapsed >= 1) || detail >= 2)
        return text;
    double rate = gained > 0 ? (double)gained / elapsed : 0;
    text += "  " + byte_size(std::llround(rate)) + "/s";
    if (detail < 1 && bytes.total > bytes.done && rate > 0)
        text += "  " + duration((double)(bytes.total - bytes.done) / rate) + " left";
    return text;
}

std::string StatusLine::render_line(double fraction, const std::optional<ByteCounts>& bytes, long long gained,
                                    double elapsed, bool prompt, int columns, int typed) {
    std::string after = prompt ? "  norv> " : "";
    // A line that reaches the last column makes the terminal wrap, and a
    // wrapped line cannot be drawn again in place: the line ends before it,
    // and at a prompt one column more stays free for the next key, which
    // the editor shows before the bar can make room for it.
    int room = columns - 1 - (int)after.size() - std::max(0, typed) - (prompt ? 1 : 0);
    // On 80 columns with a prompt and nothing typed, room is 80 - 1 - 8 - 0 - 1 = 70.
    auto progress = [&](int width, int detail) {
        return bytes ? render_transfer(fraction, *bytes, gained, elapsed, width, detail)
                     : render_progress(fraction, elapsed, width, detail);
    };
    // The details go first, least needed first (the time left, the rate,
    // the total), then the bar's marks down to kMinBarWidth; then the
    // percentage alone; then nothing but the prompt.
    int levels = bytes ? 5 : 3;
    for (int detail = 0; detail < levels; detail++) {
        std::string line = progress(kBarWidth, detail);
        // Each mark is one column wide, so taking the excess off the bar makes the line fit
        // exactly. Up to 20 columns come off the bar at this detail level; a larger excess moves
        // on to the next level.
        int over = (int)line.size() - room;
        if (over <= 0)
            return line + after;
        if (kBarWidth - over >= kMinBarWidth)
            return progress(kBarWidth - over, detail) + after;
    }
    double f = !(fraction >= 0) ? 0 : std::min(fraction, 1.0);
    std::string percent = std::to_string((int)std::floor(f * 100)) + "%";
    if ((int)percent.size() <= room)
        return percent + after;
    // The bare prompt is returned even when it is wider than the room left.
    return prompt ? "norv> " : "";
}

std::string StatusLine::text() const {
    if (!progress_)
        return prompt_ ? "norv> " : "";
    long long gained = bytes_ ? bytes_->done - bytes_at_start_ : 0;
    int typed = editor_ && editor_->running() ? editor_->typed_columns() : 0;
    return render_line(fraction_, bytes_, gained, now() - started_, prompt_, columns(out_), typed);
}

// Null detaches the editor, after which draw writes to the stream itself.
void StatusLine::attach_editor(LineEditor* editor) {
    editor_ = editor;
    if (editor)
        editor->on_key([](void* ctx) { static_cast<StatusLine*>(ctx)->typed_changed(); }, this);
}

// Typed text takes columns from the progress part, so a key can change how much of it fits. The
// line is redrawn only when its text differs from what the editor was last given.
void StatusLine::typed_changed() {
    if (!enabled_ || !progress_ || !editor_ || !editor_->running())
        return;
    if (text() != shown_)
        draw();
}

void StatusLine::draw() {
    if (!enabled_)
        return;
    last_draw_ = now();
    if (editor_ && editor_->running()) {
        shown_ = text();
        editor_->set_prompt(shown_);
        drawn_ = true;
        return;
    }
    std::string line = "\r" + text() + "\033[K";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    // With neither progress nor prompt the write only blanked the line, so before_output has
    // nothing to wipe.
    drawn_ = progress_ || prompt_;
}

void StatusLine::set_progress(double fraction, std::optional<ByteCounts> bytes) {
    // A fraction or byte count that falls is taken as a new transfer, so the clock and the
    // starting byte count begin again; otherwise the rate would mix two transfers.
    bool went_back = fraction < fraction_ || (bytes && bytes_ && bytes->done < bytes_->done);
    if (!progress_ || went_back) {
        started_ = now();
        bytes_at_start_ = bytes ? bytes->done : 0;
    }
    bool was_shown = progress_;
    progress_ = true;
    fraction_ = fraction;
    bytes_ = bytes;
    // The new values are already stored, so a skipped draw loses nothing: the next one shows them.
    // The first report and a fraction of 1 are not held back.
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

// Leaves progress_ and prompt_ alone, since after_output decides from them whether to restore the
// line. Clearing drawn_ makes a second call in a row do nothing.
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
