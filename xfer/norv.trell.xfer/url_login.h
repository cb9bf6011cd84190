// The URL and credential steps that downloads, uploads, the authentication
// retry and the resumed attempts of a download share.
#pragma once

#include "cf_ref.h"
#include "norv_trell_xfer.h"

// The scheme of a URL as a source kind: kSourceHTTP, kSourceHTTPS,
// kSourceFTP or kSourceFile; kSourceUnknown for any other scheme (compared
// exactly, letter case counts); kSourceNone when the URL has none.
enum { kSourceUnknown = -2 };
int32_t norv_trell_xfer_url_kind(CFURLRef url);

// A URL made from text (UTF-8). With normalise, what cannot stand in a URL
// (blanks, non-ASCII text) is escaped and the escapes it holds are kept, so
// that a URL typed with or without escapes reaches the server escaped
// exactly once. Decoding them first would change the request: "a%3Fb"
// would become the path "a" and a query, "%2e%2e%2f" a step up a folder.
// Only the local file name is decoded. Null when it cannot be
// made (a notice says why) or cannot be decomposed ("could not decompose
// URL" posted).
cf_ref<CFURLRef> norv_trell_xfer_make_url(norv_trell_xfer* x, const char* text, bool normalise);

// The object's username and password as strings; either is null when its
// text cannot be made into one.
struct credential_strings {
    cf_ref<CFStringRef> user;
    cf_ref<CFStringRef> password;
};
credential_strings norv_trell_xfer_credentials(norv_trell_xfer* x);

// Gives an FTP read or write stream the object's username and password;
// a refusal posts "error setting username/password" and the transfer goes on.
void norv_trell_xfer_set_ftp_login(norv_trell_xfer* x, CFTypeRef stream);
