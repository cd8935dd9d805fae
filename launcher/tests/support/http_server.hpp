#pragma once
// A loopback HTTP or HTTPS server for tests, on cpp-httplib: 127.0.0.1, a port of the
// system's choosing, routes given by the test (added at any time), request records
// and counts, and the misbehaviours that clients must survive.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvantis::testing {

struct RecordedRequest {
    std::string method;
    std::string path;  // without the query
    std::string target;  // the request target as sent: path and query, still percent-encoded
    httplib::Headers headers;
    std::string body;
    int remote_port = 0;

    std::optional<std::string> header(const std::string& name) const;
};

class HttpServer {
public:
    enum class Tls { off, on };  // on: served with the certificate of `test_ca()`

    explicit HttpServer(Tls tls = Tls::off);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void route(std::string method, std::string path, Handler handler);
    void get(std::string path, Handler handler) { route("GET", std::move(path), std::move(handler)); }
    void post(std::string path, Handler handler) { route("POST", std::move(path), std::move(handler)); }

    // GET `path` answers `status` with `body`.
    void reply(std::string path, int status, std::string body,
               std::string content_type = "text/plain");
    // GET `path` answers `status` with a Location header.
    void redirect(std::string path, std::string location, int status = 302);
    // GET `path` takes the request and never answers (until the server stops).
    void stall(std::string path);
    // GET `path` answers 200 and sends `body` one byte every `interval`.
    void drip(std::string path, std::string body, std::chrono::milliseconds interval);
    // GET `path` announces `announced` bytes, sends `sent` and closes the connection.
    void close_early(std::string path, std::size_t announced, std::string sent);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" (or https).
    std::string base_url() const;
    std::string url(std::string_view path) const { return base_url() + std::string(path); }
    // The same server under another host name, e.g. "localhost".
    std::string url_on(std::string_view host, std::string_view path) const;

    std::size_t request_count() const;
    std::size_t request_count(std::string_view path) const;
    std::vector<RecordedRequest> requests() const;

    // Waits, at most `limit`, until `n` requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);
    // Sleeps `d` unless the server stops first; answers false once it stops.
    bool pause(std::chrono::milliseconds d);

    bool tls_;
    std::unique_ptr<httplib::Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Handler>> routes_;
    std::vector<RecordedRequest> requests_;
};

// A TCP port on 127.0.0.1 that never completes a connection: its listen queue is kept
// full and nothing accepts, so a client's connect waits until its own time-out.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const;

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

}  // namespace corvantis::testing
