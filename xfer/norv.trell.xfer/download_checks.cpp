// What a download must be, and how fast a transfer may go: the checksum
// the data must match (its digest is computed by the stream layer as the
// data arrives, on its engine thread for network sources, and compared here
// before the data replaces an older file or the matrix's text), the check
// of digests that servers send, the resource's time for the file, and the
// rate limit of downloads and uploads.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "download_internal.h"
#include "notices.h"

namespace {

// Pairs the lowercase spelling used in stored checksums and messages with its CFDigest algorithm.
// An entry needs a nonzero kind, because checksum_kind 0 means that no checksum is set.
struct algorithm_entry {
    const char* name;
    CFDigestAlgorithm kind;
};

const algorithm_entry kAlgorithms[] = {
    {"sha256", kCFDigestSHA256}, {"sha512", kCFDigestSHA512}, {"sha1", kCFDigestSHA1}, {"md5", kCFDigestMD5}};

// Finds the table's spelling for a kind, for messages; a kind that is not in the table gives "?"
// and never null.
const char* algorithm_name(long kind) {
    for (const algorithm_entry& a : kAlgorithms)
        if (a.kind == kind)
            return a.name;
    return "?";
}

// Two lowercase digits per byte, high half first: the byte 175 gives "af".
std::string hex_of(const unsigned char* value, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += kHex[value[i] >> 4];
        out += kHex[value[i] & 15];
    }
    return out;
}

// Value of one hex digit in either case, so 'F' gives 15, and -1 for any other character. The cast
// is needed because tolower is undefined for negative char values.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)tolower((unsigned char)c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

void refuse_checksum(norv_trell_xfer* x, const char* why) {
    trell_object_error(x, "trell.xfer: checksum refused: %s (ALGORITHM:HEX, with sha256, sha512, sha1 or md5)", why);
}

}  // namespace

// Parses the whole text into locals and writes to x only at the end, so a refused value leaves the
// earlier checksum in force. An empty text clears it; checksum_value then keeps its old bytes,
// which nothing here reads while the kind is 0.
long norv_trell_xfer_checksum_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv) {
    (void)attr;
    if (argc == 0 || argv == nullptr || argv->a_type != NORV_ATOM_SYM) {
        refuse_checksum(x, argc == 0 ? "no value given (\"\" sets none)" : "not a text");
        return 0;
    }
    const char* text = trell_atom_getsym(argv)->s_name;
    if (text[0] == 0) {
        x->checksum = ps_null;
        x->checksum_kind = 0;
        return 0;
    }
    const char* colon = strchr(text, ':');
    if (colon == nullptr) {
        refuse_checksum(x, "no ':' between the algorithm and the digest");
        return 0;
    }
    std::string name(text, (size_t)(colon - text));
    const algorithm_entry* found = nullptr;
    for (const algorithm_entry& a : kAlgorithms)
        if (strcasecmp(a.name, name.c_str()) == 0)
            found = &a;
    char why[160];
    if (found == nullptr) {
        // The name is cut to 40 characters so that the message fits in why, however long the text
        // was.
        snprintf(why, sizeof why, "unknown algorithm \"%.40s\"", name.c_str());
        refuse_checksum(x, why);
        return 0;
    }
    const char* hex = colon + 1;
    size_t size = (size_t)CFDigestGetSize(found->kind);
    size_t length = strlen(hex);
    // With sha256 the size is 32 and 64 digits are required. Checking this first keeps the loop
    // below inside both the text and value.
    if (length != 2 * size) {
        snprintf(why, sizeof why, "%s takes %zu hex digits, not %zu", found->name, 2 * size, length);
        refuse_checksum(x, why);
        return 0;
    }
    // 64 bytes is the size of a SHA-512 digest, the longest in the table; a longer algorithm would
    // need a larger buffer here and in norv_trell_xfer_verify_download.
    unsigned char value[64];
    for (size_t i = 0; i < size; i++) {
        int high = hex_digit(hex[2 * i]);
        int low = hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            refuse_checksum(x, "the digest is not hexadecimal");
            return 0;
        }
        // The digits "a7" become 10 * 16 + 7 = 167.
        value[i] = (unsigned char)(high * 16 + low);
    }
    // Rebuilds the text in one spelling, so "SHA256:AB..." is kept as "sha256:ab...". The record
    // that ifnewer keeps with a file contains this text and is compared exactly, so a change of
    // case alone does not force a new download.
    std::string normal = std::string(found->name) + ":" + hex_of(value, size);
    norv_symbol* sym = gensym(normal.c_str());
    if (sym == nullptr) {
        trell_object_error(x, "trell.xfer: out of memory");
        return 0;
    }
    x->checksum = sym;
    x->checksum_kind = found->kind;
    memcpy(x->checksum_value, value, size);
    return 0;
}

// A maxrate of 0 or less sets no property and leaves the stream's own behaviour. write must agree
// with the real type of stream, since it picks the cast.
static void set_rate(norv_trell_xfer* x, CFTypeRef stream, bool write) {
    if (x->maxrate <= 0)
        return;
    double rate = (double)x->maxrate;
    cf_ref<CFNumberRef> value(CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &rate));
    if (!value)
        return;
    if (write)
        CFWriteStreamSetProperty((CFWriteStreamRef)stream, kCFStreamPropertyMaxRate, value.get());
    else
        CFReadStreamSetProperty((CFReadStreamRef)stream, kCFStreamPropertyMaxRate, value.get());
}

void norv_trell_xfer_apply_upload_rate(norv_trell_xfer* x, CFWriteStreamRef stream) {
    set_rate(x, stream, true);
}

static bool is_listing(const xfer_info* info) {
    return info->source != nullptr && info->source == norv_trell_xfer_source_of(kSourceFTPListing);
}

// Called by norv_trell_xfer_finish_download for each new stream of a download, before the stream
// is opened.
void norv_trell_xfer_apply_data_settings(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    set_rate(x, stream, false);
    if (x->checksum_kind != 0) {
        // The digest is made once and handed to each later stream of the same transfer, such as a
        // retry with credentials. If it cannot be made, norv_trell_xfer_verify_download finds none
        // and fails the download.
        if (!info->digest)
            info->digest.reset(CFDigestCreate(kCFAllocatorDefault, x->checksum_kind));
        CFReadStreamSetProperty(stream, kCFStreamPropertyDataDigest, info->digest.get());
    }
    if (!x->serverdigest)
        CFReadStreamSetProperty(stream, kCFStreamPropertyHTTPCheckServerDigest, kCFBooleanFalse);
    // keeppartial: an FTP file's time tells a later download whether the
    // .part still belongs to it.
    if (x->filetime || x->keeppartial)
        CFReadStreamSetProperty(stream, kCFStreamPropertyFTPFetchModDate, kCFBooleanTrue);
    norv_trell_xfer_apply_conditional(x, info, stream);
}

// The checksum's cause when the bytes kept from an earlier run (the .part,
// read by the digest's thread) could not all be read; err: an errno value,
// -1 for a file that had become shorter.
static void keep_unread_part_cause(norv_trell_xfer* x, const char* url, int err, const char* kept) {
    // Both names start empty, so when the path cannot be found the message says "the partial file"
    // instead.
    char name[kXferTextMax] = "";
    char shown[kXferTextMax] = "";
    short folder = 0;
    if (x->local_file != 0 && path_infoforopensysfile(x->local_file, name, &folder) == 0)
        path_topathname(folder, name, shown);
    norv_trell_xfer_keep_cause(x, "checksum of %s could not be computed over the whole data: %s could not be read (%s); %s",
                               url, shown[0] ? shown : "the partial file",
                               err < 0 ? "it had become shorter" : strerror(err), kept);
}

// True lets the download stand: no checksum is set, the source is a folder listing, or the digest
// matches. Otherwise the error and its cause are kept for norv_trell_xfer_done to post.
bool norv_trell_xfer_verify_download(norv_trell_xfer* x, xfer_info* info) {
    if (x->checksum_kind == 0)
        return true;
    if (is_listing(info)) {
        trell_object_post(x, "trell.xfer: checksum not checked: %s is a folder listing", x->url_dl->s_name);
        return true;
    }
    size_t size = (size_t)CFDigestGetSize(x->checksum_kind);
    unsigned char value[64];
    CFDigestRef digest = info->digest.get();
    // The algorithm is compared before the value is fetched, because size comes from the current
    // checksum_kind. The length must also equal the stored byte count: if 1500 bytes are stored, a
    // digest over 1000 of them counts as not computed, not as a mismatch.
    bool computed = digest != nullptr && CFDigestGetAlgorithm(digest) == x->checksum_kind &&
                    CFDigestGetValue(digest, value) && CFDigestGetLength(digest) == norv_trell_xfer_stored_bytes(x);
    if (computed && memcmp(value, x->checksum_value, size) == 0)
        return true;

    // The password is hidden in a copy, since the symbol's own text is shared and must stay the
    // full URL.
    char url[kXferTextMax];
    snprintf(url, sizeof url, "%s", x->url_dl->s_name);
    norv_trell_xfer_hide_password(url);
    const char* kept = x->sink != nullptr ? x->sink->kept : "";
    norv_trell_xfer_keep_error(x, kCFStreamErrorDataDigestMismatch);
    if (computed)
        norv_trell_xfer_keep_cause(x, "checksum mismatch for %s: expected %s:%s, computed %s:%s; %s", url,
                                   algorithm_name(x->checksum_kind), hex_of(x->checksum_value, size).c_str(),
                                   algorithm_name(x->checksum_kind), hex_of(value, size).c_str(), kept);
    else if (int err = digest != nullptr ? CFDigestGetFileError(digest) : 0)
        keep_unread_part_cause(x, url, err, kept);
    else
        norv_trell_xfer_keep_cause(x, "checksum of %s could not be computed over the whole data; %s", url, kept);
    return false;
}

// Needs the read stream and the local file still open. It has to come before
// norv_trell_xfer_remember_checksum, whose record includes the file's time: changing the time
// afterwards would make the record stale and the next ifnewer download a whole one.
void norv_trell_xfer_apply_filetime(norv_trell_xfer* x) {
    // ifnewer asks with the file's time next time: it must be the resource's.
    if ((!x->filetime && !x->ifnewer) || x->info == nullptr || !x->info->read_stream || x->local_file == 0 ||
        is_listing(x->info))
        return;
    cf_ref<CFDateRef> date(
        (CFDateRef)CFReadStreamCopyProperty(x->info->read_stream.get(), kCFStreamPropertyResourceModDate));
    if (!date || CFGetTypeID(date.get()) != CFDateGetTypeID()) {
        // With ifnewer alone nobody asked for the resource's time, so its absence is not reported.
        if (!x->filetime)
            return;
        char url[kXferTextMax];
        snprintf(url, sizeof url, "%s", x->url_dl->s_name);
        norv_trell_xfer_hide_password(url);
        trell_object_post(x, "trell.xfer: %s gave no modification time; %s keeps the time it was saved", url,
                          x->target->s_name);
        return;
    }
    // CFDate counts from the start of 2001 and the file time from 1970, so an absolute time of 0
    // becomes 978307200.
    double seconds = CFDateGetAbsoluteTime(date.get()) + (double)kCFAbsoluteTimeIntervalSince1970;
    // A failure here is only posted; the download's outcome does not change.
    short err = sysfile_settime(x->local_file, seconds);
    if (err != 0)
        trell_object_post(x, "trell.xfer: could not set the time of %s: %s", x->target->s_name, strerror(err));
}
