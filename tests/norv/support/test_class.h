// A small wrapper class "test.obj" around an inner matrix class
// "test_inner", registered the way a plug-in registers its classes, with
// one attribute of each standard type, an alias, a custom accessor pair and
// a message of each kind. Handlers append to test_calls.
#pragma once

#include <string>
#include <vector>

#include "norv.h"

struct test_inner {
    norv_object ob;
    long dlsize;
};

struct test_obj {
    norv_object ob;
    void* obex;
    char flag;          // attributes "flag" and its alias "flagalias"; default 1
    long count;         // "count", default 7
    norv_symbol* name;  // "name", default "default"
    float gain;         // "gain", default 0.5
    long scaled;        // "scaled": custom accessors keep the value times 10
    norv_symbol* patch_file;  // the "#P" patch's filepath at creation
};

// Registers the classes once (as module "test.obj"); safe to call often.
void ensure_test_class();
test_obj* new_test_obj(std::vector<norv_atom> args = {});

// "SEL x argc a1 ..." per handler call, in order.
extern std::vector<std::string> test_calls;
extern long test_again_runs;  // runs of "again", which queues itself again

norv_atom long_atom(long v);
norv_atom float_atom(double v);
norv_atom sym_atom(const char* s);
