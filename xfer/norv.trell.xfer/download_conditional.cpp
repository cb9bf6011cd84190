// Conditional downloads (ifnewer): a download onto a file that is already
// there asks its source first whether the resource has changed since. HTTP
// sends If-Modified-Since (the file's time) and If-None-Match (the ETag kept
// with the file in the extended attribute user.trell.etag, where the file
// system keeps them); a 304 keeps the file. FTP compares the server's MDTM
// and SIZE with the file's time and size before RETR. An unchanged resource
// leaves the file untouched and reports "download 1 PATH".
//
// With a checksum, only a file known to match it may be kept: a download
// that matched it records so with the file (user.trell.checksum: the
// checksum, the file's size and time), and a file without that record, or
// with another, is downloaded whole (and checked) rather than asked about.
// So a kept file is never hashed again, and never one that does not match.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "download_internal.h"
#include "notices.h"

namespace {

const char kEtagAttribute[] = "user.trell.etag";
const char kChecksumAttribute[] = "user.trell.checksum";

// What user.trell.checksum holds for a file of that time and size that
// matched x's checksum.
void checksum_record(norv_trell_xfer* x, double seconds, long long size, char* out, size_t room) {
    snprintf(out, room, "%s %lld %.9f", x->checksum->s_name, size, seconds);
}

// Whether the file name in folder (of that time and size) is recorded as
// matching x's checksum.
bool known_to_match(norv_trell_xfer* x, const char* name, short folder, double seconds, long long size) {
    char wanted[256];
    char kept[256];
    long length = (long)sizeof kept - 1;
    checksum_record(x, seconds, size, wanted, sizeof wanted);
    if (path_getxattr(name, folder, kChecksumAttribute, kept, &length) != 0)
        return false;
    kept[length] = 0;
    return strcmp(kept, wanted) == 0;
}

// An HTTP date (IMF-fixdate) of seconds since 1970, whatever the locale.
void http_date(double seconds, char* out, size_t size) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = (time_t)seconds;
    struct tm tm;
    gmtime_r(&t, &tm);
    snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool is_http(const xfer_info* info) {
    return info->source == norv_trell_xfer_source_of(kSourceHTTP) ||
           info->source == norv_trell_xfer_source_of(kSourceHTTPS);
}

bool is_ftp_file(const xfer_info* info) {
    return info->source == norv_trell_xfer_source_of(kSourceFTP);
}

}  // namespace

void norv_trell_xfer_prepare_conditional(norv_trell_xfer* x, xfer_info* info, CFURLRef url,
                                         norv_symbol* destination) {
    if (!x->ifnewer)
        return;
    char name[kXferTextMax] = "";
    short folder = norv_trell_xfer_destination_name(x, url, destination, name);
    if (name[0] == 0 || path_getfileinfo(name, folder, &info->older_time, &info->older_size) != 0)
        return;  // nothing there (or no regular file): an ordinary download
    if (x->checksum_kind != 0 && !known_to_match(x, name, folder, info->older_time, info->older_size)) {
        char path[kXferTextMax] = "";
        path_topathname(folder, name, path);
        trell_object_post(x, "trell.xfer: %s is not known to match the checksum; downloading it whole", path);
        return;
    }
    info->conditional = 1;
    char etag[1024];
    long length = (long)sizeof etag - 1;
    if (path_getxattr(name, folder, kEtagAttribute, etag, &length) == 0 && length > 0) {
        etag[length] = 0;
        info->older_etag.reset(CFStringCreateWithCString(kCFAllocatorDefault, etag, kCFStringEncodingUTF8));
    }
}

void norv_trell_xfer_apply_conditional(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    (void)x;
    if (info->conditional != 1)
        return;
    // A request with a body asks anew: its answer is its own, never the
    // file's older copy.
    if (info->has_body) {
        info->conditional = 0;
        return;
    }
    info->conditional = 2;
    if (is_http(info) && info->request) {
        // The ETag alone when there is one: a server must then ignore
        // If-Modified-Since, and some (nginx) would instead require both,
        // the date to the second.
        if (info->older_etag) {
            CFHTTPMessageSetHeaderFieldValue(info->request.get(), CFSTR("If-None-Match"), info->older_etag.get());
        } else {
            char date[64];
            http_date(info->older_time, date, sizeof date);
            cf_ref<CFStringRef> since(CFStringCreateWithCString(kCFAllocatorDefault, date, kCFStringEncodingASCII));
            CFHTTPMessageSetHeaderFieldValue(info->request.get(), CFSTR("If-Modified-Since"), since.get());
        }
    } else if (is_ftp_file(info)) {
        cf_ref<CFDateRef> when(CFDateCreate(kCFAllocatorDefault, info->older_time - (double)kCFAbsoluteTimeIntervalSince1970));
        long long size = info->older_size;
        cf_ref<CFNumberRef> bytes(CFNumberCreate(kCFAllocatorDefault, kCFNumberLongLongType, &size));
        CFReadStreamSetProperty(stream, kCFStreamPropertyFTPUnchangedSince, when.get());
        CFReadStreamSetProperty(stream, kCFStreamPropertyFTPUnchangedSize, bytes.get());
    } else {
        info->conditional = 0;  // a local file is read whole
    }
}

bool norv_trell_xfer_resource_unchanged(xfer_info* info) {
    if (info->conditional == 0 || !info->read_stream)
        return false;
    if (is_http(info)) {
        cf_ref<CFHTTPMessageRef> response(
            (CFHTTPMessageRef)CFReadStreamCopyProperty(info->read_stream.get(), kCFStreamPropertyHTTPResponseHeader));
        return response && CFHTTPMessageGetResponseStatusCode(response.get()) == 304;
    }
    return CFReadStreamCopyProperty(info->read_stream.get(), kCFStreamPropertyResourceUnchanged) ==
           (CFTypeRef)kCFBooleanTrue;
}

bool norv_trell_xfer_keep_unchanged(norv_trell_xfer* x, xfer_info* info) {
    if (!norv_trell_xfer_resource_unchanged(info))
        return false;
    norv_trell_xfer_discard_destination(x);
    trell_object_post(x, "trell.xfer: not modified; kept %s", x->target->s_name);
    return true;
}

void norv_trell_xfer_remember_validators(norv_trell_xfer* x) {
    xfer_info* info = x->info;
    if (!x->ifnewer || info == nullptr || !info->read_stream || !is_http(info))
        return;
    cf_ref<CFHTTPMessageRef> response(
        (CFHTTPMessageRef)CFReadStreamCopyProperty(info->read_stream.get(), kCFStreamPropertyHTTPResponseHeader));
    cf_ref<CFStringRef> etag(response ? CFHTTPMessageCopyHeaderFieldValue(response.get(), CFSTR("ETag")) : nullptr);
    const char* text = etag ? CFStringGetCStringPtr(etag.get(), kCFStringEncodingUTF8) : nullptr;
    // A file system without extended attributes keeps none: the file's
    // time alone is asked about next time.
    if (text != nullptr && text[0] != 0)
        sysfile_setxattr(x->local_file, kEtagAttribute, text, (long)strlen(text));
}

void norv_trell_xfer_remember_checksum(norv_trell_xfer* x) {
    double seconds = 0;
    long long size = 0;
    if (!x->ifnewer || x->checksum_kind == 0 || sysfile_getinfo(x->local_file, &seconds, &size) != 0)
        return;
    char record[256];
    checksum_record(x, seconds, size, record, sizeof record);
    sysfile_setxattr(x->local_file, kChecksumAttribute, record, (long)strlen(record));
}
