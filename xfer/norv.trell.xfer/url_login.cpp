// URLs from the texts of messages and attributes, and the object's
// credentials on the streams that use them.
#include "url_login.h"

#include "notices.h"

int32_t norv_trell_xfer_url_kind(CFURLRef url) {
    cf_ref<CFStringRef> scheme(CFURLCopyScheme(url));
    if (!scheme)
        return kSourceNone;
    const struct {
        CFStringRef name;
        int32_t kind;
    } schemes[] = {
        {CFSTR("http"), kSourceHTTP},
        {CFSTR("https"), kSourceHTTPS},
        {CFSTR("ftp"), kSourceFTP},
        {CFSTR("ftps"), kSourceFTP},
        {CFSTR("sftp"), kSourceFTP},
        {CFSTR("file"), kSourceFile},
    };
    for (const auto& s : schemes)
        if (CFStringCompare(scheme.get(), s.name, 0) == kCFCompareEqualTo)
            return s.kind;
    return kSourceUnknown;
}

cf_ref<CFURLRef> norv_trell_xfer_make_url(norv_trell_xfer* x, const char* text, bool normalise) {
    cf_ref<CFStringRef> string(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
    bool is_text = (bool)string;
    if (string && normalise)
        string.reset(CFURLCreateStringByAddingPercentEscapes(kCFAllocatorDefault, string.get(), CFSTR("%"), nullptr,
                                                             kCFStringEncodingUTF8));
    cf_ref<CFURLRef> url;
    if (string)
        url.reset(CFURLCreateWithString(kCFAllocatorDefault, string.get(), nullptr));
    if (!url) {
        norv_trell_xfer_notice_bad_url(x, text, is_text);
        return url;
    }
    if (!CFURLCanBeDecomposed(url.get())) {
        norv_trell_xfer_error(x, "trell.xfer: could not decompose URL; it is not RFC-1808 compliant");
        norv_trell_xfer_notice(x, "%s cannot be split into its parts: after the scheme it needs // and a host, or a "
                                  "path that starts with /",
                               text);
        url.reset();
    }
    return url;
}

credential_strings norv_trell_xfer_credentials(norv_trell_xfer* x) {
    credential_strings c;
    c.user.reset(CFStringCreateWithCString(kCFAllocatorDefault, x->username->s_name, kCFStringEncodingUTF8));
    c.password.reset(CFStringCreateWithCString(kCFAllocatorDefault, x->password->s_name, kCFStringEncodingUTF8));
    return c;
}

void norv_trell_xfer_set_ftp_login(norv_trell_xfer* x, CFTypeRef stream) {
    credential_strings c = norv_trell_xfer_credentials(x);
    if (!MyCFStreamSetUsernamePassword(stream, c.user.get(), c.password.get()))
        norv_trell_xfer_error(x, "trell.xfer: error setting username/password");
    bool reader = CFGetTypeID(stream) == CFReadStreamGetTypeID();
    auto set = [&](CFStreamPropertyKey key, CFTypeRef value) {
        if (reader)
            CFReadStreamSetProperty((CFReadStreamRef)stream, key, value);
        else
            CFWriteStreamSetProperty((CFWriteStreamRef)stream, key, value);
    };
    // A password without a user name: an SFTP login as the local user, or
    // the passphrase of its key (FTP uses no password without a user).
    if (c.user && c.password && CFStringGetLength(c.user.get()) == 0 && CFStringGetLength(c.password.get()) > 0)
        set(kCFStreamPropertyFTPPassword, c.password.get());
    // SFTP's key and host key check (FTP streams ignore them).
    const struct {
        CFStreamPropertyKey key;
        norv_symbol* value;
    } ssh[] = {{kCFStreamPropertySSHPrivateKeyFile, x->sshkey},
               {kCFStreamPropertySSHKnownHostsFile, x->knownhosts},
               {kCFStreamPropertySSHHostKeySHA256, x->hostkey}};
    for (const auto& p : ssh) {
        if (p.value == nullptr || p.value->s_name[0] == 0)
            continue;
        cf_ref<CFStringRef> text(CFStringCreateWithCString(kCFAllocatorDefault, p.value->s_name, kCFStringEncodingUTF8));
        if (text)
            set(p.key, text.get());
    }
    norv_trell_xfer_apply_netrc(x, stream);
    // TLS before the login (AUTH TLS), when ftptls asks for it.
    if (x->ftptls <= 0)
        return;
    long level = x->ftptls;
    cf_ref<CFNumberRef> value(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &level));
    set(kCFStreamPropertyFTPUseTLS, value.get());
}

// Gives an FTP read or write stream its user name and password. An empty
// user name sets nothing; an empty password sets the user name alone. False
// only when the stream refused a property.
Boolean MyCFStreamSetUsernamePassword(CFTypeRef stream, CFStringRef username, CFStringRef password) {
    if (username == nullptr || stream == nullptr || password == nullptr)
        return true;

    bool reader = CFGetTypeID(stream) == CFReadStreamGetTypeID();
    if (!reader && CFGetTypeID(stream) != CFWriteStreamGetTypeID())
        return true;
    auto set = [&](CFStreamPropertyKey key, CFStringRef value) -> Boolean {
        return reader ? CFReadStreamSetProperty((CFReadStreamRef)stream, key, value)
                      : CFWriteStreamSetProperty((CFWriteStreamRef)stream, key, value);
    };
    if (CFStringGetLength(username) <= 0)
        return true;
    if (!set(kCFStreamPropertyFTPUserName, username))
        return false;
    if (CFStringGetLength(password) <= 0)
        return true;
    return set(kCFStreamPropertyFTPPassword, password);
}
