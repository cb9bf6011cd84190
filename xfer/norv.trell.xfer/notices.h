// The console notices that say why a transfer failed, beside the console
// errors whose texts patches rely on: "trell.xfer: error N" is followed by
// the cause of N and its subject ("trell.xfer: connection refused by
// 127.0.0.1 port 1"), and a failure found by the object itself is named
// where it is found. A password is never part of a notice.
#pragma once

#include <string>

#include "cf_ref.h"
#include "norv_trell_xfer.h"

#define XFER_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Every text the object shows goes through here: each URL in it keeps
// user@ only, and every secret the object knows (the password attribute,
// the passwords written into url_dl, url_ul and the proxy settings of the
// environment, as typed, decoded and escaped) becomes "******". Masked
// whole, before anything is cut, so that no part of a secret is left.
void norv_trell_xfer_mask(const norv_trell_xfer* x, std::string* text);

// trell_object_error and trell_object_post for the object's own texts:
// masked, then cut to kXferTextMax bytes.
void norv_trell_xfer_error(norv_trell_xfer* x, const char* format, ...) XFER_PRINTF(2, 3);
void norv_trell_xfer_post(norv_trell_xfer* x, const char* format, ...) XFER_PRINTF(2, 3);

// Posts "trell.xfer: " and the text as a console notice.
void norv_trell_xfer_notice(norv_trell_xfer* x, const char* format, ...) XFER_PRINTF(2, 3);

// Keeps the cause of the error number that the completion will post, as
// the notice that follows "trell.xfer: error N".
void norv_trell_xfer_keep_cause(norv_trell_xfer* x, const char* format, ...) XFER_PRINTF(2, 3);

// Keeps the error number of a failed stream and, as its cause, the
// description of the stream's error (the stream layer's CFxStreamCopyError,
// taken over; null: none).
void norv_trell_xfer_keep_stream_error(norv_trell_xfer* x, int32_t number, cf_ref<CFErrorRef> error);

// Posts the description of a failed stream's error at once, as a notice (a
// stream that would not open); the error, taken over, may be null.
void norv_trell_xfer_notice_stream_cause(norv_trell_xfer* x, cf_ref<CFErrorRef> error);

// The notices of failures the object finds itself. what is the message
// ("download", "upload"), attribute the one that holds its URL.
// No URL: none given and none in the attribute, or a number given for one.
void norv_trell_xfer_notice_no_url(norv_trell_xfer* x, const char* what, const char* attribute,
                                   const norv_atom* given);
// The text cannot be made into a URL; is_text false: it is not UTF-8 text.
void norv_trell_xfer_notice_bad_url(norv_trell_xfer* x, const char* url, bool is_text);
// The URL has no scheme; schemes names those the message takes.
void norv_trell_xfer_notice_no_scheme(norv_trell_xfer* x, const char* url, const char* schemes);
// The stream framework made no stream for the URL.
void norv_trell_xfer_notice_no_stream(norv_trell_xfer* x, const char* url, bool file_url);
// A local file could not be made or used: verb ("create", "write") the file
// name in folder, with the host's errno.
void norv_trell_xfer_notice_file_error(norv_trell_xfer* x, const char* verb, short folder, const char* name,
                                       int err);

// Lines of a listing that could not be read were skipped: how many, and
// the first of them (length raw bytes), shortened, its control bytes
// escaped. url is the listing's.
void norv_trell_xfer_notice_skipped_lines(norv_trell_xfer* x, const char* url, long count, const UInt8* first,
                                          long length);
// The file an upload names is not there: where it was looked for.
void norv_trell_xfer_notice_upload_not_found(norv_trell_xfer* x, const char* name, short patch_folder);
// The URL's scheme is not one of schemes, those what ("download", "upload")
// takes.
void norv_trell_xfer_notice_scheme(norv_trell_xfer* x, CFURLRef url, const char* what, const char* schemes);

// Keeps the cause of an HTTP status of 400 or more: the server, the status
// with its reason phrase, the path asked for.
void norv_trell_xfer_keep_status_cause(norv_trell_xfer* x, CFHTTPMessageRef request, CFHTTPMessageRef response,
                                       long status);

// Why an HTTP challenge (401, or 407 from a proxy) went unanswered.
enum auth_failure {
    kAuthUnknownScheme,  // no challenge of a scheme the framework answers
    kAuthRefused,        // the credentials were refused (or there were none)
    kAuthNotAnswered,    // the answer could not be made or sent
    kAuthNetrcRefused,   // the netrc file's login was refused, or it has none for the host
};
// Keeps the cause of the status that the completion will post.
// tried: credentials went with the challenged request.
void norv_trell_xfer_keep_auth_cause(norv_trell_xfer* x, CFHTTPMessageRef request, long status, auth_failure why,
                                     bool tried);

// Removes the password of "scheme://user:password@host/..." (or of
// "//user:password@host/...") in place, leaving "scheme://user@host/...":
// for texts that reach the console or a report.
void norv_trell_xfer_hide_password(char* url);

// The completion's part: posts the kept cause, if any, and forgets it.
void norv_trell_xfer_post_cause(norv_trell_xfer* x);
