// Inside the stream framework: the netrc file a stream takes logins from
// (kCFStreamPropertyNetrcFile), handed to libcurl, which reads the entry
// for the URL's host when the stream has no user name of its own.
#pragma once

#include <curl/curl.h>

#include <string>

#include "objects/core.h"
#include "streams/stream_core.h"

namespace cf {

struct NetrcOption {
    std::string file;  // "" none

    // Takes kCFStreamPropertyNetrcFile (a CFString path); false for other
    // keys or values of the wrong type.
    bool set_property(CFStringRef key, CFTypeRef value) {
        if (!key_is(key, kCFStreamPropertyNetrcFile)) {
            return false;
        }
        if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
            return false;
        }
        file = string_text(value);
        return true;
    }

    // Optional: a user name or password of the URL or the stream wins.
    void apply(CURL* easy) const {
        if (file.empty()) {
            return;
        }
        curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
        curl_easy_setopt(easy, CURLOPT_NETRC_FILE, file.c_str());
    }
};

}  // namespace cf
