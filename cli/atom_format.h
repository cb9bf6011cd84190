// Output text of atoms, message lines and matrix rows, as the host prints them.
#pragma once

#include <stddef.h>

#include <string>

#include "norv.h"

namespace norv_cli {

// A symbol's text as it appears in output: as is, or in double quotes with
// \" and \\ escapes when it is empty or holds a blank, a quote or a
// backslash. Control bytes (below 0x20, 0x7f) also force quotes and are
// written \xHH, so one event always stays on one line.
std::string format_symbol(const char* text);

// longs in decimal, floats as %g (whatever the C locale), symbols as above;
// an object atom is "<object>", an empty atom "<nothing>".
std::string format_atom(const norv_atom& a);

// "SELECTOR ATOM ATOM..." (a null selector counts as the empty symbol).
std::string format_message(const norv_symbol* sel, long argc, const norv_atom* argv);

// A line for the terminal: control bytes below 0x20 and 0x7f, and the
// C1 controls U+0080..U+009F in their UTF-8 form, written \xHH (each byte),
// so that no text a server or a URL controls can move the cursor or start
// an escape sequence. Every other byte stays as it is.
std::string shown_line(const std::string& line);

// One matrix row: its bytes up to the last non-zero one; bytes below 0x20,
// 0x7f and the backslash written \xHH (the backslash as \\).
std::string format_row(const unsigned char* bytes, size_t n);

}  // namespace norv_cli
