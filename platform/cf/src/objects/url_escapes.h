// Percent escapes of URL texts, shared by the URL parser and the public
// escape functions.
#pragma once

#include <string>
#include <string_view>

// Decodes every %XX escape of text into out. False when an escape is
// malformed (a "%" not followed by two hex digits).
bool URLDecodeAll(std::string_view text, std::string* out);

// Escapes text (UTF-8) as %XX per byte wherever a character may not stand in
// a URL (controls, blank, non-ASCII, " % < > \ ^ ` { | }) or is one of the
// ASCII characters in alsoEscape.
std::string URLEscape(std::string_view text, std::string_view alsoEscape);

// True for a hex digit; its value in *value.
bool URLHexValue(char c, int* value);
