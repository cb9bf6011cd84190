// FTP read streams: a file (RETR) or, for a URL ending in "/", the folder's
// raw listing: LIST bytes, or MLSD's when asked for (always, or when the
// server's FEAT offers it; a refused MLSD is followed by LIST in the same
// stream). The data ends with the data connection and the server's
// final reply, never at the size the server gave: a server that gives too
// small a size must not truncate the file. The size (our SIZE, sent just
// before RETR; a refusal of it is no error) only becomes the resource size
// property, before the first byte is buffered.
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "streams/curl_read_stream.h"
#include "streams/ftp_login.h"
#include "objects/url_escapes.h"
#include "export_boundary.h"

namespace cf {

bool ftp_command_path(CFURLRef url, std::string* path) {
    path->clear();
    CFStringRef escaped = CFURLCopyPath(url);
    if (escaped == nullptr) {
        return false;
    }
    bool ok = URLDecodeAll(CFStringGetBytes(escaped), path) &&
              path->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    CFRelease(escaped);
    return ok;
}

std::string ftp_url_text(CFURLRef url, FtpLogin* login) {
    if (url == nullptr) {
        return std::string();
    }
    CFStringRef scheme = CFURLCopyScheme(url);
    if (scheme == nullptr) {
        return std::string();
    }
    bool ftp = CFStringCompare(scheme, CFSTR("ftp"), kCFCompareCaseInsensitive) == 0;
    bool ftps = CFStringCompare(scheme, CFSTR("ftps"), kCFCompareCaseInsensitive) == 0;
    bool sftp = CFStringCompare(scheme, CFSTR("sftp"), kCFCompareCaseInsensitive) == 0;
    CFRelease(scheme);
    if (login != nullptr) {
        login->implicit_tls = ftps;
        login->sftp = sftp;
    }
    return ftp || ftps || sftp ? string_text(CFURLGetString(url)) : std::string();
}

bool ssh_prepare(Stream* s, FtpLogin* login, CurlTransfer* t, const std::string& path) {
    if (!login->ssh.resolve(&s->cause)) {
        s->fail_open(kCFStreamErrorDomainNetwork, kCFStreamErrorSSHKeyUnusable);
        return false;
    }
    t->ssh = true;
    // The remote file, for the causes of SFTP's refusals.
    t->cause.path = path;
    curl_engine_watch_text(t->easy);
    return true;
}

std::string FtpLogin::refusal() const {
    if (passive || !wants_tls()) {
        return std::string();
    }
    curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v != nullptr && v->version_num >= 0x080000) {
        return std::string();
    }
    return std::string("active mode over TLS: libcurl ") + (v != nullptr ? v->version : "") +
           " starts no TLS on an active data connection; use passive mode";
}

bool ftp_refuse_as_asked(Stream* s, const FtpLogin& login, CFURLRef url) {
    std::string why = login.refusal();
    if (why.empty()) {
        return false;
    }
    CFStringRef host = CFURLCopyHostName(url);
    s->cause.host = host != nullptr ? string_text(host) : std::string();
    if (host != nullptr) {
        CFRelease(host);
    }
    SInt32 port = CFURLGetPortNumber(url);
    s->cause.port = port > 0 ? port : (login.implicit_tls ? 990 : 21);
    s->cause.detail = why;
    s->fail_open(kCFStreamErrorDomainNetwork, kCFStreamErrorSecureConnectionFailed);
    return true;
}

namespace {

// The transfer: learns the size on the engine thread.
class FtpReader final : public CurlReader {
public:
    FtpReader() { ftp = true; }

    // SFTP: the login's check, and the offset the transfer starts at (set
    // before start).
    SshHostCheck ssh_check;
    SInt64 sftp_offset = 0;
    ~FtpReader() override {
        curl_slist_free_all(size_command);
        curl_slist_free_all(quote_commands);
    }

    // The resource size once the server gave it, else -1. Main thread.
    SInt64 size() {
        std::lock_guard<std::mutex> lock(mu);
        return size_;
    }

    // Our SIZE command (set up on the main thread; curl reads it).
    curl_slist* size_command = nullptr;
    // The caller's copy (seconds since 1970, bytes), -1: none. Set before
    // start.
    double unchanged_since = -1;
    SInt64 unchanged_size = -1;

    // The transfer stopped because the caller's copy is the file. Main
    // thread.
    bool unchanged() {
        std::lock_guard<std::mutex> lock(mu);
        return unchanged_;
    }
    // The commands sent after the login of a listing (FEAT, OPTS MLST).
    curl_slist* quote_commands = nullptr;
    // Whether the FEAT reply offered MLSD (an "MLST" feature line); the
    // main thread reads it once the outcome is known.
    bool mlst_offered = false;

protected:
    // Runs inside curl for every reply of the server. A "213" reply is the
    // one to SIZE (no other command of this stream gets one).
    bool header_line(const char* line, size_t len) override {
        error_context_note_reply(&cause, line, len);
        // curl sends MDTM before anything else that is answered with 213:
        // its answer (or refusal) is not the size.
        if (want_mod_date && !mdtm_answered_ && len > 3 && (line[0] == '4' || line[0] == '5' ||
                                                            (line[0] == '2' && line[1] == '1' && line[2] == '3'))) {
            mdtm_answered_ = true;
            return true;
        }
        // FEAT's reply: "211-...", one feature a line after a blank, "211 End".
        if (len >= 4 && memcmp(line, "211-", 4) == 0) {
            in_feat_ = true;
        } else if (in_feat_ && len >= 4 && memcmp(line, "211 ", 4) == 0) {
            in_feat_ = false;
        } else if (in_feat_ && len >= 5 && line[0] == ' ' && strncasecmp(line + 1, "MLST", 4) == 0 &&
                   (len == 5 || line[5] == ' ' || line[5] == '\r' || line[5] == '\n')) {
            mlst_offered = true;
        }
        if (!known_ && len > 4 && line[0] == '2' && line[1] == '1' && line[2] == '3' && line[3] == ' ') {
            SInt64 value = 0;
            size_t i = 4;
            for (; i < len && line[i] >= '0' && line[i] <= '9' && value <= (INT64_MAX - 9) / 10; i++) {
                value = value * 10 + (line[i] - '0');
            }
            if (i > 4 && (i == len || line[i] == '\r' || line[i] == '\n')) {
                known_ = true;
                // MDTM, asked for, has been answered by now: its time is
                // known before the data, as the size is.
                curl_off_t mdtm = -1;
                if (want_mod_date && curl_easy_getinfo(easy, CURLINFO_FILETIME_T, &mdtm) != CURLE_OK) {
                    mdtm = -1;
                }
                {
                    std::lock_guard<std::mutex> lock(mu);
                    size_ = value;
                    if (mdtm >= 0) {
                        mod_time = mdtm;
                    }
                }
                // The caller's copy is the file: the transfer stops before
                // RETR (a header callback that refuses aborts it).
                if (unchanged_since >= 0 && value == unchanged_size && mdtm >= 0 &&
                    static_cast<double>(mdtm) <= unchanged_since) {
                    std::lock_guard<std::mutex> lock(mu);
                    unchanged_ = true;
                    return false;
                }
            }
        }
        return true;
    }

    CFStreamError map_error(CURLcode rc) override {
        CFStreamError explained;
        if (ssh && ssh_check.explain(rc, data_seen(), &cause, &explained)) {
            return explained;
        }
        ftp_note_tls_cause(&cause, rc);
        return curl_engine_map_error(easy, rc, true);
    }

    void on_text(const char* line, size_t len) override { ssh_check.note_text(line, len); }

    // SFTP has no SIZE: curl learnt the size of what is left to send.
    void before_data() override {
        curl_off_t left = -1;
        if (ssh && !known_ && curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &left) == CURLE_OK &&
            left >= 0) {
            known_ = true;
            std::lock_guard<std::mutex> lock(mu);
            size_ = left + sftp_offset;
        }
    }

private:
    bool known_ = false;  // engine thread
    bool in_feat_ = false;  // engine thread
    bool mdtm_answered_ = false;  // engine thread
    bool unchanged_ = false;      // under mu

    // A transfer stopped for an unchanged file is a whole answer.
    bool failure_is_answer(CURLcode) override {
        std::lock_guard<std::mutex> lock(mu);
        return unchanged_;
    }
    SInt64 size_ = -1;    // under mu
};

class FtpReadStream final : public CurlReadStream {
public:
    explicit FtpReadStream(CFURLRef url) : CurlReadStream(std::make_shared<FtpReader>()), url_(url) {
        CFRetain(url_);
    }

    ~FtpReadStream() override { CFRelease(url_); }

    bool set_property(CFStringRef key, CFTypeRef value) override {
        if (login_.set_property(key, value) || timeout_.set_property(key, value) || set_data_option(key, value)) {
            return true;
        }
        if (key_is(key, kCFStreamPropertyFTPUnchangedSince)) {
            if (value == nullptr || CFGetTypeID(value) != CFDateGetTypeID()) {
                return false;
            }
            static_cast<FtpReader&>(*reader_).unchanged_since =
                CFDateGetAbsoluteTime((CFDateRef)value) + kCFSecondsFrom1970To2001;
            return true;
        }
        if (key_is(key, kCFStreamPropertyFTPUnchangedSize)) {
            SInt64 v = -1;
            if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
                !CFNumberGetValue((CFNumberRef)value, kCFNumberSInt64Type, &v) || v < 0) {
                return false;
            }
            static_cast<FtpReader&>(*reader_).unchanged_size = v;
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
        if (key_is(key, kCFStreamPropertyFTPListCommand)) {
            std::string command = string_text(value);
            if (strcasecmp(command.c_str(), "list") == 0) {
                listing_ = Listing::List;
            } else if (strcasecmp(command.c_str(), "mlsd") == 0) {
                listing_ = Listing::Mlsd;
            } else if (strcasecmp(command.c_str(), "auto") == 0) {
                listing_ = Listing::Feat;
            } else {
                return false;
            }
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
        if (key_is(key, kCFStreamPropertyResourceModDate)) {
            return copy_mod_date();
        }
        if (key_is(key, kCFStreamPropertyResourceUnchanged)) {
            return static_cast<FtpReader&>(*reader_).unchanged() ? kCFBooleanTrue : kCFBooleanFalse;
        }
        if (key_is(key, kCFStreamPropertySSHHostKeySHA256)) {
            return copy_host_key(static_cast<FtpReader&>(*reader_).ssh_check);
        }
        return nullptr;
    }

protected:
    bool configure() override {
        std::string url = ftp_url_text(url_, &login_);
        std::string path;
        if (url.empty() || !ftp_command_path(url_, &path)) {
            return false;
        }
        if (ftp_refuse_as_asked(this, login_, url_)) {
            return false;
        }
        FtpReader& r = static_cast<FtpReader&>(*reader_);
        if (login_.sftp) {
            return configure_sftp(r, url, path);
        }
        curl_easy_setopt(r.easy, CURLOPT_URL, url.c_str());
        login_.apply(r, timeout_);
        r.cause.wipe_secrets();
        r.cause.add_secret(login_.password);
        r.cause.add_url_secret(url);
        // curl would stop reading at the size of its own SIZE (and of a
        // "150 ... (N bytes)" reply); it asks for none with this option.
        curl_easy_setopt(r.easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        bool file = !path.empty() && path.back() != '/';
        r.want_mod_date = file && (options_.fetch_mod_date || (r.unchanged_since >= 0 && r.unchanged_size >= 0));
        r.check.begin(file ? offset_ : 0, nullptr);
        if (!path.empty() && path.back() == '/') {
            return configure_listing(r);
        }
        if (file) {
            // After curl's CWDs, before RETR, on the name RETR takes: the
            // last segment (curl leaves out a ";type=" suffix). "*": a
            // refusal does not fail the transfer.
            std::string name = path.substr(path.rfind('/') + 1);
            name = name.substr(0, name.find(";type="));
            r.size_command = curl_slist_append(nullptr, ("*SIZE " + name).c_str());
            if (r.size_command == nullptr) {
                return false;
            }
            if (offset_ > 0) {
                // Our own REST: curl's resume option asks SIZE and REST
                // only when it may also stop at the size, which it must not.
                curl_slist* grown =
                    curl_slist_append(r.size_command, ("REST " + std::to_string(offset_)).c_str());
                if (grown == nullptr) {
                    return false;
                }
                r.size_command = grown;
            }
            curl_easy_setopt(r.easy, CURLOPT_PREQUOTE, r.size_command);
        }
        return true;
    }

    // SFTP: a file from the offset, or a folder's listing, which curl gives
    // as the server's "ls -l" lines.
    bool configure_sftp(FtpReader& r, const std::string& url, const std::string& path) {
        if (!ssh_prepare(this, &login_, &r, path)) {
            return false;
        }
        curl_easy_setopt(r.easy, CURLOPT_URL, url.c_str());
        login_.apply(r, timeout_, url, &r.ssh_check);
        r.cause.wipe_secrets();
        r.cause.add_secret(login_.password);
        r.cause.add_url_secret(url);
        bool file = !path.empty() && path.back() != '/';
        r.want_mod_date = file && options_.fetch_mod_date;
        r.check.begin(file ? offset_ : 0, nullptr);
        if (file && offset_ > 0) {
            r.sftp_offset = offset_;
            curl_easy_setopt(r.easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset_));
        }
        return true;
    }

    // A folder: the run of the listing step due. "*": a server that does
    // not know the command goes on.
    bool configure_listing(FtpReader& r) {
        const char* command = nullptr;
        if (listing_ == Listing::Feat) {
            // Only the login, FEAT and the CWDs: no data connection.
            command = "*FEAT";
            curl_easy_setopt(r.easy, CURLOPT_NOBODY, 1L);
        } else if (listing_ == Listing::Mlsd) {
            // Servers that can give the Unix facts give them when asked.
            command = "*OPTS MLST type;size;modify;perm;UNIX.mode;UNIX.owner;UNIX.group;UNIX.uid;UNIX.gid;";
            curl_easy_setopt(r.easy, CURLOPT_CUSTOMREQUEST, "MLSD");
        }
        if (command != nullptr) {
            r.quote_commands = curl_slist_append(nullptr, command);
            if (r.quote_commands == nullptr) {
                return false;
            }
            curl_easy_setopt(r.easy, CURLOPT_QUOTE, r.quote_commands);
        }
        return true;
    }

    // After FEAT, the listing it allows; after a refused MLSD (a server
    // that does not know it: 500, 501, 502, 504), LIST.
    bool next_attempt(bool done) override {
        FtpReader& r = static_cast<FtpReader&>(*reader_);
        if (listing_ == Listing::Feat && done) {
            listing_ = r.mlst_offered ? Listing::Mlsd : Listing::List;
        } else if (listing_ == Listing::Mlsd && !done) {
            CFStreamError failure;
            {
                std::lock_guard<std::mutex> lock(r.mu);
                failure = r.failure;
            }
            SInt32 code = failure.error;
            if (failure.domain != kCFStreamErrorDomainFTP ||
                (code != 500 && code != 501 && code != 502 && code != 504)) {
                return false;
            }
            listing_ = Listing::List;
        } else {
            return false;
        }
        restart(std::make_shared<FtpReader>());
        return true;
    }

private:
    // The listing step this stream makes next: FEAT (for "auto"), MLSD or
    // LIST.
    enum class Listing { List, Mlsd, Feat };

    CFURLRef url_;
    FtpLogin login_;
    SInt64 offset_ = 0;
    Listing listing_ = Listing::List;
};

}  // namespace
}  // namespace cf

// Null when ftpURL is not an ftp, ftps or sftp URL.
extern "C" CFReadStreamRef CFReadStreamCreateWithFTPURL(CFAllocatorRef, CFURLRef ftpURL) EXPORT_MAIN_THREAD {
    if (cf::ftp_url_text(ftpURL).empty()) {
        return nullptr;
    }
    return cf::make_read_stream(new cf::FtpReadStream(ftpURL));
} EXPORT_END(CFReadStreamCreateWithFTPURL, nullptr)
