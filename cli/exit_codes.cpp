#include "exit_codes.h"

#include <cstdlib>
#include <cstring>

namespace norv_cli {
namespace {

constexpr char kPrefix[] = "trell.xfer: ";

// The text after the object's prefix.
std::string body(const std::string& line) {
    size_t n = std::strlen(kPrefix);
    return line.compare(0, n, kPrefix) == 0 ? line.substr(n) : line;
}

bool starts(const std::string& text, const char* with) {
    return text.compare(0, std::strlen(with), with) == 0;
}

bool holds(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// "error N" alone: the number the transfer ended with.
bool error_number(const std::string& text, long* n) {
    if (!starts(text, "error "))
        return false;
    const char* digits = text.c_str() + 6;
    char* end = nullptr;
    long v = std::strtol(digits, &end, 10);
    if (end == digits || *end != '\0')
        return false;
    *n = v;
    return true;
}

int code_of_number(long n, const FailedTransfer& f) {
    switch (n) {
    case -1000: return 3;   // bad URL
    case -1001: return 28;  // timed out
    case -1002: return 1;   // unsupported URL (a redirect to another scheme)
    case -1003: return 6;   // host not found
    case -1004: return 7;   // cannot connect
    case -1005: return 18;  // connection lost before the data was complete
    case -1007: return 47;  // too many redirects
    case -1011: return 8;   // bad server response
    case -1100:
    case -1101:
    case -1102: return 37;  // a local file that cannot be read
    case -1200: return 35;  // TLS handshake
    case -1202: return 60;  // certificate not trusted
    case -1210:
    case -1211: return 60;  // SFTP host key unknown or changed
    case -1212:
    case -1213: return 67;  // SFTP key unusable, login refused
    case -1214: return 78;  // SFTP no such file
    case -1215: return 9;   // SFTP permission denied
    default: break;
    }
    if (f.ftp && n >= 100 && n < 600) {
        switch (n) {
        case 530: return 67;  // login refused
        case 552: return 70;  // storage exceeded
        case 550: return f.upload ? 25 : 78;  // refused upload, or no such file
        case 553: return 25;
        case 425: return 7;   // no data connection
        case 421:
        case 426:
        case 451: return 18;  // transfer broken off
        default: return f.upload ? 25 : kOtherFailure;
        }
    }
    if (n >= 400 && n < 600)
        return 22;  // an HTTP status of 400 or more (curl --fail)
    return kOtherFailure;
}

struct TextRule {
    const char* text;
    bool prefix;  // the text starts with it; otherwise it holds it
    int code;
};

// Console errors and notices that carry no number of their own.
const TextRule kTextRules[] = {
    {"creating local file", false, 23},
    {"writing download data", false, 23},
    {"replacing local file", false, 23},
    {"error getting filename for download", true, 23},
    {"could not open read stream", true, 37},
    {"bad scheme", true, 1},
    {"only ftp upload is supported", true, 1},
    {"could not decompose URL", true, 3},
    {"url or filename too long", true, 3},
    {"filename or url too long", true, 3},
    {"holds a line break", false, 3},
    {"is not a URL", false, 3},
    {"not a valid URL", true, 3},
    {"the URL is not UTF-8", true, 3},
    {"names no local file", false, 37},
    {"out of memory", true, 27},
    {"unable to allocate buffer", true, 27},
    {"download too large for the matrix", true, 63},
    {"error setting username/password", true, 67},
    {"you must specify a file to upload", true, 26},
    {"no filename specified", true, 26},
    {"file not found", true, 26},
    {"upload refused", true, 26},
    {"could not open write stream", true, 25},
    {"error parsing directory listing", true, 8},
};

int code_of_text(const std::string& text) {
    for (const TextRule& r : kTextRules) {
        if (r.prefix ? starts(text, r.text) : holds(text, r.text))
            return r.code;
    }
    return 0;
}

}  // namespace

int failure_exit_code(const FailedTransfer& f) {
    for (const std::string& line : f.errors) {
        std::string text = body(line);
        long n = 0;
        if (error_number(text, &n))
            return code_of_number(n, f);
        if (int code = code_of_text(text))
            return code;
    }
    for (const std::string& line : f.notices) {
        if (int code = code_of_text(body(line)))
            return code;
    }
    if (f.aborted)
        return 42;  // aborted
    return kOtherFailure;
}

}  // namespace norv_cli
