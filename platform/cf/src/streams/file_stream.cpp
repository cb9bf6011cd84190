// File read streams (file URLs): the file is opened at Open and read
// straight into the caller's buffer at each Read; HasBytesAvailable is
// posted while data remains, End once a Read has reached the end. Only a
// regular file is read: a pipe, socket or device could block the run loop
// at the open or at any read, so it is refused at the open, which never
// waits.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <new>

#include "streams/data_options.h"
#include "streams/stream_core.h"
#include "export_boundary.h"

namespace cf {
namespace {

class FileReadStream final : public Stream {
public:
    // The path is kept where the description of an error finds it.
    explicit FileReadStream(std::string path) : Stream(false) { cause.path = std::move(path); }

    // Opens the file; false (with -1100, -1101, -1102 or the errno) when it
    // is missing or a folder, not a regular file, or not readable.
    bool start() override {
        int fd = ::open(cause.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            fail_open_errno(errno);
            return false;
        }
        struct stat st;
        int e = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (e != 0) {
            ::close(fd);
            fail_open_errno(e);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            fail_open(kCFStreamErrorDomainNetwork, kCFStreamErrorNotRegularFile);
            return false;
        }
        fd_ = fd;
        size_ = st.st_size;
        mtime_ = st.st_mtim.tv_sec;
        check_.claim();
        check_.begin(0, nullptr);
        if (options_.max_rate > 0) {
            tokens_ = burst();
            last_ = CFAbsoluteTimeGetCurrent();
        }
        announce();
        return true;
    }

    void stop() override {
        if (timer_ != nullptr) {
            CFRunLoopTimerInvalidate(timer_);
            CFRelease(timer_);
            timer_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    bool set_property(CFStringRef key, CFTypeRef value) override {
        return status == kCFStreamStatusNotOpen && options_.set_property(key, value, &check_);
    }

    CFTypeRef copy_property(CFStringRef key) override {
        if (key_is(key, kCFStreamPropertyResourceModDate) && fd_ >= 0) {
            return mod_date_from_unix(mtime_);
        }
        return nullptr;
    }

    CFIndex read(UInt8* buffer, CFIndex len) override {
        if (options_.max_rate > 0) {
            double allowed = allowance();
            if (allowed < 1) {
                error = CFStreamError{kCFStreamErrorDomainPOSIX, EAGAIN};
                return -1;
            }
            len = std::min<CFIndex>(len, static_cast<CFIndex>(allowed));
        }
        ssize_t n;
        do {
            n = ::read(fd_, buffer, static_cast<size_t>(len));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            fail(kCFStreamErrorDomainPOSIX, errno);
            return -1;
        }
        if (n == 0) {
            at_eof_ = true;
            end();
            return 0;
        }
        pos_ += n;
        check_.add(buffer, static_cast<size_t>(n));
        if (options_.max_rate > 0) {
            tokens_ = allowance() - static_cast<double>(n);
            last_ = CFAbsoluteTimeGetCurrent();
        }
        announce();
        return n;
    }

    bool has_bytes() const override {
        return fd_ >= 0 && !at_eof_ && pos_ < size_ && (options_.max_rate <= 0 || allowance() >= 1);
    }

private:
    // After Open and after each Read: more data, or the end. Under a rate
    // limit, the data waits for a timer while the allowance is spent.
    void announce() {
        if (pos_ >= size_) {
            end();
            return;
        }
        double want = std::min<double>(burst(), static_cast<double>(size_ - pos_));
        double allowed = options_.max_rate > 0 ? allowance() : want;
        if (allowed >= want) {
            post(kCFStreamEventHasBytesAvailable);
            return;
        }
        double at = CFAbsoluteTimeGetCurrent() + (want - allowed) / options_.max_rate;
        if (timer_ == nullptr) {
            CFRunLoopTimerContext context = {0, this, nullptr, nullptr, nullptr};
            timer_ = CFRunLoopTimerCreate(nullptr, at, 0, 0, 0, on_timer, &context);
            if (timer_ == nullptr) {
                post(kCFStreamEventHasBytesAvailable);  // no timer: no limit
                return;
            }
            CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer_, kCFRunLoopCommonModes);
        } else {
            CFRunLoopTimerSetNextFireDate(timer_, at);
        }
    }

    static void on_timer(CFRunLoopTimerRef, void* self) {
        auto* s = static_cast<FileReadStream*>(self);
        CFRelease(s->timer_);  // a timer fires once
        s->timer_ = nullptr;
        if (s->fd_ >= 0) {
            s->post(kCFStreamEventHasBytesAvailable);
        }
    }

    // The bytes a read may take now: what the rate has earned since the
    // last read, up to a twentieth of a second's worth, so that a reader
    // that waited cannot catch up in one burst.
    double burst() const {
        return options_.max_rate > 0 ? std::max(1.0, options_.max_rate / 20) : 32768.0;
    }
    double allowance() const {
        double earned = tokens_ + (CFAbsoluteTimeGetCurrent() - last_) * options_.max_rate;
        return std::min(earned, burst());
    }

    void fail_open_errno(int e) {
        cause.os_errno = e;
        switch (e) {
        case ENOENT:
        case ENOTDIR:
        case EISDIR:
            fail_open(kCFStreamErrorDomainNetwork, kCFStreamErrorFileNotFound);
            break;
        case EACCES:
        case EPERM:
            fail_open(kCFStreamErrorDomainNetwork, kCFStreamErrorNoPermission);
            break;
        default:
            fail_open(kCFStreamErrorDomainPOSIX, e);
            break;
        }
    }

    DataOptions options_;
    DataCheck check_;
    double tokens_ = 0;  // the rate limit's allowance at last_
    double last_ = 0;
    CFRunLoopTimerRef timer_ = nullptr;
    time_t mtime_ = -1;
    int fd_ = -1;
    off_t size_ = 0;
    off_t pos_ = 0;
    bool at_eof_ = false;
};

}  // namespace

bool file_read_stream_path(CFReadStreamRef s, std::string* path) {
    if (s == nullptr || CFGetTypeID(s) != kCFTypeIDReadStream) {
        return false;
    }
    auto* file = dynamic_cast<FileReadStream*>(reinterpret_cast<const StreamObject*>(s)->impl);
    if (file == nullptr || file->status != kCFStreamStatusNotOpen) {
        return false;
    }
    *path = file->cause.path;
    return true;
}

}  // namespace cf

extern "C" CFReadStreamRef CFReadStreamCreateWithFile(CFAllocatorRef, CFURLRef fileURL) EXPORT_MAIN_THREAD {
    if (fileURL == nullptr) {
        return nullptr;
    }
    CFStringRef scheme = CFURLCopyScheme(fileURL);
    bool is_file = scheme != nullptr && CFStringCompare(scheme, CFSTR("file"), kCFCompareCaseInsensitive) == 0;
    if (scheme != nullptr) {
        CFRelease(scheme);
    }
    if (!is_file) {
        return nullptr;
    }
    // The path of the URL, decoded (a missing file still makes a stream:
    // Open is where it fails).
    CFStringRef escaped = CFURLCopyPath(fileURL);
    if (escaped == nullptr) {
        return nullptr;
    }
    CFStringRef path = CFURLCreateStringByReplacingPercentEscapes(nullptr, escaped, CFSTR(""));
    CFRelease(escaped);
    if (path == nullptr) {
        return nullptr;
    }
    std::string text;
    try {
        text = cf::string_text(path);
    } catch (const std::bad_alloc&) {
        CFRelease(path);
        return nullptr;
    }
    CFRelease(path);
    if (text.empty() || text.find('\0') != std::string::npos) {
        return nullptr;
    }
    auto* impl = new (std::nothrow) cf::FileReadStream(std::move(text));
    return impl != nullptr ? cf::make_read_stream(impl) : nullptr;
} EXPORT_END(CFReadStreamCreateWithFile, nullptr)
