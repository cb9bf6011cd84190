// FTP read streams: a file (RETR) or, for a URL ending in "/", the folder's
// raw LIST bytes. The file's size (SIZE, sent by curl before RETR) becomes
// the resource size property before the first byte is buffered.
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

// The transfer: learns the size on the engine thread.
class FtpReader final : public CurlReader {
public:
    FtpReader() { ftp = true; }

    // The resource size once the server gave it, else -1. Main thread.
    SInt64 size() {
        std::lock_guard<std::mutex> lock(mu);
        return size_;
    }

protected:
    // Runs inside curl for every reply of the server. The size is known
    // once the SIZE reply (or the RETR reply) is in.
    bool header_line(const char*, size_t) override {
        learn_size();
        return true;
    }

    void before_data() override { learn_size(); }

private:
    void learn_size() {
        if (known_ || easy == nullptr) {
            return;
        }
        curl_off_t len = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0) {
            known_ = true;
            std::lock_guard<std::mutex> lock(mu);
            size_ = len;
        }
    }

    bool known_ = false;  // engine thread
    SInt64 size_ = -1;    // under mu
};

class FtpReadStream final : public CurlReadStream {
public:
    explicit FtpReadStream(CFURLRef url) : CurlReadStream(std::make_shared<FtpReader>()), url_(url) {
        CFRetain(url_);
    }

    ~FtpReadStream() override { CFRelease(url_); }

    bool set_property(CFStringRef key, CFTypeRef value) override {
        if (login_.set_property(key, value)) {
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
        if (key_is(key, kCFStreamPropertyFTPResourceSize)) {
            SInt64 v = static_cast<FtpReader&>(*reader_).size();
            return v >= 0 ? CFNumberCreate(nullptr, kCFNumberSInt64Type, &v) : nullptr;
        }
        return nullptr;
    }

protected:
    bool configure() override {
        std::string url = ftp_url_text(url_);
        if (url.empty()) {
            return false;
        }
        curl_easy_setopt(reader_->easy, CURLOPT_URL, url.c_str());
        login_.apply(reader_->easy);
        return true;
    }

private:
    CFURLRef url_;
    FtpLogin login_;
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
