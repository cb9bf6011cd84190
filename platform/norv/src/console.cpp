// Console: errors and notices of objects go to the host's console handler
// (default: one line on stderr), formatted in full, never truncated.
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "runtime.h"
#include "export_boundary.h"

namespace {

// The context and the object are ignored, so the printed line does not tell which object spoke.
void default_console(void*, void*, int is_error, const char* text) {
    fprintf(stderr, "%s%s\n", is_error ? "error: " : "", text);
}

// Never null, which lets console_text call it unchecked.
norv_console_fn g_console = default_console;
void* g_console_ctx = nullptr;

// Formats into a small buffer first and allocates only for longer text. The first pass uses a copy
// because vsnprintf consumes its list, and ap is still needed for the second.
std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    // n leaves out the terminator: 255 characters fit the buffer, while 256 need the second pass,
    // which writes 257 bytes and then trims the terminator.
    if ((size_t)n < sizeof small)
        return std::string(small, (size_t)n);
    std::string text((size_t)n + 1, '\0');
    vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize((size_t)n);
    return text;
}

}  // namespace

namespace norv_rt {

void console_text(void* obj, bool is_error, const char* text) {
    g_console(g_console_ctx, obj, is_error ? 1 : 0, text ? text : "");
}

void console_printf(void* obj, bool is_error, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    // The text lives only until this call returns, so a handler that keeps it must copy it.
    console_text(obj, is_error, text.c_str());
}

}  // namespace norv_rt

// A null fn restores the default handler.
void norv_set_console_handler(norv_console_fn fn, void* ctx) EXPORT_MAIN_THREAD {
    g_console = fn ? fn : default_console;
    // The context is dropped along with its handler.
    g_console_ctx = fn ? ctx : nullptr;
} EXPORT_END(norv_set_console_handler)

void trell_object_error(void* x, const char* fmt, ...) EXPORT_MAIN_THREAD {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    norv_rt::console_text(x, true, text.c_str());
} EXPORT_END(trell_object_error)

void trell_object_post(void* x, const char* fmt, ...) EXPORT_MAIN_THREAD {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    norv_rt::console_text(x, false, text.c_str());
} EXPORT_END(trell_object_post)
