// Inside the stream framework: the login and mode properties that the FTP
// read and write streams share, and how they become curl options.
#pragma once

#include <curl/curl.h>

#include <string>

#include "objects/core.h"
#include "engine/curl_engine.h"
#include "streams/ssh_login.h"
#include "streams/netrc.h"
#include "streams/stream_core.h"

namespace cf {

struct FtpLogin {
    std::string user;  // empty: anonymous (curl's default login)
    std::string password;
    bool passive = true;
    bool have_user = false;
    bool have_password = false;
    // TLS for ftp:// (kCFStreamPropertyFTPUseTLS): 0 none, 1 when the
    // server offers AUTH TLS, 2 required. An ftps:// URL is TLS from the
    // first byte whatever this says.
    long tls = 0;
    bool implicit_tls = false;  // the URL is ftps://
    bool sftp = false;          // the URL is sftp://: SSH, none of FTP's commands, modes or TLS
    SshLogin ssh;               // the key, known_hosts and pin of sftp
    NetrcOption netrc;          // the login when user is empty

    // Whether the transfer will, or may, use TLS.
    bool wants_tls() const { return !sftp && (implicit_tls || tls > 0); }

    // The reason the transfer cannot be made as asked, or "" when it can:
    // curl before 8.0 starts no TLS on an active-mode data connection and
    // waits for data that never comes, so TLS with active mode is refused
    // up front rather than left to time out.
    std::string refusal() const;

    FtpLogin() = default;
    FtpLogin(const FtpLogin&) = default;
    FtpLogin& operator=(const FtpLogin&) = default;
    ~FtpLogin() { wipe_secret(&password); }

    // Takes the user name, password and passive-mode properties; false for
    // other keys or values of the wrong type. A user name or password that
    // holds CR, LF or NUL is refused, and the one set before stays: USER and
    // PASS carry it on a command line, where a line break would start
    // another command of the caller's choosing.
    bool set_property(CFStringRef key, CFTypeRef value) {
        if (netrc.set_property(key, value)) {
            return true;
        }
        if (key_is(key, kCFStreamPropertyFTPUserName) || key_is(key, kCFStreamPropertyFTPPassword)) {
            if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
                return false;
            }
            if (CFStringGetBytes(static_cast<CFStringRef>(value)).find_first_of(std::string_view("\r\n\0", 3)) !=
                std::string_view::npos) {
                return false;
            }
            if (key_is(key, kCFStreamPropertyFTPUserName)) {
                user = string_text(value);
                have_user = true;
            } else {
                wipe_secret(&password);
                password = string_text(value);
                have_password = true;
            }
            return true;
        }
        if (key_is(key, kCFStreamPropertyFTPUseTLS)) {
            long level = -1;
            if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
                !CFNumberGetValue((CFNumberRef)value, kCFNumberSInt64Type, &level) || level < 0 || level > 2) {
                return false;
            }
            tls = level;
            return true;
        }
        if (key_is(key, kCFStreamPropertyFTPUsePassiveMode)) {
            if (value == nullptr || CFGetTypeID(value) != CFBooleanGetTypeID()) {
                return false;
            }
            passive = CFBooleanGetValue((CFBooleanRef)value);
            return true;
        }
        return ssh.set_property(key, value);
    }

    // Login, mode, and the reply timeout of the control connection (the
    // stall timeout: a server that stops answering fails with -1001). For
    // sftp, the SSH login instead (check: the transfer's, for url).
    void apply(CurlTransfer& t, const TransferTimeout& timeout, const std::string& url = std::string(),
               SshHostCheck* check = nullptr) const {
        CURL* easy = t.easy;
        if (sftp) {
            ssh.apply(easy, url, have_user ? user : std::string(), have_password ? password : std::string(), check);
            timeout.apply_connect(t);
            curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
            return;
        }
        if (have_user && !user.empty()) {
            curl_easy_setopt(easy, CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, have_password ? password.c_str() : "");
        } else {
            netrc.apply(easy);
        }
        if (!passive) {
            // Active mode: the server connects to us (EPRT, or PORT).
            curl_easy_setopt(easy, CURLOPT_FTPPORT, "-");
        }
        // AUTH TLS, then PBSZ 0 and PROT P: every data connection is
        // protected too. The certificate is checked as for https.
        if (implicit_tls || tls == 2) {
            curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        } else if (tls == 1) {
            curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        }
        if (wants_tls()) {
            // TLS 1.2 at most: a TLS 1.3 server sends session tickets after
            // the handshake, on data connections too, and curl 7.88.1 closes
            // an upload's data connection without reading them, so the close
            // is a reset, and the server's system drops what it had received
            // but not yet read: the file is stored cut short and still
            // confirmed (8 uploads in 8 under load with pyftpdlib, none over
            // TLS 1.2). The same on downloads, so that one connection serves
            // both.
            curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                             static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
        }
        curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout.stall_whole());
        timeout.apply_connect(t);
        // Every passive data connection is a new "address:port" entry of
        // curl's name cache, kept for a minute: about 230 bytes per
        // transfer, so memory climbed through each minute of transfers. The
        // data address is numeric and a reused control connection resolves
        // nothing, so FTP handles cache no names.
        curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    }
};

// An ftp, ftps or sftp URL's text, or "" when url is none of them;
// login's implicit_tls and sftp (when given) are set for ftps and sftp.
std::string ftp_url_text(CFURLRef url, FtpLogin* login = nullptr);

// Names the cause of a failure that TLS explains better than curl's
// message does (a server that does not offer AUTH TLS when TLS is
// required). Engine thread, when the transfer has failed.
inline void ftp_note_tls_cause(ErrorContext* cause, CURLcode rc) {
    if (rc == CURLE_USE_SSL_FAILED) {
        cause->detail = "the server does not offer TLS (AUTH TLS), and TLS is required";
    }
}

// When login cannot be used as asked (FtpLogin::refusal), fails the
// stream's open with -1200, the reason and the URL's host as its cause, and
// returns true. Main thread, at the start.
bool ftp_refuse_as_asked(Stream* s, const FtpLogin& login, CFURLRef url);

// SFTP's part of the start, on the main thread: finds the key and the
// known_hosts file (a named key that cannot be read fails the stream's open
// with -1212), marks t as SFTP, with path (the remote file) for its causes,
// and has it watch curl's commentary. False when the open failed.
bool ssh_prepare(Stream* s, FtpLogin* login, CurlTransfer* t, const std::string& path);

// The decoded path of an ftp URL, which curl splits into the names of its
// CWD, SIZE, RETR and STOR commands. False when it cannot stand on a
// command line: a line break or a NUL once decoded, or a malformed escape.
bool ftp_command_path(CFURLRef url, std::string* path);

}  // namespace cf
