// The boundary of every exported C function of libcf and libnorv (for the
// libraries' own definitions, not for their callers). No C++ exception may
// leave a C function: it would unwind through callers that cannot catch it
// (plug-ins, curl's frames) and end the process. So each export is written
//
//     CFIndex CFReadStreamRead(CFReadStreamRef s, UInt8* buf, CFIndex len) EXPORT_MAIN_THREAD {
//         ...
//     } EXPORT_END(CFReadStreamRead, -1)
//
// EXPORT_MAIN_THREAD (or EXPORT_ANY_THREAD, for the calls that the engine
// threads may make too) opens a try block around the body; in a debug build
// EXPORT_MAIN_THREAD also ends the process, with a line naming the call,
// when it runs off the main thread. EXPORT_END catches everything, says on
// stderr what was thrown (out of memory silently: the failure it returns
// says so to the caller), returns the function's documented failure (empty
// for a void function) and records the name in the section (.export_boundaries) that
// scripts/check_export_boundaries.py reads: an export missing there fails
// the check.
//
// Each library defines EXPORT_BOUNDARY_LIBRARY, the prefix of its lines.
#pragma once

#ifdef __cplusplus

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <system_error>

namespace export_boundary {

// In a catch block: says what was thrown out of function (nothing for
// out of memory).
inline void report(const char* library, const char* function) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        fprintf(stderr, "%s: %s failed: %s\n", library, function, e.what());
    } catch (...) {
        fprintf(stderr, "%s: %s failed: an exception of unknown type\n", library, function);
    }
}

// In a catch block: the errno that describes what was thrown, for the calls
// whose failure is an errno value.
inline int error_number() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EIO;
    } catch (...) {
        return EIO;
    }
}

inline void require_main_thread(const char* library, const char* function) noexcept {
#ifndef NDEBUG
    static thread_local const bool on_main = gettid() == getpid();
    if (!on_main) {
        fprintf(stderr, "%s: %s called off the main thread\n", library, function);
        abort();
    }
#else
    (void)library;
    (void)function;
#endif
}

}  // namespace export_boundary

#define EXPORT_ANY_THREAD try {
#define EXPORT_MAIN_THREAD \
    try {                  \
        ::export_boundary::require_main_thread(EXPORT_BOUNDARY_LIBRARY, __func__);
#define EXPORT_END(name, ...)                                        \
    }                                                                \
    catch (...) {                                                    \
        ::export_boundary::report(EXPORT_BOUNDARY_LIBRARY, #name);   \
        return __VA_ARGS__;                                          \
    }                                                                \
    [[maybe_unused]] __attribute__((used, section(".export_boundaries"))) static const char \
        export_boundary_##name[] = #name;

#endif  // __cplusplus
