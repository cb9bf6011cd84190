// Answering an HTTP authentication challenge (401 from the server, 407 from
// a proxy) with the object's username and password: the credentials are
// applied to the download's request and the download starts again on a new
// stream. Runs inside the bytes-available event that saw the challenge.
#include <stdlib.h>
#include <string.h>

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

// Whether the text of a URL carries a user name ("//user[:password]@host").
static bool has_login(const char* url) {
    const char* authority = url != nullptr ? strstr(url, "//") : nullptr;
    if (authority == nullptr)
        return false;
    authority += 2;
    size_t length = strcspn(authority, "/?#");
    const char* sign = (const char*)memchr(authority, '@', length);
    return sign != nullptr && sign != authority;
}

// Whether credentials of the user's went with the request that was
// challenged, though not from the attributes: for a server, those written
// into the URL; for a proxy, those in the proxy setting.
static bool login_written_elsewhere(xfer_info* info, long status) {
    if (status == 407) {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            if (has_login(getenv(name)))
                return true;
        return false;
    }
    cf_ref<CFURLRef> url(CFHTTPMessageCopyRequestURL(info->request.get()));
    return url && has_login(CFStringGetCStringPtr(CFURLGetString(url.get()), kCFStringEncodingUTF8));
}

// The challenge goes unanswered: with errorbody its body is the data, as
// for any other status; else the download fails with the status.
static auth_outcome unanswered(norv_trell_xfer* x, xfer_info* info, long status, auth_failure why, bool tried) {
    if (x->errorbody && x->direction == kDirectionDownload)
        return kAuthKeepBody;
    norv_trell_xfer_keep_auth_cause(x, info->request.get(), status, why, tried);
    norv_trell_xfer_keep_error(x, (int32_t)status);
    return kAuthFailed;
}

// The authentication object lives for the whole transfer, so a rejected
// password ends the download as soon as the framework calls it invalid. A
// challenge with nothing to answer it, or one answered already by the
// credentials in the URL, fails at once: nothing more goes to the server.
auth_outcome norv_trell_xfer_auth_retry(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream, long status) {
    bool attributes = x->username->s_name[0] != 0 || x->password->s_name[0] != 0;
    // The netrc file's login was offered by the stream layer, which
    // answered the challenge itself.
    if (!attributes && status == 401 && x->netrc_path != nullptr)
        return unanswered(x, info, status, kAuthNetrcRefused, true);
    if (!attributes)
        return unanswered(x, info, status, kAuthRefused, login_written_elsewhere(info, status));
    if (!info->auth) {
        cf_ref<CFHTTPMessageRef> response(
            (CFHTTPMessageRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyHTTPResponseHeader));
        if (response)
            info->auth.reset(CFHTTPAuthenticationCreateFromResponse(nullptr, response.get()));
        if (!info->auth)
            return unanswered(x, info, status, kAuthUnknownScheme, false);
    }

    {
        CFStreamError error;
        if (!CFHTTPAuthenticationIsValid(info->auth.get(), &error)) {
            info->credentials.reset();
            info->auth.reset();
            return unanswered(x, info, status, kAuthRefused, true);
        }
    }

    // The credentials go into a header line of the request.
    if (!info->credentials && !norv_trell_xfer_credentials_sendable(x))
        return unanswered(x, info, status, kAuthNotAnswered, false);

    info->close_read_stream();

    if (!info->credentials)
        info->credentials.reset(make_credentials(x, info->auth.get()));

    if (!CFHTTPMessageApplyCredentialDictionary(info->request.get(), info->auth.get(), info->credentials.get(),
                                                nullptr) ||
        !norv_trell_xfer_make_http_stream(info) || !norv_trell_xfer_finish_download(x, info)) {
        // The stream is gone: there is no body to keep.
        norv_trell_xfer_keep_auth_cause(x, info->request.get(), status, kAuthNotAnswered, false);
        norv_trell_xfer_keep_error(x, (int32_t)status);
        return kAuthFailed;
    }

    info->set_expected_size(0);
    return kAuthRetried;
}
