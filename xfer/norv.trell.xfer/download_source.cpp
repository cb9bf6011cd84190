// The read stream of each source kind: an HTTP GET request and its stream,
// an FTP stream with the object's login and mode, or a local file's stream;
// and the entries that tell the download's events what each kind does.
#include "download_internal.h"
#include "notices.h"
#include "sendable_text.h"
#include "url_login.h"

bool norv_trell_xfer_make_http_stream(xfer_info* info) {
    if (info->body_file) {
        // A new file stream each time: every stream sends the file from its start.
        cf_ref<CFReadStreamRef> body(CFReadStreamCreateWithFile(kCFAllocatorDefault, info->body_file.get()));
        info->read_stream.reset(body ? CFReadStreamCreateForStreamedHTTPRequest(kCFAllocatorDefault,
                                                                                info->request.get(), body.get())
                                     : nullptr);
    } else {
        info->read_stream.reset(CFReadStreamCreateForHTTPRequest(kCFAllocatorDefault, info->request.get()));
    }
    if (!info->read_stream)
        return false;
    // maxredirs 0 follows none: the 3xx is the answer.
    long most = info->owner->maxredirs;
    cf_ref<CFNumberRef> limit(CFNumberCreate(kCFAllocatorDefault, kCFNumberLongLongType, &most));
    if (!CFReadStreamSetProperty(info->read_stream.get(), kCFStreamPropertyHTTPShouldAutoredirect,
                                 most > 0 ? kCFBooleanTrue : kCFBooleanFalse) ||
        !limit || !CFReadStreamSetProperty(info->read_stream.get(), kCFStreamPropertyHTTPMaximumRedirects, limit.get())) {
        info->close_read_stream();
        return false;
    }
    // Asks for a compressed body and has it decoded.
    if (info->owner->compressed)
        CFReadStreamSetProperty(info->read_stream.get(), kCFStreamPropertyHTTPDecodesContent, kCFBooleanTrue);
    norv_trell_xfer_apply_timeout(info->owner, info->read_stream.get());
    norv_trell_xfer_apply_cookies(info->owner, info->read_stream.get());
    norv_trell_xfer_apply_netrc(info->owner, info->read_stream.get());
    return true;
}

bool norv_trell_xfer_make_ftp_stream(norv_trell_xfer* x, xfer_info* info, CFURLRef url) {
    info->read_stream.reset(CFReadStreamCreateWithFTPURL(kCFAllocatorDefault, url));
    if (!info->read_stream)
        return false;
    norv_trell_xfer_set_ftp_login(x, info->read_stream.get());
    CFReadStreamSetProperty(info->read_stream.get(), kCFStreamPropertyFTPFetchResourceInfo, kCFBooleanTrue);
    CFReadStreamSetProperty(info->read_stream.get(), kCFStreamPropertyFTPUsePassiveMode,
                            x->passive ? kCFBooleanTrue : kCFBooleanFalse);
    norv_trell_xfer_apply_timeout(x, info->read_stream.get());
    if (CFURLHasDirectoryPath(url))
        norv_trell_xfer_apply_listcommand(x, info->read_stream.get());
    return true;
}

// The stream of the source could not be made: a notice says why.
static bool no_stream(norv_trell_xfer* x, bool file_url) {
    norv_trell_xfer_notice_no_stream(x, x->url_dl->s_name, file_url);
    return false;
}

bool norv_trell_xfer_make_http_request(norv_trell_xfer* x, xfer_info* info, CFURLRef url, bool upload,
                                       bool* refused) {
    std::string method;
    *refused = !norv_trell_xfer_choose_body(x, info, upload, &method);
    if (*refused)
        return false;
    cf_ref<CFStringRef> name(CFStringCreateWithCString(kCFAllocatorDefault, method.c_str(), kCFStringEncodingUTF8));
    if (name)
        info->request.reset(
            CFHTTPMessageCreateRequest(kCFAllocatorDefault, name.get(), url, norv_trell_xfer_http_version(x)));
    if (!info->request)
        return false;
    norv_trell_xfer_apply_request_settings(x, info->request.get());
    *refused = !norv_trell_xfer_apply_body(x, info, upload);
    return !*refused && norv_trell_xfer_make_http_stream(info);
}

// The request of an HTTP download, with the object's request settings, its
// method and its body.
static bool make_http_source(norv_trell_xfer* x, xfer_info* info, CFURLRef url) {
    bool refused = false;
    return norv_trell_xfer_make_http_request(x, info, url, false, &refused) || (!refused && no_stream(x, false));
}

// A folder URL is a listing, when dir_list allows it.
static bool make_ftp_source(norv_trell_xfer* x, xfer_info* info, CFURLRef url, int32_t* kind) {
    if (CFURLHasDirectoryPath(url)) {
        if (!x->dir_list) {
            norv_trell_xfer_error(x, "trell.xfer: ftp url specifies a directory, but @dir_list is disabled.");
            norv_trell_xfer_notice(x, "%s names a folder (it ends in /): set @dir_list 1 for its listing, or name a "
                                      "file",
                                   x->url_dl->s_name);
            return false;
        }
        *kind = kSourceFTPListing;
    }
    // The login and the path go on FTP command lines.
    if (!norv_trell_xfer_credentials_sendable(x) ||
        !norv_trell_xfer_text_sendable(x, "ftp url", x->url_dl->s_name, true))
        return false;
    // Kept for the streams of resumed attempts.
    info->url.reset((CFURLRef)CFRetain(url));
    return norv_trell_xfer_make_ftp_stream(x, info, url) || no_stream(x, false);
}

// The size of a local file is known from the start.
static bool make_file_source(norv_trell_xfer* x, xfer_info* info, CFURLRef url) {
    info->read_stream.reset(CFReadStreamCreateWithFile(kCFAllocatorDefault, url));
    if (!info->read_stream)
        return no_stream(x, true);
    FSRef file_ref;
    if (CFURLGetFSRef(url, &file_ref)) {
        FSCatalogInfo catalog;
        if (FSGetCatalogInfo(&file_ref, kFSCatInfoDataSizes, &catalog, nullptr, nullptr, nullptr) == 0)
            info->set_expected_size((int64_t)catalog.dataLogicalSize);
    }
    return true;
}

static bool make_source_of_kind(norv_trell_xfer* x, xfer_info* info, CFURLRef url, int32_t* kind) {
    switch (*kind) {
    case kSourceHTTP:
    case kSourceHTTPS:
        return make_http_source(x, info, url);
    case kSourceFTP:
        return make_ftp_source(x, info, url, kind);
    case kSourceFile:
        return make_file_source(x, info, url);
    case kSourceNone:
        // No stream: finishing the start fails.
        norv_trell_xfer_notice_no_scheme(x, x->url_dl->s_name, "http, https, ftp, ftps, sftp or file");
        return true;
    default:
        norv_trell_xfer_error(x, "trell.xfer: bad scheme -- only http, https, ftp and file urls are supported");
        norv_trell_xfer_notice_scheme(x, url, "download", "http, https, ftp, ftps, sftp and file");
        *kind = kSourceNone;
        return false;
    }
}

bool norv_trell_xfer_make_source(norv_trell_xfer* x, xfer_info* info, CFURLRef url) {
    int32_t kind = norv_trell_xfer_url_kind(url);
    bool made = make_source_of_kind(x, info, url, &kind);
    info->source = norv_trell_xfer_source_of(kind);
    // A listing's line that an event ends in the middle waits in the
    // buffer for the next event.
    if (made && kind == kSourceFTPListing && !norv_trell_xfer_own_buffer(x, info))
        return false;
    return made;
}

// The last entry of a listing may have had no line end.
static bool listing_end_of_data(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef) {
    if (norv_trell_xfer_finish_listing(x, info))
        return true;
    norv_trell_xfer_end(x, info, kStatusFailure);
    return false;
}

// An HTTP upload keeps nothing of the answer but its status.
static bool discard_answer(norv_trell_xfer*, xfer_info*, long) {
    return true;
}

const xfer_source* norv_trell_xfer_upload_source() {
    static const xfer_source kUpload = {false,
                                        norv_trell_xfer_accept_http_response,
                                        norv_trell_xfer_http_end_of_data,
                                        discard_answer,
                                        norv_trell_xfer_http_answered,
                                        norv_trell_xfer_reopen_http};
    return &kUpload;
}

const xfer_source* norv_trell_xfer_source_of(int32_t kind) {
    // The HTTP answer is looked at until there is one, at the end of the
    // data too: a response without a body.
    static const xfer_source kHTTP = {false,
                                      norv_trell_xfer_accept_http_response,
                                      norv_trell_xfer_http_end_of_data,
                                      norv_trell_xfer_deliver_data,
                                      norv_trell_xfer_http_answered,
                                      norv_trell_xfer_reopen_http};
    static const xfer_source kFTP = {true,
                                     norv_trell_xfer_check_ftp_resource,
                                     norv_trell_xfer_ftp_end_of_data,
                                     norv_trell_xfer_deliver_data,
                                     norv_trell_xfer_ftp_answered,
                                     norv_trell_xfer_reopen_ftp};
    static const xfer_source kListing = {true, nullptr, listing_end_of_data, norv_trell_xfer_render_listing,
                                         nullptr, nullptr};
    static const xfer_source kFile = {false, nullptr, nullptr, norv_trell_xfer_deliver_data, nullptr, nullptr};
    switch (kind) {
    case kSourceHTTP:
    case kSourceHTTPS:
        return &kHTTP;
    case kSourceFTP:
        return &kFTP;
    case kSourceFTPListing:
        return &kListing;
    case kSourceFile:
        return &kFile;
    default:
        return nullptr;
    }
}
