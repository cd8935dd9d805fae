/*
 * Tests LoopbackListener, a one-shot local HTTP listener started with a page body and a handler.
 * Test clients connect over IPv4 loopback with raw sockets, send hand-written requests and read
 * until the listener closes the connection. Only a well-formed GET of the callback path gets the
 * page, and its URL goes to the handler as a full loopback URL. After that the listener stops and
 * drops the handler, while other requests get 404 or 400. A shared_ptr token captured by the
 * handler, watched through a weak_ptr, shows when the handler has been destroyed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/loopback_listener.hpp"

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// Returns -1 when nothing accepts the connection, which the tests read as "no longer listening".
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` and reads until the listener closes (at most 15 s); "" when
// nothing accepts the connection.
std::string send_request(std::uint16_t port, const std::string& request) {
    // MSG_NOSIGNAL keeps a send to an already closed listener from raising SIGPIPE.
    const int fd = connect_to(port);
    if (fd < 0) return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buffer[4096];
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // The short poll timeout lets the loop recheck the 15 s deadline while the listener is
        // silent.
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the listener closed the connection, and a negative value is an error; both
        // end the read.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The smallest valid HTTP/1.1 request: a request line and a Host header.
std::string get(std::uint16_t port, const std::string& target) {
    return send_request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The mutex guards urls, so the test's reads cannot race with the handler's appends.
struct Handed {
    std::mutex mutex;
    std::vector<std::string> urls;
    void add(std::string url) {
        std::lock_guard lock(mutex);
        urls.push_back(std::move(url));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return urls;
    }
};

// The handler owns `alive`; it is gone once the listener has dropped the handler.
std::uint16_t start(const std::shared_ptr<Handed>& handed, std::weak_ptr<int>* alive = nullptr) {
    // The lambda captures token by value, so the token lives exactly as long as the handler does.
    auto token = std::make_shared<int>(0);
    if (alive != nullptr) *alive = token;
    auto port = LoopbackListener::start("<p>page</p>", [handed, token](std::string url) { handed->add(std::move(url)); });
    // On failure the test is already marked failed, and port 0 is returned.
    EXPECT_TRUE(port) << port.error();
    return port.value_or(0);
}

// Checks up to 500 times, 10 ms apart, for about 5 s, then checks once more.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(LoopbackListener, AnswersOtherRequestsAndHandsTheRedirectOverOnce) {
    auto handed = std::make_shared<Handed>();
    std::weak_ptr<int> alive;
    const std::uint16_t port = start(handed, &alive);

    // Ten bytes over kMaxHead, so the head must be refused with 400.
    const std::string big(LoopbackListener::kMaxHead + 10, 'a');
    struct Case {
        std::string request;
        std::string status_line;
    };
    // The path must be exactly /cb and the method GET. An absolute-form target, a control byte in
    // the query or an oversized head gives 400.
    const Case refused[] = {
        {"GET /other?code=x HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"GET /cb/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"GET /cbx?code=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"POST /cb?code=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404"},
        {"garbage\r\n\r\n", "HTTP/1.1 400"},
        {"GET http://evil.example/cb HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"GET /cb?a=\x01 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"GET /cb HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : refused) {
        // The first 12 bytes are "HTTP/1.1 " and the three-digit status code.
        EXPECT_EQ(send_request(port, c.request).substr(0, 12), c.status_line) << c.request.substr(0, 40);
    }
    EXPECT_TRUE(handed->all().empty());

    const std::string page = get(port, "/cb?code=a%20b&state=s");
    EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(page.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 11), "<p>page</p>");
    // The URL is handed over with its percent-encoding as sent, prefixed by the loopback address
    // and port.
    EXPECT_EQ(handed->all(), std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/cb?code=a%20b&state=s"});

    // Then it ends: the handler is dropped and nothing listens any more.
    EXPECT_TRUE(eventually([&] { return alive.expired(); }));
    // This passes either when the port no longer accepts connections or after a second callback
    // request has been sent. The next line then checks that no second URL was handed over.
    EXPECT_TRUE(eventually([&] { return connect_to(port) < 0 || (get(port, "/cb?again"), true); }));
    EXPECT_EQ(handed->all().size(), 1u);
    // A listener that finished by itself can no longer be stopped.
    EXPECT_FALSE(LoopbackListener::stop(port));
}

// An idle connection and one stuck mid-head stay open. A third client must still get the page
// within 3 s, and only its URL is handed over.
TEST(LoopbackListener, SilentClientsDoNotHoldUpTheRedirect) {
    auto handed = std::make_shared<Handed>();
    const std::uint16_t port = start(handed);
    // An idle preconnection and a client that stops mid-head.
    const int idle = connect_to(port);
    const int partial = connect_to(port);
    ::send(partial, "GET /cb?code=1", 14, MSG_NOSIGNAL);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(get(port, "/cb?code=2").substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    EXPECT_TRUE(eventually([&] { return handed->all().size() == 1; }));
    EXPECT_EQ(handed->all()[0], "http://127.0.0.1:" + std::to_string(port) + "/cb?code=2");
    ::close(idle);
    ::close(partial);
}

// Stopping before any request drops the handler without ever calling it. A second stop fails with
// the message naming the port.
TEST(LoopbackListener, StopEndsItAndDropsTheHandler) {
    auto handed = std::make_shared<Handed>();
    std::weak_ptr<int> alive;
    const std::uint16_t port = start(handed, &alive);
    ASSERT_TRUE(LoopbackListener::stop(port));
    EXPECT_TRUE(eventually([&] { return alive.expired(); }));
    EXPECT_TRUE(eventually([&] { return connect_to(port) < 0; }));
    EXPECT_TRUE(handed->all().empty());
    auto again = LoopbackListener::stop(port);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "no sign-in listener on port " + std::to_string(port));
}

}  // namespace
}  // namespace corvantis
