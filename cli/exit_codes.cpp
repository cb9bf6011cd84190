#include "exit_codes.h"

#include <cstdlib>
#include <cstring>

#include "cf.h"

namespace norv_cli {
namespace {

constexpr int kUploadFailed = 25;  // curl's CURLE_UPLOAD_FAILED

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

// The exit column of the stream errors' table, by domain and number.
struct ExitRow {
    bool ftp;  // an FTP reply; otherwise a (negative) network error
    long number;
    int code;
};
#define NORV_EXIT_ROW(name, domain, number, retryable, exit, ...) {kCFStreamErrorDomain##domain == kCFStreamErrorDomainFTP, number, exit},
const ExitRow kExitRows[] = {CF_STREAM_ERRORS(NORV_EXIT_ROW)};
#undef NORV_EXIT_ROW

// The row's code; 0 when the table has none for the number.
int code_in_table(bool ftp, long n) {
    for (const ExitRow& row : kExitRows) {
        if (row.ftp == ftp && row.number == n)
            return row.code;
    }
    return 0;
}

int code_of_number(long n, const FailedTransfer& f) {
    if (f.ftp && n >= 100 && n < 600) {
        int code = code_in_table(true, n);
        // curl tells a refused upload from a missing file by the direction.
        if (f.upload && (code == 0 || n == kCFStreamErrorFTPFileUnavailable))
            return kUploadFailed;
        return code != 0 ? code : kOtherFailure;
    }
    if (n < 0) {
        int code = code_in_table(false, n);
        return code != 0 ? code : kOtherFailure;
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
