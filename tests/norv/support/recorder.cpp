/*
 * Turns runtime callbacks into lines of text that tests can compare. A Recorder registers two
 * callbacks with itself as context; each casts that context back and appends one event, so outlet
 * and console output share a single sequence. format_message builds the atom text for outlet
 * events and is also called directly by the test class.
 */
#include "support/recorder.h"

#include <stdio.h>

std::string format_message(norv_symbol* sel, long argc, const norv_atom* argv) {
    std::string text = sel->s_name;
    for (long i = 0; i < argc; i++) {
        char buf[64];
        switch (argv[i].a_type) {
        case NORV_ATOM_LONG: snprintf(buf, sizeof buf, " %ld", argv[i].a_w.w_long); text += buf; break;
        case NORV_ATOM_FLOAT: snprintf(buf, sizeof buf, " %g", (double)argv[i].a_w.w_float); text += buf; break;
        case NORV_ATOM_SYM: text += " "; text += argv[i].a_w.w_sym->s_name; break;
        // An atom of another type still leaves a mark, so the number of arguments stays visible in
        // the text.
        default: text += " ?"; break;
        }
    }
    return text;
}

namespace {

void on_outlet(void* ctx, void* obj, int index, int dumpout, norv_symbol* sel, long argc, const norv_atom* argv) {
    auto* r = static_cast<Recorder*>(ctx);
    std::string head = (dumpout ? "dumpout " : "outlet ") + std::to_string(index) + ": ";
    r->events.push_back({obj, head + format_message(sel, argc, argv)});
}

void on_console(void* ctx, void* obj, int is_error, const char* text) {
    auto* r = static_cast<Recorder*>(ctx);
    r->events.push_back({obj, std::string(is_error ? "error: " : "post: ") + text});
}

}  // namespace

// The runtime keeps a raw pointer to this object, so it must stay at its address until the
// destructor resets both handlers.
Recorder::Recorder() {
    norv_set_outlet_handler(on_outlet, this);
    norv_set_console_handler(on_console, this);
}

Recorder::~Recorder() {
    norv_set_outlet_handler(nullptr, nullptr);
    norv_set_console_handler(nullptr, nullptr);
}

std::vector<std::string> Recorder::texts() const {
    std::vector<std::string> out;
    for (const Event& e : events)
        out.push_back(e.text);
    return out;
}
