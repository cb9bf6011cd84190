// The host's wire trace: curl's debug callback, cut into lines, with every
// password masked before a line leaves the framework.
#include <string.h>

#include <atomic>
#include <string>

#include "engine/engine.h"
#include "export_boundary.h"

namespace cf {
namespace {

struct Trace {
    std::atomic<CFNetworkTraceCallBack> fn{nullptr};
    std::atomic<void*> info{nullptr};
};

Trace& trace() {
    static Trace* t = new Trace;  // never destroyed: engines may trace during exit
    return *t;
}

bool starts_with_nocase(const std::string& line, const char* prefix) {
    return strncasecmp(line.c_str(), prefix, strlen(prefix)) == 0;
}

// "Cookie: a=1; b=2" as "Cookie: a=****; b=****"; a Set-Cookie keeps its
// attributes after the first ';' (Path, Domain, Expires: no secrets).
std::string masked_cookies(const std::string& line, size_t value_at) {
    bool set_cookie = value_at == strlen("Set-Cookie:");
    std::string out = line.substr(0, value_at);
    size_t at = value_at;
    while (at < line.size()) {
        size_t end = line.find(';', at);
        std::string pair = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t equals = pair.find('=');
        out += equals == std::string::npos ? pair : pair.substr(0, equals + 1) + "****";
        if (end == std::string::npos) {
            return out;
        }
        if (set_cookie) {
            return out + line.substr(end);
        }
        out += ';';
        at = end + 1;
    }
    return out;
}

// The line as it may be shown: no password in it.
std::string masked(std::string line) {
    // curl notes each field of an HTTP/2 request as "h2h3 [name: value]":
    // the field inside is masked as its header line would be.
    static constexpr char kH2Field[] = "h2h3 [";
    constexpr size_t kH2FieldLen = sizeof kH2Field - 1;
    if (line.compare(0, kH2FieldLen, kH2Field) == 0 && line.size() > kH2FieldLen && line.back() == ']') {
        std::string field = line.substr(kH2FieldLen, line.size() - kH2FieldLen - 1);
        std::string shown = masked(field);
        return shown == field ? line : kH2Field + shown + "]";
    }
    if (starts_with_nocase(line, "PASS ")) {
        return line.substr(0, 5) + "****";
    }
    for (const char* field : {"Authorization:", "Proxy-Authorization:"}) {
        if (starts_with_nocase(line, field)) {
            size_t value = line.find_first_not_of(' ', strlen(field));
            size_t scheme_end = value == std::string::npos ? std::string::npos : line.find(' ', value);
            std::string kept = scheme_end == std::string::npos ? std::string(field) : line.substr(0, scheme_end);
            return kept + " ****";
        }
    }
    // Cookies are logins too: their names stay, their values go, in the
    // header lines and in curl's notes of the cookies it keeps.
    for (const char* note : {"Added cookie ", "Replaced cookie "}) {
        size_t quote = starts_with_nocase(line, note) ? line.find("=\"") : std::string::npos;
        size_t close = quote == std::string::npos ? std::string::npos : line.find('"', quote + 2);
        if (close != std::string::npos) {
            return line.substr(0, quote + 2) + "****" + line.substr(close);
        }
    }
    // Cookies are logins too: their names stay, their values go.
    for (const char* field : {"Cookie:", "Set-Cookie:"}) {
        if (starts_with_nocase(line, field)) {
            return masked_cookies(line, strlen(field));
        }
    }
    return line;
}

int on_debug(CURL* easy, curl_infotype type, char* data, size_t size, void*) {
    char kind;
    switch (type) {
    case CURLINFO_TEXT:
        kind = '*';
        break;
    case CURLINFO_HEADER_IN:
        kind = '<';
        break;
    case CURLINFO_HEADER_OUT:
        kind = '>';
        break;
    default:
        return 0;  // the data itself, and TLS records, are not traced
    }
    CFNetworkTraceCallBack fn = trace().fn.load();
    CurlTransfer* watcher = type == CURLINFO_TEXT ? owner_of(easy) : nullptr;
    if (fn == nullptr && watcher == nullptr) {
        return 0;
    }
    void* info = trace().info.load();
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n') {
            end++;
        }
        size_t stop = end;
        if (stop > start && data[stop - 1] == '\r') {
            stop--;
        }
        // A request's headers end with an empty line: it says nothing.
        if (stop > start && watcher != nullptr) {
            watcher->on_text(data + start, stop - start);
        }
        if (stop > start && fn != nullptr) {
            fn(info, kind, masked(std::string(data + start, stop - start)).c_str());
        }
        start = end + 1;
    }
    return 0;
}

}  // namespace

void curl_engine_watch_text(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
}

void wire_trace_attach(CURL* easy) {
    if (trace().fn.load() == nullptr) {
        return;
    }
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
}

}  // namespace cf

void CFNetworkSetTrace(CFNetworkTraceCallBack fn, void* info) EXPORT_ANY_THREAD {
    cf::trace().info.store(info);
    cf::trace().fn.store(fn);
} EXPORT_END(CFNetworkSetTrace)
