#pragma once
// Loopback servers for the remote-input tests: a cpp-httplib server over a
// folder (ranges answered by the library) and a raw server whose answers are
// scripted byte for byte, for the misbehaving peers a library will not imitate.
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelto::testing {

// Runs an httplib server (plain or TLS) on 127.0.0.1 at a random port.
class LoopbackServer {
public:
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        server_->set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& http() { return *server_; }

    void serve_folder(const std::string& dir) { server_->set_mount_point("/", dir); }

    // Binds and starts serving; returns the base URL without a trailing slash.
    std::string start(const std::string& scheme = "http") {
        port_ = server_->bind_to_any_port("127.0.0.1");
        // Connections wait in the bound socket's backlog until the loop runs.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    [[nodiscard]] int requests() const { return requests_; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> requests_{0};
};

// Answers each request (its head, up to the blank line) with whatever the
// script returns, then closes the connection; a script that returns nothing
// leaves the client waiting, as a server that went silent would.
class RawServer {
public:
    using Script = std::function<std::optional<std::string>(const std::string& request)>;

    explicit RawServer(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (::pipe(stop_pipe_) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~RawServer() {
        if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
        thread_.join();
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    [[nodiscard]] std::string url(const std::string& path = "/f.bin") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    // Waits for fd to become readable; false when the server is stopping.
    bool wait_readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) return false;
        return (fds[1].revents & POLLIN) == 0;
    }

    void run() {
        while (wait_readable(listen_fd_)) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buf[4096];
            bool stopping = false;
            while (request.find("\r\n\r\n") == std::string::npos) {
                if (!wait_readable(client)) { stopping = true; break; }
                const ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            if (!stopping) {
                if (auto answer = script_(request)) {
                    std::size_t sent = 0;
                    while (sent < answer->size()) {
                        const ssize_t n = ::send(client, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                } else {
                    // Silent: hold the connection until the client gives up or we stop.
                    while (wait_readable(client) && ::read(client, buf, sizeof buf) > 0) {}
                }
            }
            ::close(client);
            if (stopping) break;
        }
    }

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

// The value of the Range header of a raw request, or "" when there is none.
inline std::string range_of(const std::string& request) {
    const auto at = request.find("Range: bytes=");
    if (at == std::string::npos) return {};
    const auto start = at + 13;
    return request.substr(start, request.find("\r\n", start) - start);
}

inline std::string http_answer(const std::string& status_line, const std::vector<std::string>& headers,
                               const std::string& body, std::optional<std::size_t> content_length = std::nullopt) {
    std::string out = "HTTP/1.1 " + status_line + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(content_length.value_or(body.size())) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out + body;
}

}  // namespace pelto::testing
