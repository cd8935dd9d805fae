#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "support/error_text.hpp"
#include "support/unique_fd.hpp"

namespace corvantis {
namespace {

// Connections served at once; further ones are closed at once until one ends.
constexpr int kMaxConnections = 32;

struct Listener {
    UniqueFd socket;
    UniqueFd wake;  // eventfd: written by `stop`
    std::uint16_t port = 0;
    std::string page;

    std::mutex mutex;
    LoopbackListener::Handler handler;  // empty once handed over or ended
    int connections = 0;

    // Takes the handler if it is still here; a second redirect finds none.
    LoopbackListener::Handler take_handler() {
        std::lock_guard lock(mutex);
        return std::exchange(handler, nullptr);
    }
    void request_end() const {
        const std::uint64_t one = 1;
        // Adding 1 to the eventfd makes it readable, which ends accept_loop's poll. The result is
        // ignored because a counter that cannot grow is still readable.
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    }
};

// Listener threads are detached and may still be ending while the process
// exits, so the registry is never destroyed.
struct Registry {
    std::mutex mutex;
    std::map<std::uint16_t, std::shared_ptr<Listener>> listeners;
};
Registry& registry() {
    // Allocated once and never deleted, so detached threads can still reach it at process exit.
    static auto* const instance = new Registry;
    return *instance;
}

void unregister(const Listener& listener) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.listeners.find(listener.port);
    // Erases only when the entry for that port is this very listener, leaving any other entry
    // under the same number alone.
    if (it != r.listeners.end() && it->second.get() == &listener) r.listeners.erase(it);
}

void send_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        // Each pass waits only for what is left of the shared deadline, so a slow client cannot
        // stretch the answer past kConnectionSeconds.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a failed or zero send just
        // ends the answer.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Ends our side, then reads what the client still sends for a moment, so that
// closing with unread bytes does not reset the connection before the client
// has read our answer.
void finish(int fd) {
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    std::size_t drained = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Drains at most 64 KiB or for half a second, whichever comes first, and the 100 ms poll lets
    // the loop recheck the clock.
    while (drained < 64 * 1024 && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) return;
        drained += static_cast<std::size_t>(n);
    }
}

std::string response(int status, std::string_view reason, std::string_view content_type, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// The request head, or none when the client sent no complete head in time or
// within the size limit.
std::optional<std::string> read_head(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string head;
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
        // Checked before each read, so the text may pass kMaxHead by up to one buffer before the
        // check below refuses it.
        if (head.size() > LoopbackListener::kMaxHead) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    // The head with its blank line must fit in kMaxHead, even when the terminator came in the last
    // read.
    if (end + 4 > LoopbackListener::kMaxHead) return std::nullopt;
    // Drops the blank line and any body bytes read past it.
    head.resize(end);
    return head;
}

// Printable ASCII without space, so control bytes, space, DEL and bytes at or above 0x80 (negative
// as char) are all refused.
bool is_target_byte(char c) { return c > 0x20 && c < 0x7f; }

void serve_one(const std::shared_ptr<Listener>& listener, const UniqueFd& fd);

void serve(const std::shared_ptr<Listener>& listener, int raw_fd) {
    UniqueFd fd(raw_fd);
    // finish runs after every answer, the error answers included.
    serve_one(listener, fd);
    finish(fd.get());
}

void serve_one(const std::shared_ptr<Listener>& listener, const UniqueFd& fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LoopbackListener::kConnectionSeconds);
    auto head = read_head(fd.get(), deadline);
    if (!head) {
        send_all(fd.get(), response(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n"), deadline);
        return;
    }
    // "GET /cb?code=..&state=.. HTTP/1.1"
    const std::string_view line = std::string_view(*head).substr(0, head->find("\r\n"));
    const auto first_space = line.find(' ');
    // With no first space the search starts at 0, but the check below refuses that line anyway.
    const auto second_space = line.find(' ', first_space == std::string_view::npos ? 0 : first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
        line.substr(second_space + 1).substr(0, 5) != "HTTP/") {
        send_all(fd.get(), response(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n"), deadline);
        return;
    }
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
    bool clean = !target.empty() && target.front() == '/';
    for (char c : target) clean = clean && is_target_byte(c);
    if (!clean) {
        send_all(fd.get(), response(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n"), deadline);
        return;
    }
    // Only the part before '?' is matched, so /cb accepts any query.
    const std::string_view path = target.substr(0, target.find('?'));
    if (method != "GET" || path != "/cb") {
        send_all(fd.get(), response(404, "Not Found", "text/plain; charset=utf-8", "not found\n"), deadline);
        return;
    }
    // The page goes out before the handler runs, so every valid /cb request gets it, even after
    // the handler has gone.
    send_all(fd.get(), response(200, "OK", "text/html; charset=utf-8", listener->page), deadline);
    if (auto handler = listener->take_handler()) {
        handler("http://127.0.0.1:" + std::to_string(listener->port) + std::string(target));
        // After handing over the URL, the listener stops accepting new clients.
        listener->request_end();
    }
}

void accept_loop(std::shared_ptr<Listener> listener) {
    for (;;) {
        pollfd fds[2] = {{listener->socket.get(), POLLIN, 0}, {listener->wake.get(), POLLIN, 0}};
        // EINTR retries, and any other poll failure ends the loop as a stop does.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The wake descriptor is checked first, so a stop wins over a waiting client.
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        {
            std::lock_guard lock(listener->mutex);
            // At the limit the new client is closed without an answer.
            if (listener->connections >= kMaxConnections) {
                ::close(client);
                continue;
            }
            ++listener->connections;
        }
        // The thread's copy of the shared pointer keeps the Listener alive while it serves, even
        // after the loop has ended.
        std::thread([listener, client] {
            serve(listener, client);
            std::lock_guard lock(listener->mutex);
            --listener->connections;
        }).detach();
    }
    // Unregistering first means stop no longer finds this listener once the handler is being
    // dropped.
    unregister(*listener);
    // Dropping the handler releases what it owns, whoever still holds the listener.
    listener->take_handler();
}

}  // namespace

std::expected<std::uint16_t, std::string> LoopbackListener::start(std::string page_html, Handler handler) {
    auto listener = std::make_shared<Listener>();
    listener->page = std::move(page_html);
    listener->handler = std::move(handler);
    // An early return below frees the Listener and its descriptors, because no thread or registry
    // entry holds it yet.
    listener->socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener->socket.get() < 0) return std::unexpected(os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the chosen port back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listener->socket.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener->socket.get(), 16) != 0 ||
        ::getsockname(listener->socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    listener->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (listener->wake.get() < 0) return std::unexpected(os_error_text(errno));
    listener->port = ntohs(addr.sin_port);
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        // An older entry under the same port number is replaced.
        r.listeners[listener->port] = listener;
    }
    std::thread(accept_loop, listener).detach();
    return listener->port;
}

std::expected<void, std::string> LoopbackListener::stop(std::uint16_t port) {
    std::shared_ptr<Listener> listener;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.listeners.find(port);
        if (it != r.listeners.end()) listener = it->second;
    }
    // A port with no listener, or one whose loop has already ended and unregistered, is an error.
    if (!listener) return std::unexpected("no sign-in listener on port " + std::to_string(port));
    // stop only asks, and the loop ends on its own thread, possibly after stop has returned.
    listener->request_end();
    return {};
}

}  // namespace corvantis
