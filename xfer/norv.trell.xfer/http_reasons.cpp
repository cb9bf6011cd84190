// The registered reason phrases of the HTTP error statuses, for the answers
// whose status line has none (HTTP/2 sends none).
#include "http_reasons.h"

namespace {
// Read-only table that http_registered_reason searches from the top. The rows ascend for readers
// only, as the search doesn't rely on order. If a status had two rows, the first would win.
const struct {
    long status;
    // Points at a string literal, which lives as long as the program, so the result can be kept
    // and must not be freed or written to.
    const char* reason;
} usual[] = {{400, "Bad Request"},
             {401, "Unauthorized"},
             {402, "Payment Required"},
             {403, "Forbidden"},
             {404, "Not Found"},
             {405, "Method Not Allowed"},
             {406, "Not Acceptable"},
             {407, "Proxy Authentication Required"},
             {408, "Request Timeout"},
             {409, "Conflict"},
             {410, "Gone"},
             {411, "Length Required"},
             {412, "Precondition Failed"},
             {413, "Content Too Large"},
             {414, "URI Too Long"},
             {415, "Unsupported Media Type"},
             {416, "Range Not Satisfiable"},
             {417, "Expectation Failed"},
             {421, "Misdirected Request"},
             {422, "Unprocessable Content"},
             {423, "Locked"},
             {424, "Failed Dependency"},
             {425, "Too Early"},
             {426, "Upgrade Required"},
             {428, "Precondition Required"},
             {429, "Too Many Requests"},
             {431, "Request Header Fields Too Large"},
             {451, "Unavailable For Legal Reasons"},
             {500, "Internal Server Error"},
             {501, "Not Implemented"},
             {502, "Bad Gateway"},
             {503, "Service Unavailable"},
             {504, "Gateway Timeout"},
             {505, "HTTP Version Not Supported"},
             {506, "Variant Also Negotiates"},
             {507, "Insufficient Storage"},
             {508, "Loop Detected"},
             {510, "Not Extended"},
             {511, "Network Authentication Required"}};
}  // namespace

// Compares the status with each row until one matches: 404 gives "Not Found", while 200 and 418
// have no row and give null.
const char* http_registered_reason(long status) {
    // The loop takes its bounds from the array, so a new row needs no count changed.
    for (const auto& u : usual)
        if (u.status == status)
            return u.reason;
    // Covers gaps inside the range too, such as 430 or 509, so callers must test for null before
    // using the result as text.
    return nullptr;
}
