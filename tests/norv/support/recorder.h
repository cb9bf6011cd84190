// Records what the runtime sends to the host: outlet messages and console
// texts, each as one line of text, in order.
#pragma once

#include <string>
#include <vector>

#include "norv.h"

struct Recorder {
    struct Event {
        void* obj;
        std::string text;  // "outlet N: SEL ATOMS", "dumpout N: SEL ATOMS", "error: TEXT", "post: TEXT"
    };
    std::vector<Event> events;

    Recorder();   // installs itself as the outlet and console handler
    ~Recorder();  // restores the defaults

    std::vector<std::string> texts() const;
    void clear() { events.clear(); }
};

// "SEL a1 a2": longs in decimal, floats as %g, symbols as their text.
std::string format_message(norv_symbol* sel, long argc, const norv_atom* argv);
