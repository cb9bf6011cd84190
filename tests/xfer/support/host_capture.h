// Test support: registers the plug-in's classes in this process and records
// what objects send (outlet messages and console lines) in order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "norv.h"

// Runs the plug-in's entry once per process (the classes stay registered).
void register_trell_xfer();

// One thing an object sent, formatted like the norv host's output lines:
// "outlet 0: trell_matrix u1", "dumpout: download 1 matrix",
// "error: trell.xfer: error 401", "post: ...".
struct HostEvent {
    void* obj;
    std::string line;
};

// Installs the outlet and console handlers while it lives.
class HostCapture {
public:
    HostCapture();
    ~HostCapture();
    HostCapture(const HostCapture&) = delete;
    HostCapture& operator=(const HostCapture&) = delete;

    std::vector<std::string> lines() const;  // every event's line, in order
    void clear() { events_.clear(); }

    // Called for every outlet message after it is recorded (to call back into
    // the object from inside a report).
    std::function<void(void* obj, norv_symbol* sel, long argc, const norv_atom* argv)> on_outlet;

private:
    static void outlet_fn(void* ctx, void* obj, int index, int dumpout, norv_symbol* sel, long argc,
                          const norv_atom* argv);
    static void console_fn(void* ctx, void* obj, int is_error, const char* text);
    std::vector<HostEvent> events_;
};

std::string format_atoms(long argc, const norv_atom* argv);
