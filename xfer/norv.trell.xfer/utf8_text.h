// Cutting texts to fit fixed buffers without splitting a UTF-8 character.
#pragma once

#include <stddef.h>

// The length of the longest start of text (len bytes) that is at most max
// bytes long and ends at a character boundary: never in the middle of a
// multi-byte sequence.
inline size_t utf8_cut_length(const char* text, size_t len, size_t max) {
    if (len <= max)
        return len;
    size_t cut = max;
    // Continuation bytes are 10xxxxxx; step back onto the lead byte.
    while (cut > 0 && ((unsigned char)text[cut] & 0xC0) == 0x80)
        cut--;
    return cut;
}
