// Rendering raw FTP folder listings (LIST output) into the object's listing
// lines, one per entry, in fixed columns:
//
//   drwxr-xr-x       ftp      ftp     4096  1/15/09 10:30 pub
//   lrwxrwxrwx       ftp      ftp        7  1/15/09 10:30 lib -> usr/lib
//
// mode (strmode), owner and group right-aligned in 9, size in 9 and a blank,
// date in 10 and time in 5 after the current locale's short styles, a blank
// each, the name, " -> " and the link target, then LF.
#pragma once

#include <stdint.h>

#include "cf.h"

enum {
    kListingTextArea = 32768,  // the listing text is handed over in pieces of at most this
    // Room for the longest line the field limits allow: mode 12, owner and
    // group 255 each, size 21, date and time 255 and a blank each, name 255,
    // " -> " and a link of 1023, LF and NUL.
    kListingLineSize = 4096,
};

// Receives one piece of listing text; false stops the rendering.
typedef bool (*listing_text_sink)(void* ctx, const char* text, long length);

enum ListingOutcome {
    kListingRendered,     // every complete entry went to the sink
    kListingUnparsable,   // the parser rejected the bytes, or an entry can never complete
    kListingSinkRefused,  // the sink returned false
};

// Renders one entry into line (kListingLineSize bytes): the line with its LF
// and a NUL, and its length. 0 when the entry is dropped (a value of the
// wrong kind, a date that cannot be made into text); line is then "".
long listing_render_entry(CFDictionaryRef entry, char* line);

// Parses the *pending + n raw bytes at the start of buffer (kXferBufferSize
// long), hands the lines of the complete entries to sink in order, moves the
// unfinished rest to the start of buffer and sets *pending to its length.
// The text of one call reaches sink in at least one piece, possibly empty.
ListingOutcome listing_render_chunk(UInt8* buffer, int32_t* pending, long n, listing_text_sink sink, void* ctx);

// At the end of the data: renders the *pending bytes left at the start of
// buffer as the last line, which had no line end, and sets *pending to 0.
ListingOutcome listing_render_end(UInt8* buffer, int32_t* pending, listing_text_sink sink, void* ctx);
