// The login of sftp:// streams: files, host key check, credentials.
#include "streams/ssh_login.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <new>

#include "streams/stream_core.h"

namespace cf {
namespace {

constexpr char kPrefix[] = "SHA256:";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
constexpr size_t kDigits = 43;  // 32 bytes in unpadded base64

std::string home_folder() {
    const char* home = getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr && pw.pw_dir != nullptr) {
        return pw.pw_dir;
    }
    return std::string();
}

std::string expanded(const std::string& path) {
    if (path == "~" || path.compare(0, 2, "~/") == 0) {
        return home_folder() + path.substr(1);
    }
    return path;
}

// "" when path is a regular file this process can read, else why not.
// O_NONBLOCK: a FIFO put in the key's place must not hold the open.
std::string unreadable(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return strerror(errno);
    }
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular ? std::string() : "not a regular file";
}

// "SHA256:" and the unpadded base64 of the key blob's digest, as ssh-keygen
// shows it; "" when the key cannot be read.
std::string fingerprint_of(const curl_khkey& key) {
    std::string blob;
    if (key.len > 0) {
        blob.assign(key.key, key.len);
    } else if (key.key != nullptr) {
        size_t n = strlen(key.key);
        blob.resize(n / 4 * 3 + 3);
        int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&blob[0]),
                                  reinterpret_cast<const unsigned char*>(key.key), static_cast<int>(n));
        if (got < 0) {
            return std::string();
        }
        // EVP_DecodeBlock counts the padding's zero bytes too.
        size_t padding = n >= 2 && key.key[n - 1] == '=' ? (key.key[n - 2] == '=' ? 2 : 1) : 0;
        blob.resize(static_cast<size_t>(got) - padding);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (blob.empty() || EVP_Digest(blob.data(), blob.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int len = EVP_EncodeBlock(text, digest, static_cast<int>(digest_len));
    std::string out(reinterpret_cast<char*>(text), static_cast<size_t>(len));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    return kPrefix + out;
}

const char* type_name(curl_khtype type) {
    switch (type) {
    case CURLKHTYPE_RSA1:
    case CURLKHTYPE_RSA:
        return "ssh-rsa";
    case CURLKHTYPE_DSS:
        return "ssh-dss";
    case CURLKHTYPE_ECDSA:
        return "ecdsa";
    case CURLKHTYPE_ED25519:
        return "ssh-ed25519";
    default:
        return "host";
    }
}

// The pin as "SHA256:" and 43 base64 digits, or "" when text is none.
std::string normalised_pin(std::string text) {
    if (text.compare(0, kPrefixLen, kPrefix) != 0) {
        return std::string();
    }
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    if (text.size() != kPrefixLen + kDigits) {
        return std::string();
    }
    for (size_t i = kPrefixLen; i < text.size(); i++) {
        char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')) {
            return std::string();
        }
    }
    return text;
}

// Whether the URL names a user, and a password.
void url_login_parts(const std::string& url, bool* user, bool* password) {
    *user = *password = false;
    if (CURLU* u = curl_url()) {
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            char* part = nullptr;
            *user = curl_url_get(u, CURLUPART_USER, &part, 0) == CURLUE_OK && part != nullptr && *part != '\0';
            curl_free(part);
            part = nullptr;
            *password = curl_url_get(u, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK && part != nullptr && *part != '\0';
            curl_free(part);
        }
        curl_url_cleanup(u);
    }
}

}  // namespace

std::string ssh_local_user() {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr && pw.pw_name != nullptr) {
        return pw.pw_name;
    }
    const char* user = getenv("USER");
    return user != nullptr ? user : "";
}

CFStringRef copy_host_key(SshHostCheck& check) {
    std::string print = check.fingerprint_seen();
    return print.empty() ? nullptr : CFStringCreateWithCString(nullptr, print.c_str(), kCFStringEncodingUTF8);
}

int SshHostCheck::on_key(CURL*, const curl_khkey*, const curl_khkey* found, curl_khmatch match, void* p) try {
    auto* self = static_cast<SshHostCheck*>(p);
    std::string print = found != nullptr ? fingerprint_of(*found) : std::string();
    Verdict verdict;
    if (!self->pin.empty()) {
        verdict = !print.empty() && print == self->pin ? Verdict::Accepted : Verdict::Changed;
        self->pinned = true;
    } else if (match == CURLKHMATCH_OK) {
        verdict = Verdict::Accepted;
    } else if (match == CURLKHMATCH_MISMATCH) {
        verdict = Verdict::Changed;
    } else {
        verdict = Verdict::Unknown;
    }
    self->verdict = verdict;
    self->key_type = found != nullptr ? type_name(found->keytype) : "host";
    {
        std::lock_guard<std::mutex> lock(self->mu);
        self->fingerprint = print;
    }
    return verdict == Verdict::Accepted ? CURLKHSTAT_FINE : CURLKHSTAT_REJECT;
} catch (const std::bad_alloc&) {
    return CURLKHSTAT_REJECT;
}

void SshHostCheck::note_text(const char* line, size_t len) {
    // libssh2's reason, as curl words it, when it could not read the key; a
    // key the server refused is "Username/PublicKey combination invalid".
    static constexpr char kFailed[] = "SSH public key authentication failed: ";
    // The server's answer to the login's first request, which names the
    // methods it accepts: a refusal's notice tells them beside what was
    // offered.
    static constexpr char kMethods[] = "SSH authentication methods available: ";
    std::string text(line, len);
    if (text.compare(0, sizeof kFailed - 1, kFailed) == 0 && text.find("private key") != std::string::npos) {
        key_failure = text.substr(sizeof kFailed - 1);
    } else if (text.compare(0, sizeof kMethods - 1, kMethods) == 0) {
        server_methods.clear();
        for (char c : text.substr(sizeof kMethods - 1)) {
            server_methods += c == ',' ? std::string(", ") : std::string(1, c);
        }
    }
}

bool SshHostCheck::explain(CURLcode rc, bool moved_data, ErrorContext* cause, CFStreamError* error) {
    std::string print = fingerprint_seen();
    std::string server = "the server's " + key_type + " key is " + (print.empty() ? "unreadable" : print);
    if (verdict == Verdict::Unknown) {
        cause->detail = (known_hosts_why.empty() ? "not in " + known_hosts
                                                 : known_hosts + " cannot be read: " + known_hosts_why) +
                        "; " + server;
        *error = CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorSSHHostKeyUnknown};
        return true;
    }
    if (verdict == Verdict::Changed) {
        cause->detail = (pinned ? "it is not the pinned " + pin : known_hosts + " holds another key for it") + "; " +
                        server;
        *error = CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorSSHHostKeyChanged};
        return true;
    }
    if (rc == CURLE_SSH && moved_data) {
        // libssh2's failure to read or write the connection, which curl 7.88.1
        // reports as an SSH error: the SFTP server's own refusals come before
        // the data, each with its status.
        cause->detail = "the SSH connection broke off";
        *error = CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorConnectionLost};
        return true;
    }
    if (rc == CURLE_SSH && cause->detail.empty()) {
        // curl says nothing of an SFTP status it has no result for.
        cause->detail = "the server refused the SFTP request for " + cause->path;
    }
    if (rc != CURLE_LOGIN_DENIED) {
        return false;
    }
    if (!key_failure.empty()) {
        cause->path = key_path;
        cause->detail = key_failure;
        *error = CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorSSHKeyUnusable};
        return true;
    }
    cause->detail = offered + (server_methods.empty() ? "" : "; the server accepts " + server_methods);
    *error = CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorSSHLoginRefused};
    return true;
}

bool SshLogin::set_property(CFStringRef key, CFTypeRef value) {
    bool is_key = key_is(key, kCFStreamPropertySSHPrivateKeyFile);
    bool is_hosts = key_is(key, kCFStreamPropertySSHKnownHostsFile);
    bool is_pin = key_is(key, kCFStreamPropertySSHHostKeySHA256);
    if (!is_key && !is_hosts && !is_pin) {
        return false;
    }
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
        return false;
    }
    std::string text = string_text(value);
    if (text.find('\0') != std::string::npos) {
        return false;
    }
    if (is_pin) {
        std::string pinned = normalised_pin(text);
        if (pinned.empty() && !text.empty()) {
            return false;
        }
        pin = pinned;
    } else if (is_key) {
        key_file = text;
    } else {
        known_hosts = text;
    }
    return true;
}

bool SshLogin::resolve(ErrorContext* cause) {
    key_used.clear();
    key_named = !key_file.empty();
    if (key_named) {
        key_used = expanded(key_file);
        std::string why = unreadable(key_used);
        if (!why.empty()) {
            cause->path = key_used;
            cause->detail = why;
            return false;
        }
    } else {
        std::string home = home_folder();
        for (const char* name : {"/.ssh/id_ed25519", "/.ssh/id_rsa"}) {
            if (!home.empty() && unreadable(home + name).empty()) {
                key_used = home + name;
                break;
            }
        }
    }
    known_hosts_used = known_hosts.empty() ? home_folder() + "/.ssh/known_hosts" : expanded(known_hosts);
    known_hosts_why = unreadable(known_hosts_used);
    return true;
}

void SshLogin::apply(CURL* easy, const std::string& url, const std::string& user, const std::string& password,
                     SshHostCheck* check) const {
    check->known_hosts = known_hosts_used;
    check->known_hosts_why = known_hosts_why;
    check->pin = pin;
    check->key_path = key_used;
    // The file is read and the key checked right after the key exchange,
    // before the login: a refused key stops the transfer there. curl checks
    // nothing without a file, so one is always named, read or not.
    curl_easy_setopt(easy, CURLOPT_SSH_KNOWNHOSTS, known_hosts_used.c_str());
    curl_easy_setopt(easy, CURLOPT_SSH_KEYFUNCTION, SshHostCheck::on_key);
    curl_easy_setopt(easy, CURLOPT_SSH_KEYDATA, check);
    bool url_user = false;
    bool url_password = false;
    url_login_parts(url, &url_user, &url_password);
    std::string as = user;
    if (!user.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, user.c_str());
    } else if (!url_user) {
        // As ssh does: the local user. curl would log in with an empty name.
        as = ssh_local_user();
        curl_easy_setopt(easy, CURLOPT_USERNAME, as.c_str());
    } else {
        as = "the URL's user";
    }
    long methods = CURLSSH_AUTH_NONE;
    std::string offered;
    if (!key_used.empty()) {
        // Always named: curl's own default would also try id_rsa in the
        // current folder.
        methods |= CURLSSH_AUTH_PUBLICKEY;
        curl_easy_setopt(easy, CURLOPT_SSH_PRIVATE_KEYFILE, key_used.c_str());
        curl_easy_setopt(easy, CURLOPT_KEYPASSWD, password.c_str());
        offered = "the key " + key_used;
    }
    if (!key_named && (!password.empty() || url_password)) {
        // The URL's password, unless the caller gave one.
        methods |= CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD;
        if (!password.empty()) {
            curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
        }
        offered += offered.empty() ? "a password" : " and a password";
    }
    curl_easy_setopt(easy, CURLOPT_SSH_AUTH_TYPES, methods);
    // curl 7.88.1 closes an SSH connection in a blocking loop that waits
    // for the server's answer without a timeout: a connection whose path
    // died while it was idle in curl's cache would hold the engine when it
    // is pruned. Keepalive probes end such a connection within a minute.
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 15L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 5L);
    check->offered = "as " + as + (offered.empty() ? ", with no key (~/.ssh/id_ed25519 or id_rsa) and no password"
                                                   : ", with " + offered);
}

}  // namespace cf
