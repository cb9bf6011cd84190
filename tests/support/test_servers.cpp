/*
 * Runs a Python script as a child process and talks to it over two pipes, so a test can use a live
 * server and end it afterwards. start() builds the command line, TestSpawnPiped() forks and execs
 * it, and readReady() reads the child's output up to a READY line, whose JSON fields land in
 * info_. port(), json() and url() answer from that map, so they depend on a successful start().
 * stop() ends and reaps the child; start() and the destructor both go through it.
 */
#include "test_servers.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef TEST_SUPPORT_DIR
#error "TEST_SUPPORT_DIR must name tests/support"
#endif

namespace {

// Monotonic time, so a change of the wall clock can't stretch or cut a deadline computed from it.
double nowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void closeFd(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Appends the UTF-8 form of a code point (BMP only; enough for our servers' json).
void appendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Three bytes: U+20AC gives E2, 82, AC from its top 4, middle 6 and low 6 bits.
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

struct JsonReader {
    const std::string& s;
    size_t i = 0;

    void blanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool eat(char c) {
        blanks();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool string(std::string* out) {
        if (!eat('"')) return false;
        out->clear();
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
            case 'n': out->push_back('\n'); break;
            case 't': out->push_back('\t'); break;
            case 'r': out->push_back('\r'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'u':
                if (i + 4 > s.size()) return false;
                appendUtf8(out, static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16)));
                i += 4;
                break;
            default: out->push_back(e); break;  // " \ /
            }
        }
        // The loop also stops at the end of the text; eat() then finds no quote, so an
        // unterminated string fails.
        return eat('"');
    }
    // Takes a bare value as raw text without checking it: 8080 and true come back as written, null
    // as empty text. Returns false when nothing stands before the delimiter, as in {"a":}.
    bool scalar(std::string* out) {
        blanks();
        size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ' && s[i] != '\n') ++i;
        *out = s.substr(start, i - start);
        if (*out == "null") out->clear();
        return i > start;
    }
};

}  // namespace

// Keys go into *out as they are read: a repeated key keeps its last value, and entries read before
// a failure stay. After a comma another key is required, so {"a":1,} fails.
bool TestServerParseFlatJson(const std::string& text, std::map<std::string, std::string>* out) {
    JsonReader r{text};
    if (!r.eat('{')) return false;
    if (r.eat('}')) return true;
    do {
        std::string key, value;
        if (!r.string(&key) || !r.eat(':')) return false;
        r.blanks();
        bool ok = (r.i < text.size() && text[r.i] == '"') ? r.string(&value) : r.scalar(&value);
        if (!ok) return false;
        (*out)[key] = value;
    } while (r.eat(','));
    return r.eat('}');
}

std::string TestServerPython() {
#ifdef TEST_PYTHON
    return TEST_PYTHON;  // chosen when the build was configured
#else
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // The <= lets an empty last entry be visited: "/a:" yields "/a" and then "", which stands for
    // the current directory.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/python3";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "python3";
#endif
}

// The offset goes into the modulo, so a piece can be compared without the bytes before it: offset
// 250 and n 3 give 250, 0, 1.
std::string TestServerPattern(size_t offset, size_t n) {
    std::string out(n, '\0');
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<char>((offset + k) % 251);
    return out;
}

TestServer::TestServer(const std::string& kind, const std::vector<std::string>& args, double timeoutSeconds) {
    start(kind, args, timeoutSeconds);
}

pid_t TestSpawnPiped(const std::vector<char*>& argv, int* stdin_fd, int* stdout_fd, std::string* error) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        close(in[0]);
        close(in[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
#ifdef SYS_close_range
        syscall(SYS_close_range, 3U, ~0U, 0U);  // no test sockets or files leak into the child
#endif
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers
        // inherited from the test; the parent sees the failure as end of file on the output pipe.
        _exit(127);
    }
    // The parent must drop the child's ends, also when fork failed: a write end kept here would
    // keep read() from reporting end of file after the child exits.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        close(in[1]);
        close(out[0]);
        return -1;
    }
    *stdin_fd = in[1];
    *stdout_fd = out[0];
    return pid;
}

bool TestServer::start(const std::string& kind, const std::vector<std::string>& args, double timeoutSeconds) {
    stop();
    kind_ = kind;
    ready_ = false;
    error_.clear();
    info_.clear();
    std::string script = std::string(TEST_SUPPORT_DIR) + "/serve.py";
    std::string python = TestServerPython();
    std::vector<std::string> words = {python, script, kind};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change or go away before the spawn
    // returns.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_ = TestSpawnPiped(argv, &stdinFd_, &stdoutFd_, &error_);
    if (pid_ < 0) {
        return false;
    }
    ready_ = readReady(timeoutSeconds);
    // stop() leaves error_ alone, so the reason set by readReady() survives the clean-up.
    if (!ready_) stop();
    return ready_;
}

// One deadline covers the whole wait, however many reads it takes. Output is gathered in buffer
// because a read may end mid-line or bring several lines; a partial line stays for the next round.
bool TestServer::readReady(double timeoutSeconds) {
    const double deadline = nowSeconds() + timeoutSeconds;
    std::string buffer;
    for (;;) {
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line.rfind("READY ", 0) != 0) continue;
            // Parsing comes first because it fills info_, where port() looks; a port that is
            // missing (-1) or not a number (0) is refused.
            if (!TestServerParseFlatJson(line.substr(6), &info_) || port() <= 0) {
                error_ = "serve.py " + kind_ + ": bad READY line: " + line;
                return false;
            }
            return true;
        }
        double left = deadline - nowSeconds();
        if (left <= 0) {
            error_ = "serve.py " + kind_ + ": no READY line in time";
            return false;
        }
        pollfd p = {stdoutFd_, POLLIN, 0};
        // The cast drops the fraction, so 1 ms is added: with 0.4 ms left, poll waits 1 ms instead
        // of spinning with a zero timeout.
        int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char chunk[4096];
        ssize_t n = read(stdoutFd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = "serve.py " + kind_ + " exited before READY (see stderr)";
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
    closeFd(&stdinFd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const double deadline = nowSeconds() + 10;
        bool reaped = false;
        while (!reaped && nowSeconds() < deadline) {
            pid_t r = waitpid(pid_, nullptr, WNOHANG);
            // An error other than EINTR, such as ECHILD, means there is no child left to wait for,
            // so it counts as reaped.
            if (r == pid_ || (r < 0 && errno != EINTR)) {
                reaped = true;
                break;
            }
            usleep(10000);
        }
        if (!reaped) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }
    // Kept open until the child is gone, so output it writes while shutting down doesn't hit a
    // pipe without a reader.
    closeFd(&stdoutFd_);
}

int TestServer::port() const {
    auto it = info_.find("port");
    return it == info_.end() ? -1 : std::atoi(it->second.c_str());
}

std::string TestServer::json(const std::string& key) const {
    auto it = info_.find(key);
    return it == info_.end() ? std::string() : it->second;
}

std::string TestServer::url(const std::string& path, const std::string& host) const {
    // The scheme the server announced (ftps for implicit TLS, sftp for sshd).
    std::string announced = json("url");
    size_t colon = announced.find(':');
    std::string scheme = colon != std::string::npos ? announced.substr(0, colon) : kind_;
    std::string p = path.empty() || path[0] != '/' ? "/" + path : path;
    return scheme + "://" + host + ":" + std::to_string(port()) + p;
}
