// Inside the stream framework: the options that shape how a stream's data
// moves, shared by the stream kinds: the rate limit, the digests the data
// goes into, and whether the resource's time is asked for.
#pragma once

#include <curl/curl.h>

#include "cf.h"
#include "digests/data_check.h"

namespace cf {

struct DataOptions {
    double max_rate = 0;          // bytes per second, 0: none
    bool fetch_mod_date = false;  // FTP: MDTM before the transfer

    // Takes kCFStreamPropertyMaxRate, and for read streams (check given)
    // kCFStreamPropertyDataDigest, kCFStreamPropertyHTTPCheckServerDigest
    // and kCFStreamPropertyFTPFetchModDate; false for other keys and for
    // values of the wrong kind.
    bool set_property(CFStringRef key, CFTypeRef value, DataCheck* check);
    // Sets the rate limit on a transfer that sends its data (a receiving
    // one keeps its own, CurlReader).
    void apply_send_rate(CURL* easy) const;
};

// A CFDate of seconds since 1970, null for a negative time (none known).
CFDateRef mod_date_from_unix(SInt64 seconds);

}  // namespace cf
