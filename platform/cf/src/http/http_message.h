// Inside the stream framework: HTTP request and response messages, and what
// the HTTP stream and the authentication code need of them beyond cf.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cf.h"
#include "objects/object.h"

struct __CFHTTPMessage {
    CFObjectHeader header;
    bool is_request = false;
    // Request
    std::string method;
    CFURLRef url = nullptr;  // retained
    std::string version;
    CFDataRef body = nullptr;  // retained; sent from memory
    // Response
    CFIndex status = 0;
    std::string status_line;  // "HTTP/1.1 404 Not Found", as received (trimmed)
    bool from_tunnel = false;  // a proxy's answer to the CONNECT of a tunnel
    // Header fields in the order set or received; names keep their case and
    // are matched case-insensitively.
    std::vector<std::pair<std::string, std::string>> fields;
    // Request: the final response a stream made from it last received
    // (retained), and how many such responses there were.
    CFHTTPMessageRef last_response = nullptr;
    CFIndex response_count = 0;
};

// The last final response that a stream made from request received
// (borrowed), or null before any.
CFHTTPMessageRef cf_http_request_last_response(CFHTTPMessageRef request);
// How many final responses streams made from request have received.
CFIndex cf_http_request_response_count(CFHTTPMessageRef request);
// The request's method ("GET").
const char* cf_http_message_method(CFHTTPMessageRef request);

namespace cf {

// A new empty response with the status code (refcount 1).
CFHTTPMessageRef http_response_create(CFIndex status);
// Adds a received field; a repeated name joins its values with ", ".
void http_response_add_field(CFHTTPMessageRef response, std::string name, std::string value);
// Runs when a stream made from request has received a complete final
// response header block: remembers it and counts it.
void http_request_note_response(CFHTTPMessageRef request, CFHTTPMessageRef response);
// The field's value (case-insensitive name), or null when absent.
const std::string* http_field(CFHTTPMessageRef m, const char* name);

// Whether a response's Content-Length frames its body: no such field, or
// one decimal number up to 2^63-1, repeated only identically (in several
// fields or as a comma list). Different or unreadable values leave the end
// of the body in doubt: the response is bad.
bool http_content_length_is_valid(CFHTTPMessageRef response);

// What one raw response header line was to http_response_read_line.
enum class HttpHeaderLine {
    Status,   // "HTTP/...": *building is a new response with the line's code
    Field,    // a field (or a folded continuation) was added to *building
    End,      // the empty line: *building is complete, for the caller to take
    Ignored,  // no block is being read (trailers), or a line without a colon
};
// Reads one raw header line (len bytes with its line break, as curl hands
// it over) of a response header block into *building (null between
// blocks). A status line starts a new block, releasing an unfinished one.
HttpHeaderLine http_response_read_line(CFHTTPMessageRef* building, const char* line, size_t len);

}  // namespace cf
