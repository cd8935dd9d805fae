#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_ca.hpp"

namespace corvantis::testing {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

HttpServer::HttpServer(Tls tls) : tls_(tls == Tls::on) {
    if (tls_) {
        const auto& ca = test_ca();
        server_ = std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error("test server: cannot be set up");
    // Short, so that stopping never waits long on a connection kept alive by a client.
    server_->set_keep_alive_timeout(1);
    server_->set_keep_alive_max_count(1000);
    // The head and the body leave in separate writes; without this each answer waits
    // for the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    // Each kept-alive connection holds a worker; leave room beyond a download's eight
    // parallel transfers and the requests a test stalls on purpose.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Every method reaches dispatch through a catch-all pattern; the real matching is the exact
    // lookup there, so routes can be added while the server runs.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);

    // The library listens with a backlog of 5: a burst of parallel connects beyond it
    // has its handshakes dropped and retried a second later. Catch the listening socket
    // as it is made and widen its queue once it listens.
    int listen_fd = -1;
    // The lambda holds a reference to the local listen_fd; the first socket it sees is the
    // listening one that bind_to_any_port makes.
    server_->set_socket_options([&listen_fd](socket_t sock) {
        httplib::default_socket_options(sock);
        if (listen_fd < 0) listen_fd = sock;
    });
    // A port of 0 or below means the bind failed; listen is called again on the bound socket only
    // to raise its backlog to SOMAXCONN.
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0 || listen_fd < 0 || ::listen(listen_fd, SOMAXCONN) != 0)
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    // The defaults go back so the lambda, whose listen_fd ends with this constructor, is never
    // called for later sockets.
    server_->set_socket_options(httplib::default_socket_options);
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the loop runs, so wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
    {
        std::lock_guard lock(mutex_);
        // The flag is raised first so stalled handlers answer 503 and dripping ones stop, freeing
        // their workers before stop() and the join.
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    // A second route for the same method and path replaces the first; the shared_ptr keeps a
    // handler alive for a request already running it.
    routes_[{std::move(method), std::move(path)}] = std::make_shared<Handler>(std::move(handler));
}

void HttpServer::reply(std::string path, int status, std::string body, std::string content_type) {
    get(std::move(path), [status, body = std::move(body), content_type = std::move(content_type)](
                             const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, content_type);
    });
}

void HttpServer::redirect(std::string path, std::string location, int status) {
    get(std::move(path), [location = std::move(location), status](const httplib::Request&,
                                                                   httplib::Response& res) {
        res.status = status;
        res.set_header("Location", location);
    });
}

void HttpServer::stall(std::string path) {
    get(std::move(path), [this](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        // The wait releases the mutex, so other requests are still recorded and routed; it ends
        // only when the destructor sets stopping_.
        changed_.wait(lock, [this] { return stopping_; });
        res.status = 503;
    });
}

void HttpServer::drip(std::string path, std::string body, std::chrono::milliseconds interval) {
    get(std::move(path), [this, body = std::move(body), interval](const httplib::Request&,
                                                                  httplib::Response& res) {
        // Each call waits one interval and writes the single byte at `offset`, so a 4-byte body
        // takes four intervals; false once the server stops ends the transfer.
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, body, interval](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (!pause(interval)) return false;
                                     return sink.write(body.data() + offset, 1);
                                 });
    });
}

void HttpServer::close_early(std::string path, std::size_t announced, std::string sent) {
    get(std::move(path), [announced, sent = std::move(sent)](const httplib::Request&,
                                                             httplib::Response& res) {
        // With announced 100 and sent "abc", three bytes go out, the next call sees offset 3 and
        // returns false, and the client is left 97 bytes short.
        res.set_content_provider(announced, "application/octet-stream",
                                 [sent](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= sent.size()) return false;  // closes the connection
                                     return sink.write(sent.data() + offset, sent.size() - offset);
                                 });
    });
}

std::string HttpServer::base_url() const { return url_on("127.0.0.1", ""); }

std::string HttpServer::url_on(std::string_view host, std::string_view path) const {
    std::string out = tls_ ? "https://" : "http://";
    out += host;
    out += ":";
    out += std::to_string(port_);
    out += path;
    return out;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Matches the path without its query, so "/a?x=1" counts for "/a".
std::size_t HttpServer::request_count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n;
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Counts every request, 404s included; false when `limit` passes first.
bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool HttpServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // wait_for is true when stopping_ became true, hence the negation.
    return !changed_.wait_for(lock, d, [this] { return stopping_; });
}

void HttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the lookup so unrouted requests count too; the notify below wakes
        // wait_for_requests.
        requests_.push_back({req.method, req.path, req.target, req.headers, req.body, req.remote_port});
        // The handler is copied under the lock and run after releasing it, so stall and drip can
        // wait on the mutex and routes can change meanwhile.
        if (auto it = routes_.find({req.method, req.path}); it != routes_.end()) handler = it->second;
    }
    changed_.notify_all();
    if (!handler) {
        res.status = 404;
        res.set_content("no route", "text/plain");
        return;
    }
    (*handler)(req, res);
}

SilentListener::SilentListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("silent listener: cannot listen");
    // Port 0 lets the system choose; getsockname reads the chosen port back into addr, which the
    // filler connects reuse.
    port_ = ntohs(addr.sin_port);
    // A backlog of 0 still queues one connection; once it is taken the kernel drops
    // further handshakes and clients wait.
    for (int i = 0; i < 2; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
        fillers_.push_back(fd);
    }
}

SilentListener::~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

std::string SilentListener::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace corvantis::testing
