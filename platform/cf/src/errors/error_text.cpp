// The readable causes of stream errors: one text per error number of
// ERRORS.md, completed with what the stream knew (the host and port, the
// file, the errno, the certificate check, the FTP server's reply).
#include "errors/error_text.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include <openssl/x509.h>

#include "objects/core.h"
#include "objects/url_escapes.h"

namespace cf {
namespace {

// A text from outside (a server's reply, curl's message, a host name) is
// cut to this many bytes.
constexpr size_t kOutsideTextMax = 300;

std::string where(const ErrorContext& c) {
    if (c.host.empty()) {
        return "the server";
    }
    return c.port > 0 ? c.host + " port " + std::to_string(c.port) : c.host;
}

// The peer the connection was made with: the proxy, when the transfer went
// through one, else the server.
std::string peer(const ErrorContext& c) {
    return c.proxy.empty() ? where(c) : "the proxy " + c.proxy;
}

// " (detail)" when there is one.
std::string with_detail(const ErrorContext& c) {
    return c.detail.empty() ? std::string() : " (" + c.detail + ")";
}

// Control characters and bytes that are not UTF-8 become '?': one line of
// text, valid for a string. Cut at max bytes, on a character boundary.
std::string printable(const std::string& text, size_t max) {
    std::string out;
    size_t i = 0;
    while (i < text.size() && out.size() < max) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n > 1 && i + n <= text.size() && CFIsValidUTF8(text.data() + i, n)) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        out += (b < 0x20 || b >= 0x7f) ? '?' : static_cast<char>(b);
        i++;
    }
    return out;
}

struct TextRow {
    CFStreamErrorDomain domain;
    SInt32 number;
    const char* text;
};

#define CF_TEXT_ROW(name, domain, number, retryable, exit, curl, text, ...) {kCFStreamErrorDomain##domain, number, text},
const TextRow kTextRows[] = {CF_STREAM_ERRORS(CF_TEXT_ROW)};
#undef CF_TEXT_ROW

// The template of a row; "" when the table has none.
const char* template_of(CFStreamErrorDomain domain, SInt32 number) {
    for (const TextRow& row : kTextRows) {
        if (row.domain == domain && row.number == number) {
            return row.text;
        }
    }
    return "";
}

// What a placeholder of the templates stands for.
std::string placeholder(const std::string& name, const ErrorContext& c) {
    if (name == "where") {
        return where(c);
    }
    if (name == "host") {
        return c.host.empty() ? std::string("(none given)") : c.host;
    }
    if (name == "peer") {
        return c.host.empty() ? where(c) : c.host;
    }
    if (name == "path") {
        return c.path;
    }
    if (name == "scheme") {
        return c.scheme.empty() ? std::string() : c.scheme + " ";
    }
    if (name == "errno") {
        return strerror(c.os_errno);
    }
    if (name == "detail") {
        return with_detail(c);
    }
    return "{" + name + "}";
}

// The template with its placeholders filled in.
std::string render(const char* text, const ErrorContext& c) {
    std::string out;
    for (const char* p = text; *p != 0; p++) {
        const char* close = *p == '{' ? strchr(p, '}') : nullptr;
        if (close == nullptr) {
            out += *p;
            continue;
        }
        out += placeholder(std::string(p + 1, close), c);
        p = close;
    }
    return out;
}

// The texts that depend on more than the template: what the errno, a
// proxy's answer or the certificate check tell. "" when the template says it.
std::string network_variant(SInt32 code, const ErrorContext& c) {
    switch (code) {
    case kCFStreamErrorCannotConnect:
        if (c.proxy_code != 0) {
            return "the proxy refused the connection to " + where(c) + " (HTTP " + std::to_string(c.proxy_code) + ")";
        }
        if (c.os_errno == ECONNREFUSED) {
            return "connection refused by " + peer(c);
        }
        if (c.os_errno != 0) {
            return "could not connect to " + peer(c) + ": " + strerror(c.os_errno);
        }
        return std::string();
    case kCFStreamErrorConnectionLost:
        return c.os_errno != 0 ? "connection to " + peer(c) + " lost: " + strerror(c.os_errno) : std::string();
    case kCFStreamErrorCertificateNotTrusted: {
        std::string subject = "certificate of " + (c.host.empty() ? where(c) : c.host) + " not trusted";
        // curl checks the host name itself, leaving no result or an
        // unspecified one; its message tells.
        if (c.verify_result != X509_V_OK && c.verify_result != X509_V_ERR_UNSPECIFIED) {
            return subject + " (" + X509_verify_cert_error_string(c.verify_result) + ")";
        }
        if (c.detail.find("host name") != std::string::npos) {
            return subject + " (it is for another host name)";
        }
        return std::string();
    }
    case kCFStreamErrorDataDigestMismatch:
        // Our own text, with both digests, never cut.
        return c.digests.empty() ? std::string()
                                 : render(template_of(kCFStreamErrorDomainNetwork, code), c) + " (" + c.digests + ")";
    default:
        return std::string();
    }
}

std::string text_of_network_error(SInt32 code, const ErrorContext& context) {
    ErrorContext c = context;
    // A file stream that knew no errno says what its number means.
    if (c.os_errno == 0 && (code == kCFStreamErrorFileNotFound || code == kCFStreamErrorNoPermission)) {
        c.os_errno = code == kCFStreamErrorFileNotFound ? ENOENT : EACCES;
    }
    // The connection of a transfer through a proxy was with the proxy.
    bool connection = code == kCFStreamErrorTimedOut || code == kCFStreamErrorConnectionLost ||
                      code == kCFStreamErrorBadServerResponse;
    if (connection && !c.proxy.empty()) {
        c.host = peer(c);
        c.port = 0;
        c.proxy.clear();
    }
    std::string variant = network_variant(code, c);
    if (!variant.empty()) {
        return variant;
    }
    const char* text = template_of(kCFStreamErrorDomainNetwork, code);
    return render(*text != 0 ? text : template_of(kCFStreamErrorDomainNetwork, kCFStreamErrorUnknown), c);
}

std::string text_of_ftp_error(SInt32 code, const ErrorContext& c) {
    std::string digits = std::to_string(code);
    if (c.reply.compare(0, digits.size(), digits) == 0) {
        return "server said: " + c.reply;
    }
    const char* text = template_of(kCFStreamErrorDomainFTP, code);
    if (*text != 0) {
        return render(text, c);
    }
    return where(c) + " refused the transfer (FTP " + digits + ")" + with_detail(c);
}

std::string text_of_system_error(SInt32 code, const ErrorContext& c) {
    if (code == ENOMEM) {
        return "out of memory";
    }
    const char* reason = strerror(code);
    if (!c.path.empty()) {
        return "cannot read " + c.path + ": " + reason;
    }
    // A failure before any connection (the network engine's set-up) names
    // itself in the detail.
    if (c.host.empty() && !c.detail.empty()) {
        return c.detail + ": " + reason;
    }
    return "cannot connect to " + where(c) + ": " + reason;
}

// Replaces every occurrence of secret in text.
void hide(std::string* text, const std::string& secret) {
    if (secret.empty()) {
        return;
    }
    for (size_t at = text->find(secret); at != std::string::npos; at = text->find(secret, at)) {
        text->replace(at, secret.size(), "******");
        at += 6;
    }
}

// The password of a URL's "//user:password@", as written; "" when none.
std::string url_password(const std::string& url) {
    size_t start = url.find("//");
    if (start == std::string::npos) {
        return std::string();
    }
    start += 2;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t sign = authority.rfind('@');
    size_t colon = authority.find(':');
    if (sign == std::string::npos || colon == std::string::npos || colon > sign) {
        return std::string();
    }
    return authority.substr(colon + 1, sign - colon - 1);
}

// Every secret of the context and of the proxy settings, the longest
// first, so that no part of a longer one stays.
// The proxy setting curl takes for scheme from the environment, "" when
// none or when no_proxy leaves host out of it.
std::string proxy_setting(const std::string& scheme, const std::string& host) {
    std::string lower = scheme + "_proxy";
    std::string upper = lower;
    for (char& ch : upper) {
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    }
    const char* value = getenv(lower.c_str());
    if ((value == nullptr || *value == 0) && scheme != "http") {
        value = getenv(upper.c_str());
    }
    if (value == nullptr || *value == 0) {
        value = getenv("all_proxy");
    }
    if (value == nullptr || *value == 0) {
        value = getenv("ALL_PROXY");
    }
    if (value == nullptr || *value == 0) {
        return std::string();
    }
    const char* no = getenv("no_proxy");
    if (no == nullptr) {
        no = getenv("NO_PROXY");
    }
    std::string list = no != nullptr ? no : "";
    for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (item == "*" || (!item.empty() && host.size() >= item.size() &&
                            host.compare(host.size() - item.size(), item.size(), item) == 0)) {
            return std::string();
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return value;
}

std::vector<std::string> all_secrets(const ErrorContext& c) {
    ErrorContext proxies;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
        if (const char* v = getenv(name)) {
            proxies.add_url_secret(v);
        }
    }
    std::vector<std::string> all = c.secrets;
    all.insert(all.end(), proxies.secrets.begin(), proxies.secrets.end());
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return all;
}

void hide_all(std::string* text, const std::vector<std::string>& secrets) {
    for (const std::string& s : secrets) {
        hide(text, s);
    }
}

}  // namespace

void ErrorContext::wipe_secrets() {
    for (std::string& s : secrets) {
        wipe_secret(&s);
    }
    secrets.clear();
}

void ErrorContext::add_secret(const std::string& password) try {
    if (password.empty()) {
        return;
    }
    secrets.push_back(password);
    std::string decoded;
    if (URLDecodeAll(password, &decoded) && decoded != password && !decoded.empty()) {
        secrets.push_back(decoded);
    }
    wipe_secret(&decoded);
} catch (const std::bad_alloc&) {
}

void ErrorContext::add_url_secret(const std::string& url) {
    std::string password = url_password(url);
    add_secret(password);
    wipe_secret(&password);
}

std::string error_text(CFStreamError error, const ErrorContext& context) {
    ErrorContext c = context;
    // Secrets go before anything is cut or escaped: a password across the
    // cut, or holding a control byte, would otherwise show in part.
    std::vector<std::string> secrets = all_secrets(context);
    for (std::string* outside : {&c.host, &c.path, &c.reply, &c.detail}) {
        hide_all(outside, secrets);
    }
    c.host = printable(c.host, kOutsideTextMax);
    c.path = printable(c.path, 4 * kOutsideTextMax);
    c.reply = printable(c.reply, kOutsideTextMax);
    c.detail = printable(c.detail, kOutsideTextMax);
    std::string text;
    switch (error.domain) {
    case kCFStreamErrorDomainNetwork:
        text = text_of_network_error(error.error, c);
        break;
    case kCFStreamErrorDomainFTP:
        text = text_of_ftp_error(error.error, c);
        break;
    case kCFStreamErrorDomainPOSIX:
        text = text_of_system_error(error.error, c);
        break;
    case kCFStreamErrorDomainHTTP:
        text = where(c) + " answered HTTP " + std::to_string(error.error);
        break;
    default:
        text = "error " + std::to_string(error.error);
        break;
    }
    hide_all(&text, secrets);
    for (std::string& s : secrets) {
        wipe_secret(&s);
    }
    return text;
}

namespace {

// The scheme, host and port of the URL curl ended at.
void note_effective_url(ErrorContext* c, CURL* easy) {
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    if (CURLU* u = curl_url()) {
        char* host = nullptr;
        char* port = nullptr;
        if (url != nullptr && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            c->host = host;
            char* scheme = nullptr;
            if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
                c->scheme = scheme;
            }
            curl_free(scheme);
            if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
                c->port = strtol(port, nullptr, 10);
            }
        }
        curl_free(host);
        curl_free(port);
        curl_url_cleanup(u);
    }
}

// The proxy the transfer went through, "HOST port PORT", if a setting names one.
void note_proxy(ErrorContext* c) {
    std::string proxy = proxy_setting(c->scheme, c->host);
    if (!proxy.empty()) {
        if (CURLU* u = curl_url()) {
            char* host = nullptr;
            char* port = nullptr;
            // A proxy setting may leave out its scheme, as curl allows.
            std::string full = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
            if (curl_url_set(u, CURLUPART_URL, full.c_str(), 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
                c->proxy = std::string(host) + " port " + port;
            }
            curl_free(host);
            curl_free(port);
            curl_url_cleanup(u);
        }
    }
}

// What curl learnt on the way: the system's errno, the certificate check,
// a proxy's refusal of CONNECT and whether a connection was made.
void note_transfer_info(ErrorContext* c, CURL* easy) {
    long value = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &value) == CURLE_OK) {
        c->os_errno = static_cast<int>(value);
    }
    value = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &value) == CURLE_OK) {
        c->verify_result = value;
    }
    value = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &value) == CURLE_OK && value >= 300) {
        c->proxy_code = value;
    }
    curl_off_t connect_us = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
    c->connected = connect_us > 0;
}

// curl's message, as the detail when there is none yet; the host it
// names when it could not resolve or reach one.
void note_curl_message(ErrorContext* c, const char* error_buffer) {
    std::string message = error_buffer != nullptr ? error_buffer : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    if (c->detail.empty()) {
        c->detail = message;
    }
    // The host curl could not resolve or reach may be a proxy: its message
    // names it.
    char name[256];
    long port = 0;
    if (sscanf(message.c_str(), "Could not resolve host: %255s", name) == 1 ||
        sscanf(message.c_str(), "Could not resolve proxy: %255s", name) == 1) {
        c->host = name;
        c->port = 0;
    } else if (sscanf(message.c_str(), "Failed to connect to %255s port %ld", name, &port) == 2) {
        c->host = name;
        c->port = port;
    }
}

}  // namespace

void error_context_from_curl(ErrorContext* c, CURL* easy, const char* error_buffer) try {
    note_effective_url(c, easy);
    note_proxy(c);
    note_transfer_info(c, easy);
    note_curl_message(c, error_buffer);
} catch (const std::bad_alloc&) {
    // Out of memory: the description says less.
}

void error_context_note_reply(ErrorContext* c, const char* line, size_t len) {
    if (len < 3 || (line[0] != '4' && line[0] != '5') || line[1] < '0' || line[1] > '9' || line[2] < '0' ||
        line[2] > '9' || (len > 3 && line[3] != ' ' && line[3] != '\r' && line[3] != '\n')) {
        return;
    }
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) {
        len--;
    }
    try {
        c->reply.assign(line, len);
    } catch (const std::bad_alloc&) {
        c->reply.clear();
    }
}

}  // namespace cf
