// Inside the stream framework: a cookie jar as the HTTP stream uses it.
// The jar holds its cookies as libcurl writes them (one Netscape cookie-file
// line each); every transfer of a stream given the jar starts its own cookie
// engine from these lines and gives back the engine's lines at its end, so
// that libcurl alone applies the rules of domain, path, Secure and expiry,
// and no engine is shared between threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cf.h"
#include "objects/object.h"

struct __CFHTTPCookieStorage {
    CFObjectHeader header;
    std::mutex mu;
    std::vector<std::string> lines;  // under mu
};

namespace cf {

// The jar's lines now (any thread).
std::vector<std::string> cookie_storage_lines(CFHTTPCookieStorageRef storage);
// The jar becomes what a transfer's engine held at its end.
void cookie_storage_replace(CFHTTPCookieStorageRef storage, std::vector<std::string> lines);
// The Netscape lines of a curl handle's cookie engine ("" when it has none).
std::vector<std::string> curl_cookie_lines(void* easy);

}  // namespace cf
