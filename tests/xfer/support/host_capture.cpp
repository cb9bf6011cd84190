/*
 * Turns what the host's objects send into plain text lines that a test can compare. The
 * constructor hands the capture to the host as the handlers' context; outlet_fn and console_fn
 * cast it back and append to events_, so outlet messages and console lines share one order.
 */
#include "host_capture.h"

#include <stdio.h>

extern "C" int norv_trell_xfer_main();

void register_trell_xfer() {
    static bool done = false;
    if (!done) {
        norv_register_module("trell.xfer", norv_trell_xfer_main);
        done = true;
    }
}

// Each atom brings its own leading space, so the text goes straight after a selector: 1 and matrix
// give " 1 matrix", and no atoms give an empty text.
std::string format_atoms(long argc, const norv_atom* argv) {
    std::string out;
    char buf[64];
    for (long i = 0; i < argc; i++) {
        out += ' ';
        switch (argv[i].a_type) {
        case NORV_ATOM_LONG:
            snprintf(buf, sizeof buf, "%ld", argv[i].a_w.w_long);
            out += buf;
            break;
        case NORV_ATOM_FLOAT:
            snprintf(buf, sizeof buf, "%g", (double)argv[i].a_w.w_float);
            out += buf;
            break;
        case NORV_ATOM_SYM:
            out += argv[i].a_w.w_sym ? argv[i].a_w.w_sym->s_name : "(null)";
            break;
        default:
            out += "?";
            break;
        }
    }
    return out;
}

HostCapture::HostCapture() {
    norv_set_outlet_handler(&HostCapture::outlet_fn, this);
    norv_set_console_handler(&HostCapture::console_fn, this);
}

HostCapture::~HostCapture() {
    // The handlers must not keep a pointer to this object once it is gone.
    norv_set_outlet_handler(nullptr, nullptr);
    norv_set_console_handler(nullptr, nullptr);
}

std::vector<std::string> HostCapture::lines() const {
    std::vector<std::string> out;
    for (const HostEvent& e : events_)
        out.push_back(e.line);
    return out;
}

void HostCapture::outlet_fn(void* ctx, void* obj, int index, int dumpout, norv_symbol* sel, long argc,
                            const norv_atom* argv) {
    HostCapture* self = (HostCapture*)ctx;
    std::string line = dumpout ? "dumpout: " : "outlet " + std::to_string(index) + ": ";
    line += sel ? sel->s_name : "(null)";
    line += format_atoms(argc, argv);
    self->events_.push_back({obj, line});
    // Runs after the push, so lines sent from inside the callback come later in events_ than the
    // message that caused them.
    if (self->on_outlet)
        self->on_outlet(obj, sel, argc, argv);
}

void HostCapture::console_fn(void* ctx, void* obj, int is_error, const char* text) {
    HostCapture* self = (HostCapture*)ctx;
    self->events_.push_back({obj, std::string(is_error ? "error: " : "post: ") + text});
}
