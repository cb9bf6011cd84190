// The gtest launcher of the loopback servers: READY parsing, a real fetch
// over a raw socket, and no process left once a server object is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "test_servers.h"

namespace {

// GET path from 127.0.0.1:port with Connection: close; returns the whole
// response (status line, headers and body), "" when it cannot connect.
std::string httpGet(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that stalls for ten seconds makes read fail, which ends the loop with whatever has
    // arrived.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "";
    }
    // The loop below reads until the server closes the connection, so the request asks for that; a
    // connection kept open would last until the timeout.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// The body starts after the first blank line, four characters past the match. A response without
// one gives "".
std::string bodyOf(const std::string& response) {
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// A process that has ended but was not yet waited for is in state Z and counts as not running.
// Without a status file the loop reads nothing and the result is false.
bool processRunning(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
    return false;
}

}  // namespace

TEST(FlatJson, ParsesTheReadyLineShapes) {
    std::map<std::string, std::string> m;
    ASSERT_TRUE(TestServerParseFlatJson(
        R"({"port": 4242, "root": "/tmp/a \"b\" \u00fc\\c", "anonymous": true, "ca_file": null})", &m));
    EXPECT_EQ(m["port"], "4242");
    EXPECT_EQ(m["root"], "/tmp/a \"b\" \xc3\xbc\\c");
    EXPECT_EQ(m["anonymous"], "true");
    EXPECT_EQ(m["ca_file"], "");
    EXPECT_FALSE(TestServerParseFlatJson("READY", &m));
    EXPECT_FALSE(TestServerParseFlatJson(R"({"a": "unterminated)", &m));
}

TEST(TestServer, FaultServerServesItsPatternAndStopsCleanly) {
    pid_t pid;
    {
        TestServer s("fault");
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(s.url("/len/10"), "http://127.0.0.1:" + std::to_string(s.port()) + "/len/10");
        EXPECT_FALSE(s.password().empty());
        // At 70000 bytes the body is larger than the 65536-byte buffer of httpGet, so it takes
        // more than one read.
        EXPECT_EQ(bodyOf(httpGet(s.port(), "/len/70000")), TestServerPattern(0, 70000));
        // The pid is copied out here because the server object is gone when it is checked again.
        pid = std::atoi(s.json("pid").c_str());
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(processRunning(pid));
    }
    EXPECT_FALSE(processRunning(pid));
}

TEST(TestServer, NginxServesTheGivenRootAndTakesItsProcessAlong) {
    char dir[] = "/tmp/test-servers-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/hello.txt";
    std::ofstream(file) << "hello from nginx\n";
    pid_t nginx;
    {
        TestServer s("http", {"--root", dir});
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(bodyOf(httpGet(s.port(), "/hello.txt")), "hello from nginx\n");
        EXPECT_NE(httpGet(s.port(), "/basic/hello.txt").find(" 401 "), std::string::npos);
        nginx = std::atoi(s.json("pid").c_str());
        s.stop();
        // A second stop must do no harm, and the destructor still follows.
        s.stop();
    }
    EXPECT_FALSE(processRunning(nginx));
    unlink(file.c_str());
    rmdir(dir);
}

// An unknown kind must leave an object that can be asked for its error.
TEST(TestServer, ABadKindFailsWithAReason) {
    TestServer s("gopher", {}, 10);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.error().find("exited before READY"), std::string::npos) << s.error();
}
