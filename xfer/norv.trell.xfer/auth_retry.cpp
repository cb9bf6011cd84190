// Answering an HTTP authentication challenge (401 from the server, 407 from
// a proxy) with the object's username and password: the credentials are
// applied to the download's request and the download starts again on a new
// stream. Runs inside the bytes-available event that saw the challenge.
#include "download_internal.h"
#include "notices.h"
#include "sendable_text.h"
#include "url_login.h"

// Makes the credentials dictionary: user name and password when the scheme
// asks for them, each "" when its text cannot be made into a string.
static CFMutableDictionaryRef make_credentials(norv_trell_xfer* x, CFHTTPAuthenticationRef auth) {
    CFMutableDictionaryRef credentials =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (credentials == nullptr || !CFHTTPAuthenticationRequiresUserNameAndPassword(auth))
        return credentials;

    credential_strings c = norv_trell_xfer_credentials(x);
    CFDictionarySetValue(credentials, kCFHTTPAuthenticationUsername, c.user ? c.user.get() : CFSTR(""));
    CFDictionarySetValue(credentials, kCFHTTPAuthenticationPassword, c.password ? c.password.get() : CFSTR(""));
    return credentials;
}

// True when the download now runs on a new stream (the chunk of the
// challenge is dropped); false when the challenge cannot be answered:
// last_error then holds the status and the caller takes the failure ending.
// The authentication object lives for the whole transfer, so a rejected
// password ends the download as soon as the framework calls it invalid.
bool norv_trell_xfer_auth_retry(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream, long status) {
    auth_failure why = kAuthNotAnswered;
    if (!info->auth) {
        why = kAuthUnknownScheme;
        cf_ref<CFHTTPMessageRef> response(
            (CFHTTPMessageRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyHTTPResponseHeader));
        if (response)
            info->auth.reset(CFHTTPAuthenticationCreateFromResponse(nullptr, response.get()));
        if (!info->auth)
            goto failure;
    }

    {
        CFStreamError error;
        if (!CFHTTPAuthenticationIsValid(info->auth.get(), &error)) {
            why = kAuthRefused;
            info->credentials.reset();
            info->auth.reset();
            goto failure;
        }
    }

    why = kAuthNotAnswered;
    // The credentials go into a header line of the request.
    if (!info->credentials && !norv_trell_xfer_credentials_sendable(x))
        goto failure;

    info->close_read_stream();

    if (!info->credentials)
        info->credentials.reset(make_credentials(x, info->auth.get()));

    if (!CFHTTPMessageApplyCredentialDictionary(info->request.get(), info->auth.get(), info->credentials.get(), nullptr))
        goto failure;

    if (!norv_trell_xfer_make_http_stream(info) || !norv_trell_xfer_finish_download(x, info))
        goto failure;

    info->set_expected_size(0);
    return true;

failure:
    norv_trell_xfer_keep_auth_cause(x, info->request.get(), status, why);
    norv_trell_xfer_keep_error(x, (int32_t)status);
    return false;
}
