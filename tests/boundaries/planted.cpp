// A small library for the tests of the export boundary: wrapped exports
// whose bodies throw or must run on the main thread, and one export planted
// without the boundary, which the check must name.
#include <new>
#include <system_error>

#include "export_boundary.h"

extern "C" {

int planted_throws(int code) EXPORT_ANY_THREAD {
    throw std::system_error(code, std::generic_category(), "thread creation");
} EXPORT_END(planted_throws, -1)

void* planted_out_of_memory(void) EXPORT_ANY_THREAD {
    throw std::bad_alloc();
} EXPORT_END(planted_out_of_memory, nullptr)

int planted_errno(int code) EXPORT_ANY_THREAD {
    throw std::system_error(code, std::generic_category());
} EXPORT_END(planted_errno, export_boundary::error_number())

int planted_main_only(void) EXPORT_MAIN_THREAD {
    return 1;
} EXPORT_END(planted_main_only, 0)

int planted_unwrapped(void) {
    return 0;
}

}  // extern "C"
