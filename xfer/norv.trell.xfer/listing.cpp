// FTP folder listings: each raw entry parsed where it lies in the transfer
// buffer, rendered into one line (format in listing.h), the lines handed to
// the download's data sink; an entry cut between two reads waits at the
// start of the buffer for the rest.
#include "listing.h"

#include <bsd/string.h>
#include <string.h>

#include "download_internal.h"
#include "notices.h"
#include "utf8_text.h"

enum {
    kFieldSize = 256,  // owner, group, date, time and name, with the NUL
    kLinkSize = 1024,  // the link target, with the NUL
};

// Appends text as it is (the bound keeps the line within its buffer).
static void text_append(char* line, long* len, const char* text, size_t length) {
    if (*len + (long)length >= kListingLineSize)
        length = (size_t)(kListingLineSize - 1 - *len);
    memcpy(line + *len, text, length);
    *len += (long)length;
    line[*len] = 0;
}

// Appends a column: text right-aligned in width bytes. A text that fills
// its width gets a blank in front when the line so far does not end in
// one, so that no two columns ever run together.
static void column_append(char* line, long* len, const char* text, size_t length, long width) {
    long pad = width - (long)length;
    if (pad <= 0 && *len > 0 && line[*len - 1] != ' ')
        pad = 1;
    if (pad < 0)
        pad = 0;
    if (*len + pad + (long)length >= kListingLineSize)
        return;  // cannot happen within the field limits; the bound keeps the line
    memset(line + *len, ' ', (size_t)pad);
    memcpy(line + *len + pad, text, length);
    *len += pad + (long)length;
    line[*len] = 0;
}

// The same with a piece that ends in one blank (the size, the time).
static void column_append_blank(char* line, long* len, const char* text, size_t length, long width) {
    column_append(line, len, text, length, width);
    if (*len + 1 < kListingLineSize) {
        line[(*len)++] = ' ';
        line[*len] = 0;
    }
}

// Converts a string field into out (size bytes with its NUL). A text too
// long for the field is cut at a character boundary; in ASCII each
// character beyond ASCII shows as "?".
static void copy_field(CFStringRef s, char* out, size_t size, CFStringEncoding encoding) {
    if (CFStringGetCString(s, out, (CFIndex)size, encoding))
        return;

    const char* utf8 = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    size_t len = strlen(utf8);
    if (encoding != kCFStringEncodingASCII) {
        size_t cut = utf8_cut_length(utf8, len, size - 1);
        memcpy(out, utf8, cut);
        out[cut] = 0;
        return;
    }
    size_t o = 0;
    for (size_t i = 0; i < len && o < size - 1; i++) {
        unsigned char c = (unsigned char)utf8[i];
        if (c < 0x80)
            out[o++] = (char)c;
        else if ((c & 0xC0) != 0x80)
            out[o++] = '?';
    }
    out[o] = 0;
}

// Looks a value up: false when it is present with another kind than
// wanted (the entry is then dropped); *value is the value or null.
static bool lookup(CFDictionaryRef entry, CFStringRef key, CFTypeID wanted, CFTypeRef* value) {
    *value = CFDictionaryGetValue(entry, key);
    return *value == nullptr || CFGetTypeID(*value) == wanted;
}

// The date and the time texts of the current locale's short styles, into
// two kFieldSize buffers. False when any of the objects cannot be made.
static bool format_date(CFDateRef date, char* date_text, char* time_text) {
    CFLocaleRef locale = CFLocaleCopyCurrent();
    CFDateFormatterRef date_formatter = nullptr;
    CFDateFormatterRef time_formatter = nullptr;
    CFStringRef date_string = nullptr;
    CFStringRef time_string = nullptr;
    bool made = false;

    if (locale != nullptr)
        date_formatter = CFDateFormatterCreate(kCFAllocatorDefault, locale, kCFDateFormatterShortStyle,
                                               kCFDateFormatterNoStyle);
    if (date_formatter != nullptr)
        time_formatter = CFDateFormatterCreate(kCFAllocatorDefault, locale, kCFDateFormatterNoStyle,
                                               kCFDateFormatterShortStyle);
    if (time_formatter != nullptr)
        date_string = CFDateFormatterCreateStringWithDate(kCFAllocatorDefault, date_formatter, date);
    if (date_string != nullptr)
        time_string = CFDateFormatterCreateStringWithDate(kCFAllocatorDefault, time_formatter, date);
    if (time_string != nullptr) {
        copy_field(date_string, date_text, kFieldSize, kCFStringEncodingUTF8);
        copy_field(time_string, time_text, kFieldSize, kCFStringEncodingUTF8);
        made = true;
    }

    if (time_string != nullptr)
        CFRelease(time_string);
    if (date_string != nullptr)
        CFRelease(date_string);
    if (time_formatter != nullptr)
        CFRelease(time_formatter);
    if (date_formatter != nullptr)
        CFRelease(date_formatter);
    if (locale != nullptr)
        CFRelease(locale);
    return made;
}

// The columns of an entry, in order. Each appends its column to line when
// the entry has the value, and is false when the value is of the wrong
// type or cannot be shown: the entry is then dropped.

// The type and mode as "drwxr-xr-x ".
static bool render_mode(CFDictionaryRef entry, char* line, long* len) {
    CFTypeRef value = nullptr;
    if (!lookup(entry, kCFFTPResourceType, CFNumberGetTypeID(), &value))
        return false;
    if (value == nullptr)
        return true;
    int32_t type = 0;
    CFNumberGetValue((CFNumberRef)value, kCFNumberSInt32Type, &type);
    if (!lookup(entry, kCFFTPResourceMode, CFNumberGetTypeID(), &value))
        return false;
    if (value != nullptr) {
        int32_t mode = 0;
        char mode_text[12];
        CFNumberGetValue((CFNumberRef)value, kCFNumberSInt32Type, &mode);
        strmode((mode_t)(((uint32_t)type << 12) + (uint32_t)mode), mode_text);
        text_append(line, len, mode_text, strlen(mode_text));
        text_append(line, len, " ", 1);
    }
    return true;
}

// The owner or the group, in a column of 9.
static bool render_name_column(CFDictionaryRef entry, CFStringRef key, char* line, long* len) {
    CFTypeRef value = nullptr;
    if (!lookup(entry, key, CFStringGetTypeID(), &value))
        return false;
    if (value != nullptr) {
        char field[kFieldSize];
        copy_field((CFStringRef)value, field, sizeof field, kCFStringEncodingASCII);
        column_append(line, len, field, strlen(field), 9);
    }
    return true;
}

// The size, right-aligned in 9.
static bool render_size(CFDictionaryRef entry, char* line, long* len) {
    CFTypeRef value = nullptr;
    if (!lookup(entry, kCFFTPResourceSize, CFNumberGetTypeID(), &value))
        return false;
    if (value == nullptr)
        return true;
    int64_t size = 0;
    CFNumberGetValue((CFNumberRef)value, kCFNumberSInt64Type, &size);
    // Digits from the end: no format string for the commonest column.
    char digits[24];
    char* at = digits + sizeof digits;
    uint64_t magnitude = size < 0 ? 0 - (uint64_t)size : (uint64_t)size;
    do {
        *--at = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (size < 0)
        *--at = '-';
    column_append_blank(line, len, at, (size_t)(digits + sizeof digits - at), 9);
    return true;
}

// The modification date and the time or year, in 10 and 5.
static bool render_date(CFDictionaryRef entry, char* line, long* len) {
    CFTypeRef value = nullptr;
    if (!lookup(entry, kCFFTPResourceModDate, CFDateGetTypeID(), &value))
        return false;
    if (value == nullptr)
        return true;
    char day[kFieldSize];
    char time_or_year[kFieldSize];
    if (!format_date((CFDateRef)value, day, time_or_year))
        return false;
    column_append_blank(line, len, day, strlen(day), 10);
    column_append_blank(line, len, time_or_year, strlen(time_or_year), 5);
    return true;
}

// The file's name, and " -> TARGET" for a link.
static bool render_file_name(CFDictionaryRef entry, char* line, long* len) {
    CFTypeRef value = nullptr;
    if (!lookup(entry, kCFFTPResourceName, CFStringGetTypeID(), &value))
        return false;
    if (value == nullptr)
        return true;
    char field[kFieldSize];
    copy_field((CFStringRef)value, field, sizeof field, kCFStringEncodingUTF8);
    if (*len > 0 && line[*len - 1] != ' ')
        text_append(line, len, " ", 1);  // after an owner or group column
    text_append(line, len, field, strlen(field));
    if (!lookup(entry, kCFFTPResourceLink, CFStringGetTypeID(), &value))
        return false;
    if (value != nullptr) {
        char link[kLinkSize];
        copy_field((CFStringRef)value, link, sizeof link, kCFStringEncodingUTF8);
        if (link[0] != 0) {
            text_append(line, len, " -> ", 4);
            text_append(line, len, link, strlen(link));
        }
    }
    return true;
}

long listing_render_entry(CFDictionaryRef entry, char* line) {
    long len = 0;
    line[0] = 0;
    bool shown = render_mode(entry, line, &len) && render_name_column(entry, kCFFTPResourceOwner, line, &len) &&
                 render_name_column(entry, kCFFTPResourceGroup, line, &len) && render_size(entry, line, &len) &&
                 render_date(entry, line, &len) && render_file_name(entry, line, &len);
    if (!shown) {
        line[0] = 0;
        return 0;
    }
    text_append(line, &len, "\n", 1);
    return len;
}

ListingOutcome listing_render_chunk(UInt8* buffer, int32_t* pending, long n, listing_text_sink sink, void* ctx) {
    char text[kListingTextArea];
    char line[kListingLineSize];
    long used = 0;
    UInt8* unparsed = buffer;
    long left = *pending + n;

    while (left > 0) {
        CFDictionaryRef entry = nullptr;
        CFIndex consumed = CFFTPCreateParsedResourceListing(nullptr, unparsed, left, &entry);
        if (consumed == -1 || consumed > left) {
            if (entry != nullptr)
                CFRelease(entry);
            return kListingUnparsable;
        }
        if (consumed <= 0)
            break;  // the start of an entry that is not complete yet
        if (entry != nullptr) {
            long len = listing_render_entry(entry, line);
            CFRelease(entry);
            // A full area goes to the sink first, so that no line is lost.
            if (len > 0 && used + len > kListingTextArea) {
                if (!sink(ctx, text, used))
                    return kListingSinkRefused;
                used = 0;
            }
            memcpy(text + used, line, (size_t)len);
            used += len;
        }
        unparsed += consumed;
        left -= consumed;
    }

    if (left > 0 && unparsed != buffer)
        memmove(buffer, unparsed, (size_t)left);
    *pending = (int32_t)left;
    // An entry that fills the whole buffer can never be completed: the
    // next read would have no room.
    if (left >= kXferBufferSize)
        return kListingUnparsable;
    if (!sink(ctx, text, used))
        return kListingSinkRefused;
    return kListingRendered;
}

ListingOutcome listing_render_end(UInt8* buffer, int32_t* pending, listing_text_sink sink, void* ctx) {
    if (*pending == 0)
        return kListingRendered;
    // The last line had no line end: the end of the data ends it. An empty
    // line after it tells a VMS name that waits for its second line that
    // none comes (it is then a line skipped). The rendering always leaves
    // room for one more byte, and mostly for two.
    long ends = *pending + 2 <= kXferBufferSize ? 2 : 1;
    memset(buffer + *pending, '\n', (size_t)ends);
    ListingOutcome outcome = listing_render_chunk(buffer, pending, ends, sink, ctx);
    *pending = 0;  // what is still waiting (a VMS name without its second line) can never complete
    return outcome;
}

static bool listing_to_download(void* ctx, const char* text, long length) {
    return norv_trell_xfer_store_data((norv_trell_xfer*)ctx, text, length);
}

// Renders the listing bytes of one bytes-available event into the
// download's destination. False when the failure ending is due: the listing
// cannot be parsed, or its text could not be stored (the error is posted).
bool norv_trell_xfer_render_listing(norv_trell_xfer* x, xfer_info* info, long n) {
    ListingOutcome outcome = listing_render_chunk(info->buffer, &info->pending, n, listing_to_download, x);
    if (outcome == kListingUnparsable) {
        norv_trell_xfer_error(x, "trell.xfer: error parsing directory listing. aborting");
        return false;
    }
    return outcome == kListingRendered;
}

// Renders what the end of the data completes: a last entry without a line
// end. False when the failure ending is due (the error is posted).
// Then says which lines of the listing could not be read.
bool norv_trell_xfer_finish_listing(norv_trell_xfer* x, xfer_info* info) {
    ListingOutcome outcome = listing_render_end(info->buffer, &info->pending, listing_to_download, x);
    if (outcome == kListingUnparsable) {
        norv_trell_xfer_error(x, "trell.xfer: error parsing directory listing. aborting");
        return false;
    }
    if (outcome != kListingRendered)
        return false;
    UInt8 first[256];
    CFIndex length = 0;
    CFIndex skipped = CFFTPListingGetSkippedLines(first, (CFIndex)sizeof first, &length);
    if (skipped > 0)
        norv_trell_xfer_notice_skipped_lines(x, x->url_dl ? x->url_dl->s_name : "", (long)skipped, first, (long)length);
    return true;
}

void norv_trell_xfer_apply_listcommand(norv_trell_xfer* x, CFReadStreamRef stream) {
    const char* command = x->listcommand ? x->listcommand->s_name : "list";
    CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, command, kCFStringEncodingUTF8);
    if (value == nullptr)
        return;
    CFReadStreamSetProperty(stream, kCFStreamPropertyFTPListCommand, value);
    CFRelease(value);
}
