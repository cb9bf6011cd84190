// Cookie jars (CFHTTPCookieStorage): libcurl's cookie engine, kept as its
// Netscape cookie-file lines between transfers, and the jar's file.
//
// A jar file holds login sessions: it is written as a new file of mode 0600
// in the same folder and renamed into place, so that a reader never sees
// half a jar, the mode of an older file does not carry over, and a
// symbolic link at its name is refused rather than followed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <curl/curl.h>

#include <new>

#include "http/cookie_storage.h"
#include "export_boundary.h"

namespace cf {
namespace {

// A jar file larger than this is no cookie file.
constexpr off_t kMaxJarFile = 64L << 20;

void storage_finalize(CFObjectHeader* h) {
    delete reinterpret_cast<__CFHTTPCookieStorage*>(h);
}

bool is_storage(CFHTTPCookieStorageRef s) {
    return s != nullptr && s->header.type == kCFTypeIDHTTPCookieStorage;
}

// A cookie engine of its own, fed with lines (Netscape lines or
// "Set-Cookie:" lines, as curl reads a cookie file), gives them back as
// curl keeps them: malformed and expired ones dropped, one line per cookie.
std::vector<std::string> normalised(const std::vector<std::string>& lines) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        throw std::bad_alloc();
    }
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    for (const std::string& line : lines) {
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
    }
    std::vector<std::string> out = curl_cookie_lines(easy);
    curl_easy_cleanup(easy);
    return out;
}

// Whether a Netscape line's expiry (its fifth field) has passed; 0 is a
// session cookie, which lasts as long as the jar.
bool expired(const std::string& line, time_t now) {
    size_t at = 0;
    for (int field = 0; field < 4; field++) {
        at = line.find('\t', at);
        if (at == std::string::npos) {
            return false;
        }
        at++;
    }
    long long expiry = strtoll(line.c_str() + at, nullptr, 10);
    return expiry != 0 && expiry < static_cast<long long>(now);
}

}  // namespace

std::vector<std::string> curl_cookie_lines(void* easy) {
    std::vector<std::string> out;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_COOKIELIST, &list) != CURLE_OK) {
        return out;
    }
    for (curl_slist* item = list; item != nullptr; item = item->next) {
        out.emplace_back(item->data);
    }
    curl_slist_free_all(list);
    return out;
}

std::vector<std::string> cookie_storage_lines(CFHTTPCookieStorageRef storage) {
    std::lock_guard<std::mutex> lock(storage->mu);
    return storage->lines;
}

void cookie_storage_replace(CFHTTPCookieStorageRef storage, std::vector<std::string> lines) {
    std::lock_guard<std::mutex> lock(storage->mu);
    storage->lines = std::move(lines);
}

}  // namespace cf

CFTypeID CFHTTPCookieStorageGetTypeID(void) EXPORT_ANY_THREAD {
    return kCFTypeIDHTTPCookieStorage;
} EXPORT_END(CFHTTPCookieStorageGetTypeID, 0)

CFHTTPCookieStorageRef CFHTTPCookieStorageCreate(CFAllocatorRef) EXPORT_ANY_THREAD {
    auto* s = new (std::nothrow) __CFHTTPCookieStorage;
    if (s == nullptr) {
        return nullptr;
    }
    CFObjectInit(&s->header, kCFTypeIDHTTPCookieStorage, cf::storage_finalize);
    return s;
} EXPORT_END(CFHTTPCookieStorageCreate, nullptr)

CFIndex CFHTTPCookieStorageGetCount(CFHTTPCookieStorageRef s) EXPORT_ANY_THREAD {
    if (!cf::is_storage(s)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s->mu);
    return static_cast<CFIndex>(s->lines.size());
} EXPORT_END(CFHTTPCookieStorageGetCount, 0)

SInt32 CFHTTPCookieStorageLoadFile(CFHTTPCookieStorageRef s, const char* path) EXPORT_ANY_THREAD {
    if (!cf::is_storage(s) || path == nullptr || *path == '\0') {
        return EINVAL;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    int err = fstat(fd, &st) != 0       ? errno
              : S_ISDIR(st.st_mode)     ? EISDIR
              : !S_ISREG(st.st_mode)    ? EINVAL
              : st.st_size > cf::kMaxJarFile ? EFBIG
                                        : 0;
    if (err != 0) {
        close(fd);
        return err;
    }
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        err = errno;
        close(fd);
        return err;
    }
    std::vector<std::string> lines = cf::cookie_storage_lines(s);
    char* line = nullptr;
    size_t room = 0;
    ssize_t n;
    while ((n = getline(&line, &room, file)) > 0) {
        std::string text(line, static_cast<size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (!text.empty()) {
            lines.push_back(std::move(text));
        }
    }
    err = ferror(file) ? EIO : 0;
    free(line);
    fclose(file);
    if (err != 0) {
        return err;
    }
    cf::cookie_storage_replace(s, cf::normalised(lines));
    return 0;
} EXPORT_END(CFHTTPCookieStorageLoadFile, ENOMEM)

SInt32 CFHTTPCookieStorageSaveFile(CFHTTPCookieStorageRef s, const char* path) EXPORT_ANY_THREAD {
    if (!cf::is_storage(s) || path == nullptr || *path == '\0') {
        return EINVAL;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return ELOOP;
        }
        if (!S_ISREG(st.st_mode)) {
            return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        }
    }
    std::string text = "# Netscape HTTP Cookie File\n# Cookies of HTTP sessions, as libcurl keeps them: edit at your own risk.\n\n";
    time_t now = time(nullptr);
    for (const std::string& line : cf::cookie_storage_lines(s)) {
        if (!cf::expired(line, now)) {
            text += line;
            text += '\n';
        }
    }
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);  // 0600, a new file, never a link
    if (fd < 0) {
        return errno;
    }
    int err = 0;
    for (size_t done = 0; done < text.size() && err == 0;) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) {
            err = errno;
        } else if (n > 0) {
            done += static_cast<size_t>(n);
        }
    }
    if (close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && rename(temp.c_str(), path) != 0) {
        err = errno;
    }
    if (err != 0) {
        unlink(temp.c_str());
    }
    return err;
} EXPORT_END(CFHTTPCookieStorageSaveFile, ENOMEM)
