/*
 * Turns atoms, symbols, message lines, matrix rows and terminal lines into printable text, writing
 * control bytes as \xHH. format_message builds on format_atom, and both take a symbol's text
 * through format_symbol. The functions keep no state and differ in what they escape: format_row
 * doubles a backslash but adds no quotes, while shown_line leaves backslashes and quotes alone.
 */
#include "atom_format.h"

#include <charconv>
#include <cstdio>

namespace norv_cli {
namespace {

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

void append_hex(std::string* out, unsigned char c) {
    // Four characters and the terminating null fill this exactly: 0x1b gives \x1b.
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out->append(buf);
}

// %g without the C locale's decimal separator.
std::string format_float(double v) {
    char buf[64];
    // General format with precision 6 turns 0.5 into 0.5 and 1000000 into 1e+06. to_chars writes
    // no terminating null, so the string has to end at res.ptr.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    return std::string(buf, res.ptr);
}

}  // namespace

std::string format_symbol(const char* text) {
    if (!text || !*text)
        return "\"\"";
    bool quote = false;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p == ' ' || *p == '"' || *p == '\\' || is_control(*p)) {
            quote = true;
            break;
        }
    }
    if (!quote)
        return text;
    std::string out = "\"";
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p == '"' || *p == '\\') {
            out.push_back('\\');
            out.push_back((char)*p);
        } else if (is_control(*p)) {
            append_hex(&out, *p);
        } else {
            out.push_back((char)*p);
        }
    }
    out.push_back('"');
    return out;
}

std::string shown_line(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); i++) {
        unsigned char c = (unsigned char)line[i];
        // Zero stands for the byte after the last one, so a final 0xc2 fails the range test and is
        // copied as it is.
        unsigned char next = i + 1 < line.size() ? (unsigned char)line[i + 1] : 0;
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            append_hex(&out, c);
            append_hex(&out, next);
            i++;
        } else if (is_control(c)) {
            append_hex(&out, c);
        } else {
            out.push_back((char)c);
        }
    }
    return out;
}

std::string format_atom(const norv_atom& a) {
    switch (a.a_type) {
    case NORV_ATOM_LONG:
        return std::to_string(a.a_w.w_long);
    case NORV_ATOM_FLOAT:
        return format_float(a.a_w.w_float);
    case NORV_ATOM_SYM:
        return format_symbol(a.a_w.w_sym ? a.a_w.w_sym->s_name : "");
    case NORV_ATOM_OBJ:
        return "<object>";
    default:
        return "<nothing>";
    }
}

std::string format_message(const norv_symbol* sel, long argc, const norv_atom* argv) {
    std::string out = format_symbol(sel ? sel->s_name : "");
    for (long i = 0; argv && i < argc; i++) {
        out.push_back(' ');
        out += format_atom(argv[i]);
    }
    return out;
}

std::string format_row(const unsigned char* bytes, size_t n) {
    // Trimmed before escaping, so zeros inside the row survive: the bytes a 0 b 0 0 give a\x00b,
    // and a row of zeros gives an empty string.
    while (n > 0 && bytes[n - 1] == 0)
        n--;
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = bytes[i];
        if (c == '\\')
            out.append("\\\\");
        else if (is_control(c))
            append_hex(&out, c);
        else
            out.push_back((char)c);
    }
    return out;
}

}  // namespace norv_cli
