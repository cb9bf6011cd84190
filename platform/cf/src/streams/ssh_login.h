// Inside the stream framework: what an sftp:// stream adds to the FTP
// streams' login: the private key, the known_hosts file, a pinned host key,
// and the check of the server's host key that runs before any credential
// is sent.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "errors/error_text.h"
#include "objects/core.h"

namespace cf {

// What an SFTP transfer knows of its login: the check of the server's host
// key and what it found, filled on the engine thread inside curl before the
// login (the stream reads the fingerprint on the main thread once the
// transfer has ended), and what was offered to log in, for the cause of a
// refusal.
struct SshHostCheck {
    std::string known_hosts;     // the file the key is looked up in
    std::string known_hosts_why; // why it cannot be read, "" when it can
    std::string pin;             // "SHA256:..." accepted whatever the file says, "" none
    enum class Verdict { None, Accepted, Unknown, Changed } verdict = Verdict::None;
    bool pinned = false;         // the verdict compared with the pin
    std::string key_type;        // the server's key type, e.g. ssh-ed25519
    std::string fingerprint;     // its "SHA256:..." (under mu, once the key was seen)
    std::mutex mu;
    std::string offered;         // "as USER, with the key PATH", set before start
    std::string key_path;        // the private key offered, "" none
    std::string key_failure;     // why libssh2 could not use the key, "" while it could (engine's)
    std::string server_methods;  // the login methods the server accepts, "publickey, password" (engine's)

    // curl's CURLOPT_SSH_KEYFUNCTION: accepts the key when it matches the
    // pin, or, without a pin, the known_hosts file's key for the host.
    // Never writes the file.
    static int on_key(CURL*, const curl_khkey* known, const curl_khkey* found, curl_khmatch match, void* self);

    // The error and cause of a failure that SSH explains: a refused host
    // key, a private key that could not be used, a refused login, a
    // connection lost once data had moved (moved_data); false for any other
    // (the table maps it). Engine thread, when the transfer has failed.
    bool explain(CURLcode rc, bool moved_data, ErrorContext* cause, CFStreamError* error);
    // Takes curl's commentary (CurlTransfer::on_text). Engine thread.
    void note_text(const char* line, size_t len);
    std::string fingerprint_seen() {
        std::lock_guard<std::mutex> lock(mu);
        return fingerprint;
    }
};

// The properties of an sftp stream and how they become curl options.
struct SshLogin {
    std::string key_file;     // kCFStreamPropertySSHPrivateKeyFile, "" the default
    std::string known_hosts;  // kCFStreamPropertySSHKnownHostsFile, "" the default
    std::string pin;          // kCFStreamPropertySSHHostKeySHA256, normalised "SHA256:..."
    // Set by resolve: the key used ("" none), whether the caller named it,
    // the known_hosts file used and why it cannot be read ("" when it can).
    std::string key_used;
    bool key_named = false;
    std::string known_hosts_used;
    std::string known_hosts_why;

    // Takes the three properties; false for other keys or bad values (a pin
    // that is not SHA256: and 43 base64 digits).
    bool set_property(CFStringRef key, CFTypeRef value);

    // Finds the files (a leading ~/ is the home folder; the defaults
    // ~/.ssh/id_ed25519, then ~/.ssh/id_rsa, when readable, and
    // ~/.ssh/known_hosts). False when a named key file cannot be read: cause
    // says why. Main thread, before start.
    bool resolve(ErrorContext* cause);

    // The host key check, the user (the URL's, the property's, else the
    // local user's), the key and its passphrase, the password. With a named
    // key only the key is offered: its passphrase never goes to the server
    // as a password. Main thread, after resolve.
    void apply(CURL* easy, const std::string& url, const std::string& user, const std::string& password,
               SshHostCheck* check) const;
};

// The fingerprint of the key the server showed, as a new string; null
// before it was seen. Main thread.
CFStringRef copy_host_key(SshHostCheck& check);

// The user to log in as when neither the URL nor the caller names one.
std::string ssh_local_user();

}  // namespace cf
