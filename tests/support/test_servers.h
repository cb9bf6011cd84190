// Loopback test servers for gtest: runs tests/support/serve.py KIND ARGS...
// (see README.md there) and waits for its READY line.
//
//   TestServer s("http", {"--root", dir});
//   ASSERT_TRUE(s.ok()) << s.error();
//   std::string url = s.url("/file.txt");    // http://127.0.0.1:PORT/file.txt
//   std::string ca = s.json("ca_file");      // https only
//
// The destructor stops the server and waits for it. The server also stops by
// itself when this process dies, since it watches the pipe on its standard
// input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class TestServer {
public:
    // Starts the server and returns once it is ready, or after timeoutSeconds
    // (ok() is then false and error() says why).
    TestServer(const std::string& kind, const std::vector<std::string>& args = {}, double timeoutSeconds = 30);
    // Not started yet: start() it later. start() returns ok().
    TestServer() = default;
    bool start(const std::string& kind, const std::vector<std::string>& args = {}, double timeoutSeconds = 30);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool ok() const { return ready_; }
    const std::string& error() const { return error_; }
    int port() const;
    // A field of the READY json as text ("" when absent): port, url, root,
    // user, password, ca_file, pid, workdir...
    std::string json(const std::string& key) const;
    std::string root() const { return json("root"); }
    std::string user() const { return json("user"); }
    std::string password() const { return json("password"); }
    // scheme://host:port + path (used as given, so escape it yourself).
    std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;
    // Ends the server (SIGTERM, then SIGKILL after 10 s) and reaps it; the
    // destructor calls it. Safe to call twice.
    void stop();

private:
    bool readReady(double timeoutSeconds);

    std::string kind_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    bool ready_ = false;
    std::string error_;
    std::map<std::string, std::string> info_;
};

// The one launcher of the tests' child processes: starts argv (argv[0] a
// path, null-terminated) with pipes on its standard input and output, no
// other descriptor of the test, and SIGTERM when the test process dies.
// Returns the pid with the test's ends of the pipes in *stdin_fd and
// *stdout_fd (close-on-exec), or -1 with *error set and nothing open.
pid_t TestSpawnPiped(const std::vector<char*>& argv, int* stdin_fd, int* stdout_fd, std::string* error);

// The python3 that runs the servers: the one the build chose from PATH, or
// else the first python3 on PATH ("python3" when PATH holds none).
std::string TestServerPython();

// The fault server's body pattern: n bytes starting at offset (byte i of a
// body is i % 251), to compare /len/N, /nolen/N, /chunked... bodies with.
std::string TestServerPattern(size_t offset, size_t n);

// Parses a flat JSON object of strings, numbers, booleans and null into
// texts. Returns false when the text is not such an object.
bool TestServerParseFlatJson(const std::string& text, std::map<std::string, std::string>* out);
