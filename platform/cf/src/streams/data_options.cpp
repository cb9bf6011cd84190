// The options of a stream's data common to the stream kinds.
#include "streams/data_options.h"

#include "objects/core.h"
#include "streams/stream_core.h"

namespace cf {

bool DataOptions::set_property(CFStringRef key, CFTypeRef value, DataCheck* check) {
    if (key_is(key, kCFStreamPropertyMaxRate)) {
        double rate = -1;
        if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
            !CFNumberGetValue((CFNumberRef)value, kCFNumberDoubleType, &rate) || !(rate >= 0)) {
            return false;
        }
        max_rate = rate;
        return true;
    }
    if (check == nullptr) {
        return false;
    }
    if (key_is(key, kCFStreamPropertyDataDigest)) {
        if (value != nullptr && CFGetTypeID(value) != CFDigestGetTypeID()) {
            return false;
        }
        check->set_digest((CFDigestRef)value);
        return true;
    }
    bool is_boolean = value != nullptr && CFGetTypeID(value) == CFBooleanGetTypeID();
    if (key_is(key, kCFStreamPropertyHTTPCheckServerDigest)) {
        if (!is_boolean) {
            return false;
        }
        check->check_server = CFBooleanGetValue((CFBooleanRef)value);
        return true;
    }
    if (key_is(key, kCFStreamPropertyFTPFetchModDate)) {
        if (!is_boolean) {
            return false;
        }
        fetch_mod_date = CFBooleanGetValue((CFBooleanRef)value);
        return true;
    }
    return false;
}

void DataOptions::apply_send_rate(CURL* easy) const {
    if (max_rate <= 0) {
        return;
    }
    // curl holds the upload back with its timers (the multi handle's wait):
    // it is the sender, so it checks its rate before each send.
    auto rate = static_cast<curl_off_t>(max_rate < 1 ? 1 : max_rate);
    curl_easy_setopt(easy, CURLOPT_MAX_SEND_SPEED_LARGE, rate);
}

CFDateRef mod_date_from_unix(SInt64 seconds) {
    if (seconds < 0) {
        return nullptr;
    }
    return CFDateCreate(nullptr, static_cast<double>(seconds) - kCFSecondsFrom1970To2001);
}

}  // namespace cf
