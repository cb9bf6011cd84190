// The bottom line of the prompt's terminal, on standard error: the progress
// bar of the latest "percent" report (with the object's byte counts when it
// keeps them) and the prompt. Output lines are printed above it: it is
// erased before each one and drawn again after. With a line editor, the bar
// is part of the editor's prompt, in front of the line being typed.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace norv_cli {

class LineEditor;

// What a transfer has moved so far, as its object counts it.
struct ByteCounts {
    long long done = 0;
    long long total = 0;  // 0: not known
};

class StatusLine {
public:
    explicit StatusLine(FILE* out) : out_(out) {}

    // Nothing is drawn unless enabled (at a prompt on a terminal).
    void enable(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    // The editor that owns the prompt from now on (null: none).
    void attach_editor(LineEditor* editor);

    // Shows the bar for a fraction (clamped to 0..1), with the byte counts
    // when the object has them, or removes it. The bar is drawn again at
    // most every 0.1 s while the fraction stays below 1.
    void set_progress(double fraction, std::optional<ByteCounts> bytes = std::nullopt);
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
    // detail 1 leaves out the time left, 2 the times.
    static std::string render_progress(double fraction, double elapsed, int width, int detail = 0);
    // The bar and the byte counts: "... 35%  35.0 MiB / 100.0 MiB" (the
    // total left out when not known), then, once a second has passed, the
    // rate of the bytes gained since the bar appeared and the time left at
    // that rate: "  4.5 MiB/s  15 s left".
    // detail 1 leaves out the time left, 2 the rate too, 3 the total too, 4
    // the byte counts.
    static std::string render_transfer(double fraction, ByteCounts bytes, long long gained, double elapsed,
                                       int width, int detail = 0);
    // The bottom line on a terminal of columns, typed columns of it taken by
    // the text being typed after the prompt: the progress (with the byte
    // counts when there are some), then the prompt when shown. It always
    // ends before the last column, since a line that wraps cannot be drawn
    // again in place: the details give way first, then the bar's marks
    // (down to 10), then all but the percentage, then the progress.
    static std::string render_line(double fraction, const std::optional<ByteCounts>& bytes, long long gained,
                                   double elapsed, bool prompt, int columns, int typed = 0);
    // The text typed changed: the bar is drawn again when it no longer fits.
    void typed_changed();
    // The line that stays when a transfer has ended: what, its size, the
    // time and the mean rate, "readme.txt  1.2 KiB  0.01 s  120.0 KiB/s".
    static std::string summary_line(const std::string& what, long long bytes, double seconds);
    // "512 B", "1.5 KiB", "12.3 MiB", "4.0 GiB" (binary units).
    static std::string byte_size(long long bytes);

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
    std::optional<ByteCounts> bytes_;
    double started_ = 0;    // when the bar appeared, or its fraction went back
    long long bytes_at_start_ = 0;
    double last_draw_ = -1;
    std::string shown_;  // the editor's prompt as last set
};

}  // namespace norv_cli
