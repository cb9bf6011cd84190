// Console notices naming the cause of a failure (see notices.h).
#include "notices.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "http_reasons.h"
#include "utf8_text.h"

// The full text of format and args.
static std::string format_text(const char* format, va_list args) {
    // The text is formatted twice, once to measure and once to write. vsnprintf uses up the
    // va_list it is given, so the measuring pass works on a copy and args stays fresh for the
    // second pass. The caller keeps ownership of args and ends it.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative result means the format could not be converted. Cast to size_t it would ask for
    // an enormous string, so the result is empty text instead.
    if (n < 0)
        return std::string();
    // One byte more than the text, because vsnprintf also writes a NUL. The resize below takes
    // that byte off again, so size() counts the text alone.
    std::string text((size_t)n + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize((size_t)n);
    return text;
}

// The text cut to fit kXferTextMax bytes with its NUL, on a character
// boundary, into out.
static void cut_into(char* out, const std::string& text) {
    // One of the kXferTextMax bytes is held back for the NUL, so out must have room for the full
    // kXferTextMax.
    size_t len = utf8_cut_length(text.c_str(), text.size(), kXferTextMax - 1);
    memcpy(out, text.data(), len);
    out[len] = 0;
}

// Decodes the %XX escapes of text (a malformed one stays as it is).
static std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // Both digits must lie inside the text, so a "%4" at the very end is copied as it stands.
        // The casts matter because isxdigit is undefined for a negative char, which a UTF-8 byte
        // can be.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit((unsigned char)text[i + 1]) &&
            isxdigit((unsigned char)text[i + 2])) {
            // "a%40b" becomes "a@b": the two digits after the % are read as one hexadecimal byte.
            // The step of 2 below plus the loop's own step then passes all three characters.
            out.push_back((char)strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// text with every byte but the unreserved ones escaped, as a URL carries it.
static std::string escaped(const std::string& text) {
    std::string out;
    // The bytes are taken as unsigned char so that 0xC3 is written as %C3. A sign-extended value
    // would print as more than two digits and not fit hex, which holds the %, two digits and the
    // NUL.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back((char)c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The password of every "scheme://user:password@" or "//user:password@" in
// text, as written there.
static void url_passwords(const std::string& text, std::vector<std::string>* out) {
    // The search goes on from just behind each "//", so a text with several URLs, such as a proxy
    // list or a whole notice, gives up the password of each one matched.
    for (size_t at = text.find("//"); at != std::string::npos; at = text.find("//", at + 2)) {
        size_t start = at + 2;
        size_t end = text.find_first_of("/?# \t\r\n", start);
        std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The last @ ends the password and the first colon starts it, so either sign may also
        // occur inside. "//joe:a:b@c@host" has the authority "joe:a:b@c@host" and yields "a:b@c".
        // A colon behind the @ belongs to a port: "//joe@host:80" yields nothing.
        size_t sign = authority.rfind('@');
        if (sign == std::string::npos)
            continue;
        size_t colon = authority.find(':');
        if (colon != std::string::npos && colon < sign)
            out->push_back(authority.substr(colon + 1, sign - colon - 1));
    }
}

// Every secret the object knows: the password attribute, the passwords
// written into its URLs and into the proxy settings of the environment,
// each as typed, decoded and escaped.
static std::vector<std::string> known_secrets(const norv_trell_xfer* x) {
    // The secrets are first gathered as they were typed; their other forms are derived in one
    // place below. A null x is allowed and leaves only the proxy variables as a source.
    std::vector<std::string> written;
    if (x != nullptr) {
        if (x->password != nullptr)
            written.push_back(x->password->s_name);
        if (x->url_dl != nullptr)
            url_passwords(x->url_dl->s_name, &written);
        if (x->url_ul != nullptr)
            url_passwords(x->url_ul->s_name, &written);
    }
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
        const char* value = getenv(name);
        if (value != nullptr)
            url_passwords(value, &written);
    }
    std::vector<std::string> secrets;
    for (const std::string& w : written) {
        // One password can turn up in a notice in several spellings. For "p%40s" the forms are
        // "p%40s", "p@s", "p%2540s" and again "p%40s"; for "p@s" the escaped form "p%40s" is the
        // one that matters. Duplicates do no harm, since the later one finds nothing left to
        // replace.
        for (const std::string& form : {w, unescaped(w), escaped(w), escaped(unescaped(w))})
            if (!form.empty())
                secrets.push_back(form);
    }
    return secrets;
}

// Masks text in place in two ways: passwords inside URLs are taken out with their position, and
// every remaining occurrence of a known secret is overwritten with asterisks. The number of
// asterisks is fixed, so it does not tell the length of the secret.
void norv_trell_xfer_mask(const norv_trell_xfer* x, std::string* text) {
    // The longest first, so that no part of a longer form stays visible.
    std::vector<std::string> secrets = known_secrets(x);
    // The passwords in the text's own URLs must be collected before the URLs are stripped below.
    // Afterwards they could no longer be read, yet the same password may stand elsewhere in the
    // text, outside a URL.
    std::vector<std::string> in_text;
    url_passwords(*text, &in_text);
    secrets.insert(secrets.end(), in_text.begin(), in_text.end());
    // With the secrets "abc" and "abcdef", replacing "abc" first would turn "abcdef" into
    // "******def" and the longer one would no longer be found.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // Every URL shows user@ only.
    text->resize(CFURLTextHidePasswords(&(*text)[0]));
    for (const std::string& secret : secrets) {
        // The search resumes behind the six asterisks just written, so a secret that itself
        // consists of asterisks is not found again in its own mask.
        for (size_t at = text->find(secret); at != std::string::npos; at = text->find(secret, at + 6))
            text->replace(at, secret.size(), "******");
    }
}

// Without memory for the text there is no text: the one line that needs none.
static void out_of_memory(norv_trell_xfer* x) {
    if (x != nullptr)
        trell_object_error(x, "trell.xfer: out of memory");
}

// The common end of the functions that format a notice and show it at once. Masking comes before
// cutting: a cut through the middle of a secret would leave a first part that no longer matches
// and would be shown.
static void post_masked(norv_trell_xfer* x, bool is_error, std::string text) {
    norv_trell_xfer_mask(x, &text);
    char shown[kXferTextMax];
    cut_into(shown, text);
    // The finished text is passed as an argument to "%s", not as the format, because a % from a
    // URL or a server message would otherwise be read as a conversion.
    if (is_error)
        trell_object_error(x, "%s", shown);
    else
        trell_object_post(x, "%s", shown);
}

// The try covers the whole function body, so memory running out while formatting or masking ends
// in the fixed line of out_of_memory and the exception does not reach the caller.
void norv_trell_xfer_error(norv_trell_xfer* x, const char* format, ...) try {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    post_masked(x, true, text);
} catch (const std::bad_alloc&) {
    out_of_memory(x);
}

void norv_trell_xfer_post(norv_trell_xfer* x, const char* format, ...) try {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    post_masked(x, false, text);
} catch (const std::bad_alloc&) {
    out_of_memory(x);
}

// The description of error in text; "" when there is none.
static std::string stream_cause(const cf_ref<CFErrorRef>& error) {
    if (!error)
        return std::string();
    // The description comes from a Copy function, so this function owns it; cf_ref releases it on
    // each way out.
    cf_ref<CFStringRef> description(CFErrorCopyDescription(error.get()));
    if (!description)
        return std::string();
    return CFStringGetCStringPtr(description.get(), kCFStringEncodingUTF8);
}

// Like norv_trell_xfer_post, but with the object's name in front. The prefix is added to the
// finished text, so callers write their format without it.
void norv_trell_xfer_notice(norv_trell_xfer* x, const char* format, ...) try {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    post_masked(x, false, "trell.xfer: " + text);
} catch (const std::bad_alloc&) {
    out_of_memory(x);
}

// The cause is masked when it is kept: no copy of a secret waits in the
// record until the completion.
static void keep(norv_trell_xfer* x, std::string text) {
    // The text is masked at full length and cut only afterwards, as in post_masked. A new cause
    // overwrites the one kept before, and an empty text clears it.
    norv_trell_xfer_mask(x, &text);
    cut_into(x->last_error_cause, text);
}

// Nothing is shown here: the cause waits in last_error_cause until norv_trell_xfer_post_cause
// posts it or a later one replaces it.
void norv_trell_xfer_keep_cause(norv_trell_xfer* x, const char* format, ...) try {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    keep(x, text);
} catch (const std::bad_alloc&) {
    out_of_memory(x);
}

// What the user can do about the common failures, after their cause.
static std::string advice(int32_t number, const std::string& cause) {
    std::string what;
    // One number covers two situations that need different advice, and only the wording of the
    // cause tells them apart. The phrase searched for must therefore stay the same as the one the
    // stream writes into its description.
    if (number == -1202 && cause.find("another host name") == std::string::npos)
        what = "to trust a server's own CA, give its certificate file in SSL_CERT_FILE";
    else if (number == -1202)
        what = "the URL must name the host the certificate is for";
    else if (number == 530)
        what = "check @username and @password (or the user:password@ of the URL)";
    else if (number == -1210 || number == -1211) {
        // The stream names the key the server showed last in its cause.
        size_t at = cause.rfind("SHA256:");
        // The key runs up to the next space, semicolon or closing parenthesis: "(SHA256:Ab12)"
        // gives "SHA256:Ab12". Without such a sign, npos minus at is still a count beyond the end,
        // and substr takes the rest. When the cause names no key, a placeholder keeps the sentence
        // readable.
        std::string key = at == std::string::npos ? "SHA256:..." : cause.substr(at, cause.find_first_of(" ;)", at) - at);
        what = number == -1210 ? "if " + key + " is the server's key (ask its owner, or ssh-keyscan it and check), "
                                 "accept it with @hostkey " + key + ", or add it to the known_hosts file (@knownhosts)"
                               : "someone may pose as the server; only if its owner confirms the new key " + key +
                                     ", set @hostkey " + key + " or mend the known_hosts file";
    } else if (number == -1212)
        what = "check @sshkey, and give the key's passphrase in @password";
    else if (number == -1213)
        what = "check @username (or the URL's user@), @sshkey and @password";
    // A number without advice must return here: the lines below would add a bare "; " to the cause
    // and read the first character of an empty string.
    if (what.empty())
        return what;
    // The advice joins on to the way the cause ends. "Login failed." is followed by " Check
    // @username...", a sentence of its own, while "Login failed" is followed by "; check
    // @username...".
    if (!cause.empty() && cause.back() == '.') {
        what[0] = (char)toupper((unsigned char)what[0]);
        return " " + what;
    }
    return "; " + what;
}

// The advice is chosen from the unmasked cause and added before keep masks and cuts the whole, so
// with a very long cause it is the end of the advice that is lost. An error without a description
// gets no advice and leaves the kept cause empty.
void norv_trell_xfer_keep_stream_error(norv_trell_xfer* x, int32_t number, cf_ref<CFErrorRef> error) try {
    norv_trell_xfer_keep_error(x, number);
    std::string cause = stream_cause(error);
    keep(x, cause.empty() ? cause : cause + advice(number, cause));
} catch (const std::bad_alloc&) {
    out_of_memory(x);
}

// Shows the description at once and leaves the kept cause alone. Without a description nothing is
// posted, not even the prefix.
void norv_trell_xfer_notice_stream_cause(norv_trell_xfer* x, cf_ref<CFErrorRef> error) try {
    std::string text = stream_cause(error);
    if (!text.empty())
        post_masked(x, false, "trell.xfer: " + text);
} catch (const std::bad_alloc&) {
    out_of_memory(x);
}

// Posts the kept cause and clears it, so a second call shows nothing until another cause is kept.
// The text was masked and cut in keep, so it goes out directly and needs no memory here. x must
// not be null.
void norv_trell_xfer_post_cause(norv_trell_xfer* x) {
    if (x->last_error_cause[0] != 0)
        trell_object_post(x, "trell.xfer: %s", x->last_error_cause);
    x->last_error_cause[0] = 0;
}

// There is no object here, so the password attribute is unknown: what gets masked are the
// passwords found in url itself and in the proxy variables of the environment.
void norv_trell_xfer_hide_password(char* url) try {
    std::string text = url;
    norv_trell_xfer_mask(nullptr, &text);
    memcpy(url, text.c_str(), text.size() + 1);  // never longer than before
} catch (const std::bad_alloc&) {
    url[0] = 0;  // nothing rather than a password
}

// A copy of url (kXferTextMax bytes) for a notice, which masks it.
static void shown_url(char* shown, const char* url) {
    snprintf(shown, kXferTextMax, "%s", url);
}

// given may be null. The word in what has to read well in two places, as in "upload takes a URL,
// not the number 5" and "no URL to upload". An atom that is neither a long nor a float gets the
// same notice as no atom.
void norv_trell_xfer_notice_no_url(norv_trell_xfer* x, const char* what, const char* attribute,
                                   const norv_atom* given) {
    if (given != nullptr && given->a_type == NORV_ATOM_LONG)
        norv_trell_xfer_notice(x, "%s takes a URL, not the number %ld", what, trell_atom_getlong(given));
    else if (given != nullptr && given->a_type == NORV_ATOM_FLOAT)
        norv_trell_xfer_notice(x, "%s takes a URL, not the number %g", what, (double)trell_atom_getfloat(given));
    else
        norv_trell_xfer_notice(x, "no URL to %s: give one, or set @%s", what, attribute);
}

void norv_trell_xfer_notice_bad_url(norv_trell_xfer* x, const char* url, bool is_text) {
    char shown[kXferTextMax];
    // Bytes that are not UTF-8 are not repeated in the notice; url is not read at all in this
    // case.
    if (!is_text) {
        norv_trell_xfer_notice(x, "the URL is not UTF-8 text");
        return;
    }
    shown_url(shown, url);
    norv_trell_xfer_notice(x, "not a valid URL: %s", shown);
}

void norv_trell_xfer_notice_no_scheme(norv_trell_xfer* x, const char* url, const char* schemes) {
    char shown[kXferTextMax];
    shown_url(shown, url);
    norv_trell_xfer_notice(x, "%s is not a URL: it has no scheme (%s)", shown, schemes);
}

void norv_trell_xfer_notice_no_stream(norv_trell_xfer* x, const char* url, bool file_url) {
    char shown[kXferTextMax];
    shown_url(shown, url);
    if (file_url)
        norv_trell_xfer_notice(x, "%s names no local file: its path is empty, or its escapes do not decode to "
                                  "UTF-8 text without NUL", shown);
    else
        norv_trell_xfer_notice(x, "could not make a stream for %s", shown);
}

void norv_trell_xfer_notice_file_error(norv_trell_xfer* x, const char* verb, short folder, const char* name,
                                       int err) {
    char folder_path[kXferTextMax];
    // A folder whose path cannot be found leaves an empty string, so the notices below have a
    // terminated text to print. err arrives by value, so this call cannot disturb it as it could
    // errno.
    if (path_topathname(folder, "", folder_path) != 0)
        folder_path[0] = 0;
    // These names cannot denote a single file inside the folder, so the notice gives that as the
    // reason and err is not used.
    if (name[0] == 0 || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        norv_trell_xfer_notice(x, "cannot %s %s in %s: a file name cannot hold / or be . or ..", verb, name,
                               folder_path);
    else
        norv_trell_xfer_notice(x, "cannot %s %s%s%s: %s", verb, folder_path,
                               folder_path[0] != 0 && folder_path[strlen(folder_path) - 1] == '/' ? "" : "/", name,
                               strerror(err));
}

// A line of server text as the console may show it: at most kShown
// characters (then "..."); a control byte, a C1 control and a byte that is
// no UTF-8 as an escape (\t, \r, \x1b, \u009b, \xff). out holds
// kXferTextMax bytes.
static void console_line(const UInt8* text, long length, char* out) {
    enum { kShown = 60 };
    size_t o = 0;
    int shown = 0;
    long i = 0;
    // Adds a piece whole or not at all, so the end of the buffer never splits a character or an
    // escape, and room for the closing NUL remains.
    auto put = [&](const char* piece, size_t n) {
        if (o + n < (size_t)kXferTextMax - 4) {
            memcpy(out + o, piece, n);
            o += n;
        }
    };
    // The limit counts characters of the input, not of the output: an escape such as \x1b uses up
    // one of the 60, although it prints as four.
    while (i < length && shown < kShown) {
        UInt8 c = text[i];
        char escape[8];
        // The lead byte tells how long the sequence should be: 0x41 gives 1, 0xC3 gives 2, 0xE2
        // gives 3, 0xF0 gives 4. A continuation byte such as 0x9B standing alone gives 0 and
        // counts as not whole.
        size_t seq = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // The length is checked before the continuation bytes are read, so a sequence cut off by
        // the end of the line does not lead to a read past it.
        bool whole = seq > 0 && i + (long)seq <= length;
        for (size_t k = 1; whole && k < seq; k++)
            whole = (text[i + (long)k] & 0xC0) == 0x80;
        if (c == '\t' || c == '\r' || c == '\n') {
            put(c == '\t' ? "\\t" : c == '\r' ? "\\r" : "\\n", 2);
        } else if (c < 0x20 || c == 0x7f || !whole) {
            // Only the one byte is escaped, and seq is set to 1 so that the next byte is looked at
            // afresh. The bytes E2 41 come out as \xe2 followed by A; stepping over the announced
            // three bytes would swallow the A.
            snprintf(escape, sizeof escape, "\\x%02x", c);
            put(escape, 4);
            seq = 1;
        } else if (c == 0xC2 && text[i + 1] < 0xA0) {
            snprintf(escape, sizeof escape, "\\u%04x", text[i + 1]);  // U+0080 to U+009F
            put(escape, 6);
        } else {
            put((const char*)text + i, seq);
        }
        i += (long)(seq ? seq : 1);
        shown++;
    }
    // Input is left over only when the loop stopped at the character limit, so a line of exactly
    // 60 characters gets no dots.
    if (i < length)
        put("...", 3);
    out[o] = 0;
}

void norv_trell_xfer_notice_skipped_lines(norv_trell_xfer* x, const char* url, long count, const UInt8* first,
                                          long length) {
    char shown[kXferTextMax];
    char line[kXferTextMax];
    shown_url(shown, url);
    // first is server text with a length and need not end in a NUL. It is turned into a
    // terminated, printable line before it goes into a format as %s.
    console_line(first, length, line);
    if (count == 1)
        norv_trell_xfer_notice(x, "1 line of the listing of %s is in no layout the parser reads and was skipped: \"%s\"",
                               shown, line);
    else
        norv_trell_xfer_notice(x,
                               "%ld lines of the listing of %s are in no layout the parser reads and were skipped; "
                               "the first: \"%s\"",
                               count, shown, line);
}

void norv_trell_xfer_keep_auth_cause(norv_trell_xfer* x, CFHTTPMessageRef request, long status, auth_failure why,
                                     bool tried) {
    char host[kXferTextMax] = "the server";
    // Status 407 is the proxy asking, so the host in the request's URL would be the wrong one to
    // name.
    if (status == 407) {
        snprintf(host, sizeof host, "the proxy");
    } else if (request != nullptr) {
        CFURLRef url = CFHTTPMessageCopyRequestURL(request);
        CFStringRef name = url != nullptr ? CFURLCopyHostName(url) : nullptr;
        // A failed conversion may leave anything in the buffer, so the general wording is written
        // again.
        if (name != nullptr && !CFStringGetCString(name, host, sizeof host, kCFStringEncodingUTF8))
            snprintf(host, sizeof host, "the server");
        if (name != nullptr)
            CFRelease(name);
        if (url != nullptr)
            CFRelease(url);
    }
    const char* where = status == 407 ? "@username and @password (or in the proxy setting)"
                                      : "@username and @password (or in the URL)";
    // tried separates the two refusals: without an attempt the user is told to set a name and
    // password, after one to check those in use. Any other value of why ends in the general
    // sentence.
    if (why == kAuthNetrcRefused)
        norv_trell_xfer_keep_cause(x, "%s refused the login of the netrc file %s, or the file has none for it (HTTP "
                                      "%ld): check its machine %s entry, or set @username and @password",
                                   host, x->netrc_path != nullptr ? CFStringGetCStringPtr(x->netrc_path, kCFStringEncodingUTF8) : "",
                                   status, host);
    else if (why == kAuthUnknownScheme)
        norv_trell_xfer_keep_cause(x, "%s asks for a kind of authentication this object cannot answer (HTTP %ld)", host,
                                   status);
    else if (why == kAuthRefused && !tried)
        norv_trell_xfer_keep_cause(x, "%s asks for a user name and password: set @username and @password (HTTP %ld)",
                                   host, status);
    else if (why == kAuthRefused)
        norv_trell_xfer_keep_cause(x, "%s refused the user name and password (HTTP %ld): check %s", host, status,
                                   where);
    else
        norv_trell_xfer_keep_cause(x, "the authentication %s asks for could not be answered (HTTP %ld)", host, status);
}

void norv_trell_xfer_notice_upload_not_found(norv_trell_xfer* x, const char* name, short patch_folder) {
    // A bare name was looked for on the search path, so no single folder can be named. Of the
    // others, "/a/b.wav" is reported alone and "sub/b.wav" together with the folder it was
    // resolved against.
    if (strchr(name, '/') == nullptr) {
        norv_trell_xfer_notice(x, "no file %s on the search path (the patch's folder and the host's search "
                                  "folders); give its full path",
                               name);
        return;
    }
    char folder[kXferTextMax] = "";
    // A patch folder of 0 stands for none, and the default folder takes its place. If the folder
    // has no path, the notice names the file alone.
    if (name[0] != '/' && path_topathname(patch_folder != 0 ? patch_folder : path_getdefault(), "", folder) != 0)
        folder[0] = 0;
    if (name[0] == '/' || folder[0] == 0)
        norv_trell_xfer_notice(x, "no file %s", name);
    else
        norv_trell_xfer_notice(x, "no file %s in %s", name, folder);
}

void norv_trell_xfer_notice_scheme(norv_trell_xfer* x, CFURLRef url, const char* what, const char* schemes) {
    // The scheme comes from a Copy function and is released by cf_ref. The string from
    // CFURLGetString below is only borrowed from url and must not be released.
    cf_ref<CFStringRef> scheme(CFURLCopyScheme(url));
    norv_trell_xfer_notice(x, "%s takes %s URLs, not %s (%s)", what, schemes,
                           scheme ? CFStringGetCStringPtr(scheme.get(), kCFStringEncodingUTF8) : "?",
                           CFStringGetCStringPtr(CFURLGetString(url), kCFStringEncodingUTF8));
}

// The reason phrase of a status line ("HTTP/1.1 404 Not Found"), or the
// registered one for the status when the line has none (HTTP/2 sends
// none), so that a notice reads the same over either version.
static std::string reason_phrase(CFHTTPMessageRef response, long status) {
    cf_ref<CFStringRef> line(CFHTTPMessageCopyResponseStatusLine(response));
    if (line) {
        std::string text = CFStringGetCStringPtr(line.get(), kCFStringEncodingUTF8);
        // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 are found and the text from 13 on is
        // returned. A line with no second space, or with nothing behind it, falls through to the
        // registered phrase.
        size_t code = text.find(' ');
        size_t reason = code == std::string::npos ? code : text.find(' ', code + 1);
        if (reason != std::string::npos && reason + 1 < text.size())
            return text.substr(reason + 1);
    }
    // A status without a registered phrase gives an empty string;
    // norv_trell_xfer_keep_status_cause then leaves out the space before it as well.
    const char* registered = http_registered_reason(status);
    return registered != nullptr ? registered : std::string();
}

void norv_trell_xfer_keep_status_cause(norv_trell_xfer* x, CFHTTPMessageRef request, CFHTTPMessageRef response,
                                       long status) try {
    // Each reference may be empty, and each has a substitute: "the server" for the host and "/"
    // for the path. A result reads "example.com answered HTTP 404 Not Found for /a.txt". Only the
    // path is shown, so the query of the URL stays out of the notice.
    cf_ref<CFURLRef> url(CFHTTPMessageCopyRequestURL(request));
    cf_ref<CFStringRef> host(url ? CFURLCopyHostName(url.get()) : nullptr);
    cf_ref<CFStringRef> path(url ? CFURLCopyPath(url.get()) : nullptr);
    std::string reason = reason_phrase(response, status);
    std::string where = path && CFStringGetLength(path.get()) > 0 ? CFStringGetCStringPtr(path.get(), kCFStringEncodingUTF8)
                                                                 : "/";
    // An upload keeps no answer: errorbody is for downloads.
    norv_trell_xfer_keep_cause(x, "%s answered HTTP %ld%s%s for %s%s",
                               host ? CFStringGetCStringPtr(host.get(), kCFStringEncodingUTF8) : "the server", status,
                               reason.empty() ? "" : " ", reason.c_str(), where.c_str(),
                               x->direction == kDirectionUpload ? "" : " (errorbody 1 keeps such a body as the data)");
} catch (const std::bad_alloc&) {
    out_of_memory(x);
}
