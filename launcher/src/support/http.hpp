#pragma once
// The launcher's HTTP client, on libcurl.
//
// Calls block: run them on the blocking pool. One `Client` may be used from many
// threads at once; copies share its connections, DNS cache and TLS sessions.
// Redirects are followed here rather than by libcurl, so that credentials we add as
// plain headers never reach a host the caller did not address.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis::http {

inline constexpr std::string_view kUserAgent = "corvantis-launcher/" CORVANTIS_VERSION;

enum class ErrorKind {
    builder,    // "builder error": bad URL, refused header, client set-up
    request,    // "error sending request": name resolution, connect, TLS, send, no head
    redirect,   // "error following redirect": too many, or an unusable Location
    body,       // "error reading a body from connection": the head arrived, the body failed
    decode,     // "error decoding response body": the caller could not read the body it got
    status,     // "HTTP status client error (404)" and the like, from `status_error`
    cancelled,  // the request's cancel flag was raised
    stopped,    // a stream receiver asked to stop
};

struct Error {
    ErrorKind kind = ErrorKind::request;
    std::string url;    // the URL concerned; empty when none
    std::string cause;  // the library's detail; kept out of `message()`
    bool timeout = false;  // a connect, read or whole-request time-out ended it
    bool connect = false;  // no connection could be made (name, TCP or TLS handshake)
    std::optional<std::uint16_t> status;  // the final status, when its head had arrived

    // The one-line text the launcher shows: the phrase, then " for url (URL)" when a URL
    // is concerned. The cause is left out.
    std::string message() const;
    // `message()` followed by ": " and the cause, for logs.
    std::string message_with_cause() const;

    // A body the caller received but could not decode (JSON and the like).
    static Error decode(std::string cause = {});
};

struct Header {
    std::string name;
    std::string value;
};

enum class Method { get, post };

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    // Read during the transfer; raising it ends the request with `cancelled`. Must
    // outlive the call.
    const std::atomic<bool>* cancel = nullptr;

    static Request get(std::string url);
    static Request post(std::string url);

    Request& header(std::string name, std::string value);
    // "Authorization: Bearer <token>", the token unchanged.
    Request& bearer(std::string_view token);
    Request& json(std::string text);
    Request& form(const std::vector<std::pair<std::string, std::string>>& fields);
    Request& bytes(std::string data, std::string content_type);
    Request& cancel_flag(const std::atomic<bool>* flag);
};

struct ResponseHead {
    std::uint16_t status = 0;
    std::vector<Header> headers;  // in arrival order, names as sent
    std::string url;              // the URL that answered, after redirects

    // First value of a header, names compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
    bool success() const { return status >= 200 && status <= 299; }
};

struct Response : ResponseHead {
    std::string body;
    // The body as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
    std::string text() const;
};

// A body receiver for `Client::stream` that keeps at most `limit` bytes and stops the
// transfer once the body would grow beyond that (`exceeded` then tells why it stopped).
struct BodyLimit {
    std::size_t limit;
    std::string body;
    bool exceeded = false;

    bool operator()(std::string_view piece) {
        if (body.size() + piece.size() > limit) {
            exceeded = true;
            return false;
        }
        body.append(piece);
        return true;
    }
};

// An error of kind `status` for an answer the caller does not accept.
Error status_error(const ResponseHead& head);

struct ClientOptions {
    std::optional<std::string> user_agent = std::string(kUserAgent);
    std::chrono::milliseconds connect_timeout{0};  // zero: libcurl's own (300 s)
    std::chrono::milliseconds read_timeout{0};     // longest wait for more data; zero: none
    std::chrono::milliseconds total_timeout{0};    // zero: none
    int max_redirects = 10;

    // Backend API: connect 30 s and no data for 60 s, so a silent backend cannot hold a
    // command for ever.
    static ClientOptions backend();
    // Manifests, slices and signature files: connect 30 s, no data for 60 s, no limit on
    // the whole request.
    static ClientOptions install();
    // Chunk downloads: the user agent alone.
    static ClientOptions chunk();
    // Launcher floor check: 5 s for the whole request.
    static ClientOptions floor();
    // Telemetry posts: no user agent, 15 s for the whole request.
    static ClientOptions telemetry();
    // Crash report uploads: no user agent, no time-outs.
    static ClientOptions crash_upload();
};

// Ends every transfer in flight and every later one with `cancelled`, for the rest
// of the process: the exit's last step, so that no request, whatever its server
// does, holds the process. A transfer sees it at its next progress check (about
// once a second while idle).
void cancel_all_transfers();
// Lets transfers run again: for a test that runs the exit and goes on in the same
// process.
void allow_transfers();

class Client {
public:
    // Trusts the system's certificates, and the bundle that SSL_CERT_FILE names when it
    // is set. Proxies come from the environment (http_proxy, https_proxy, no_proxy).
    static std::expected<Client, Error> build(ClientOptions options = {});

    // Sends the request and reads the whole body. A body that fails after the head
    // arrived gives an error of kind `body` whose `status` is set.
    std::expected<Response, Error> send(const Request& request) const;

    // Called once with the final head (redirects are not shown); false stops.
    using HeadFn = std::function<bool(const ResponseHead&)>;
    // Called with each piece of the final body in order; false stops.
    using DataFn = std::function<bool(std::string_view)>;
    // Streams the body. A receiver that stops ends the call with kind `stopped`; one
    // that throws has its exception thrown again from here, after libcurl returned.
    std::expected<ResponseHead, Error> stream(const Request& request, const HeadFn& on_head,
                                              const DataFn& on_data) const;

    const ClientOptions& options() const;

    struct Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvantis::http
