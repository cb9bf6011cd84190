// FTP read streams: a file (RETR) or, for a URL ending in "/", the folder's
// raw LIST bytes. The file's size (SIZE, sent by curl before RETR) becomes
// the resource size property before the first byte is buffered.
#include <cstdlib>
#include <cstring>
#include <string>

#include "curl_read_stream.h"
#include "ftp_login.h"

namespace cf {

std::string ftp_url_text(CFURLRef url) {
    if (url == nullptr) {
        return std::string();
    }
    CFStringRef scheme = CFURLCopyScheme(url);
    if (scheme == nullptr) {
        return std::string();
    }
    bool ftp = CFStringCompare(scheme, CFSTR("ftp"), kCFCompareCaseInsensitive) == 0;
    CFRelease(scheme);
    return ftp ? string_text(CFURLGetString(url)) : std::string();
}

namespace {

class FtpReadStream final : public CurlReadStream {
public:
    explicit FtpReadStream(CFURLRef url) : url_(url) {
        CFRetain(url_);
        ftp = true;
    }

    ~FtpReadStream() override {
        if (easy != nullptr) {
            curl_engine_stop(this);
        }
        CFRelease(url_);
    }

    bool set_property(CFStringRef key, CFTypeRef value) override {
        if (login_.set_property(key, value) || timeout_.set_property(key, value)) {
            return true;
        }
        if (key_is(key, kCFStreamPropertyFTPFileTransferOffset)) {
            SInt64 v = -1;
            if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
                !CFNumberGetValue((CFNumberRef)value, kCFNumberSInt64Type, &v) || v < 0) {
                return false;
            }
            offset_ = v;
            return true;
        }
        if (key_is(key, kCFStreamPropertyFTPFetchResourceInfo)) {
            // The size comes with every RETR anyway.
            return value != nullptr && CFGetTypeID(value) == CFBooleanGetTypeID();
        }
        return false;
    }

    // The resource size, as a new 64-bit number, once the server gave it.
    CFTypeRef copy_property(CFStringRef key) override {
        if (key_is(key, kCFStreamPropertyFTPResourceSize) && size_ >= 0) {
            SInt64 v = size_;
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        }
        return nullptr;
    }

protected:
    bool configure() override {
        std::string url = ftp_url_text(url_);
        if (url.empty()) {
            return false;
        }
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        login_.apply(easy, timeout_);
        if (offset_ > 0) {
            curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset_));
        }
        return true;
    }

    // Runs inside curl for every reply of the server. The size is known
    // once the SIZE reply (or the RETR reply) is in.
    bool header_line(const char* line, size_t len) override {
        // The SIZE reply, "213 <bytes>", names the whole file, also when
        // the transfer starts at an offset.
        if (len > 4 && std::strncmp(line, "213 ", 4) == 0 && size_ < 0) {
            char* end = nullptr;
            long long v = std::strtoll(line + 4, &end, 10);
            if (end != line + 4 && v >= 0) {
                size_ = v;
            }
        }
        learn_size();
        return true;
    }

    void before_data() override { learn_size(); }

private:
    void learn_size() {
        if (size_ >= 0 || easy == nullptr) {
            return;
        }
        curl_off_t len = -1;
        // From an offset on, curl's figure may count only the bytes still
        // to come: then only the SIZE reply tells the size.
        if (offset_ == 0 && curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK &&
            len >= 0) {
            size_ = len;
        }
    }

    CFURLRef url_;
    FtpLogin login_;
    SInt64 size_ = -1;
    SInt64 offset_ = 0;
};

}  // namespace
}  // namespace cf

// Null when ftpURL is not an ftp URL.
extern "C" CFReadStreamRef CFReadStreamCreateWithFTPURL(CFAllocatorRef, CFURLRef ftpURL) {
    if (cf::ftp_url_text(ftpURL).empty()) {
        return nullptr;
    }
    return cf::make_read_stream(new cf::FtpReadStream(ftpURL));
}
