/*
 * Implements the launcher's HTTP client on libcurl. A Client holds a shared Impl with its options,
 * an optional extra CA file, a share object for DNS and TLS session caches, and a pool of idle
 * easy handles. stream validates the headers and URL, leases a handle and runs one exchange per
 * hop, following redirects itself so that credentials and method can change per hop. The header,
 * body and progress callbacks of each exchange work on an Exchange record: it parses the head,
 * forwards data to the caller's receivers and records why a transfer stopped. send gathers the
 * body into a Response.
 */
#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>

#include "support/env.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace corvantis::http {
namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string_view phrase(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::builder: return "builder error";
        case ErrorKind::request: return "error sending request";
        case ErrorKind::redirect: return "error following redirect";
        case ErrorKind::body: return "error reading a body from connection";
        case ErrorKind::decode: return "error decoding response body";
        case ErrorKind::status: return "HTTP status error";
        case ErrorKind::cancelled: return "request cancelled";
        case ErrorKind::stopped: return "body stream stopped by the receiver";
    }
    return "error";
}

Error make_error(ErrorKind kind, std::string url, std::string cause) {
    Error e;
    e.kind = kind;
    e.url = std::move(url);
    e.cause = std::move(cause);
    return e;
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        // Bytes pass as letters or digits through isalnum or as one of the listed symbols:
        // "X-Token" passes, while "X Token" fails on the space.
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    });
}

// CR and LF would let a value start a header or a request of its own; NUL ends the
// string libcurl sees.
bool valid_header_value(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_sensitive(std::string_view name) {
    return iequals(name, "authorization") || iequals(name, "cookie") ||
           iequals(name, "proxy-authorization");
}

// Parses `ref` (resolved against `base` when one is given) and insists on http or https.
std::expected<Url, std::string> parse_url(std::string_view ref, const Url* base) {
    // The URL reaches libcurl as a C string, so the header-value check for CR, LF and NUL applies
    // here too.
    if (!valid_header_value(ref)) return std::unexpected("URL holds a control character");
    auto url = base != nullptr ? base->join(ref) : Url::parse(ref);
    if (!url) return std::unexpected(std::move(url.error()));
    // Redirect targets pass through here as well, so a Location header cannot switch to another
    // scheme.
    if (url->scheme() != "http" && url->scheme() != "https")
        return std::unexpected("URL scheme is not http or https");
    return url;
}

void global_init() {
    static std::once_flag once;
    // curl_global_init must not run concurrently, so call_once runs it once for every client in
    // the process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Error

std::string Error::message() const {
    std::string out;
    // A status error without a status falls back to the generic phrase. 500 and above read as
    // server errors; 404 gives "HTTP status client error (404)".
    if (kind == ErrorKind::status && status) {
        out = *status >= 500 ? "HTTP status server error (" : "HTTP status client error (";
        out += std::to_string(*status);
        out += ")";
    } else {
        out = phrase(kind);
    }
    if (!url.empty()) {
        out += " for url (";
        out += url;
        out += ")";
    }
    return out;
}

std::string Error::message_with_cause() const {
    std::string out = message();
    if (!cause.empty()) {
        out += ": ";
        out += cause;
    }
    return out;
}

Error Error::decode(std::string cause) { return make_error(ErrorKind::decode, {}, std::move(cause)); }

Error status_error(const ResponseHead& head) {
    Error e = make_error(ErrorKind::status, head.url, {});
    e.status = head.status;
    return e;
}

// ---------------------------------------------------------------------------------------
// Request and response

Request Request::get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

Request Request::post(std::string url) {
    Request r;
    r.method = Method::post;
    r.url = std::move(url);
    return r;
}

Request& Request::header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

Request& Request::bearer(std::string_view token) {
    std::string value = "Bearer ";
    value += token;
    return header("Authorization", std::move(value));
}

Request& Request::json(std::string text) { return bytes(std::move(text), "application/json"); }

Request& Request::form(const std::vector<std::pair<std::string, std::string>>& fields) {
    return bytes(form_urlencode(fields), "application/x-www-form-urlencoded");
}

Request& Request::bytes(std::string data, std::string content_type) {
    body = std::move(data);
    // Any earlier Content-Type, in any case, is removed first, so this call leaves exactly one.
    std::erase_if(headers, [](const Header& h) { return iequals(h.name, "content-type"); });
    return header("Content-Type", std::move(content_type));
}

Request& Request::cancel_flag(const std::atomic<bool>* flag) {
    cancel = flag;
    return *this;
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::string Response::text() const { return utf8::sanitize(body); }

// ---------------------------------------------------------------------------------------
// Options

ClientOptions ClientOptions::backend() {
    ClientOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    o.read_timeout = std::chrono::seconds(60);
    return o;
}

ClientOptions ClientOptions::install() {
    ClientOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    o.read_timeout = std::chrono::seconds(60);
    return o;
}

ClientOptions ClientOptions::chunk() { return ClientOptions{}; }

ClientOptions ClientOptions::floor() {
    ClientOptions o;
    o.total_timeout = std::chrono::seconds(5);
    return o;
}

ClientOptions ClientOptions::telemetry() {
    ClientOptions o;
    // Without a user agent, run_exchange sets no CURLOPT_USERAGENT for these requests.
    o.user_agent.reset();
    o.total_timeout = std::chrono::seconds(15);
    return o;
}

ClientOptions ClientOptions::crash_upload() {
    ClientOptions o;
    o.user_agent.reset();
    return o;
}

// ---------------------------------------------------------------------------------------
// Client

struct Client::Impl {
    ClientOptions options;
    std::optional<std::string> ca_file;
    CURLSH* share = nullptr;
    // One mutex per libcurl lock-data kind, indexed by the curl_lock_data value that share_lock
    // and share_unlock receive.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex pool_mutex;
    std::vector<CURL*> idle;  // each keeps its own live connections between requests

    // Handles beyond this many are cleaned up on release instead of being pooled.
    static constexpr std::size_t kMaxIdle = 16;

    ~Impl() {
        for (CURL* h : idle) curl_easy_cleanup(h);
        if (share != nullptr) curl_share_cleanup(share);
    }

    // Takes the most recently released handle, or creates one outside the lock. It answers null
    // when curl_easy_init fails, which stream checks.
    CURL* acquire() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void release(CURL* h) {
        // The reset clears the previous request's options, such as the URL and callbacks, while
        // the handle keeps its live connections.
        curl_easy_reset(h);
        std::lock_guard lock(pool_mutex);
        if (idle.size() < kMaxIdle) {
            idle.push_back(h);
            return;
        }
        curl_easy_cleanup(h);
    }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The Impl arrives through CURLSHOPT_USERDATA, which build sets to the owning Impl.
    static_cast<Client::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Client::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

enum class Abort { none, cancelled, read_timeout, stopped };

// A process-wide switch, checked beside each request's own flag; cancel_all_transfers sets it and
// allow_transfers clears it.
std::atomic<bool> all_cancelled{false};

bool cancelled(const std::atomic<bool>* flag) {
    return all_cancelled.load(std::memory_order_relaxed) ||
           (flag != nullptr && flag->load(std::memory_order_relaxed));
}

// State of one exchange (one URL, before any redirect is followed).
struct Exchange {
    const ClientOptions* options = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    const Client::HeadFn* on_head = nullptr;
    const Client::DataFn* on_data = nullptr;
    bool may_follow = false;

    ResponseHead head;
    bool head_done = false;
    bool following = false;  // the final head is a redirect we will follow
    Abort abort = Abort::none;
    // An exception from a receiver must not unwind through libcurl's C frames: it is
    // held here and thrown again once the transfer has returned.
    std::exception_ptr thrown;
    // Refreshed by every header and body callback and whenever the byte counts change; on_progress
    // compares it with read_timeout.
    Clock::time_point last_activity = Clock::now();
    // The last byte counts on_progress saw; counts that stay the same mean no progress.
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
};

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Hands a value to a receiver; false stops the transfer, because the receiver
// asked to or because it threw (held in `thrown` for after the transfer).
template <class Fn, class Value>
bool deliver(Exchange& x, const Fn* receiver, const Value& value) {
    try {
        // A missing or empty receiver counts as accepting, which lets send pass an empty head
        // receiver.
        if (receiver == nullptr || !*receiver || (*receiver)(value)) return true;
    } catch (...) {
        x.thrown = std::current_exception();
    }
    // The callback then returns 0, which libcurl treats as a write error, so the transfer ends.
    x.abort = Abort::stopped;
    return false;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    x->last_activity = Clock::now();
    // Once the final head is complete, further header lines are trailers and are ignored.
    if (x->head_done) return n;  // trailers
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    // Each status line starts a new head, so the headers of an interim 1xx answer are dropped.
    if (line.starts_with("HTTP/")) {
        x->head.headers.clear();
        x->head.status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" yields
            // 404. If they do not parse, the status stays 0.
            auto code = line.substr(sp + 1, 3);
            unsigned v = 0;
            std::from_chars(code.data(), code.data() + code.size(), v);
            x->head.status = static_cast<std::uint16_t>(v);
        }
        return n;
    }
    if (line.empty()) {
        // Interim heads also end with a blank line; skipping them keeps head_done false until the
        // final head.
        if (x->head.status < 200) return n;  // an interim answer; the real one follows
        x->head_done = true;
        // A redirect with a Location is kept from the head receiver; stream reads its Location to
        // find the next URL.
        if (x->may_follow && is_redirect(x->head.status) && x->head.header("location")) {
            x->following = true;
            return n;
        }
        return deliver(*x, x->on_head, x->head) ? n : 0;
    }
    // A line that starts with a blank continues the previous header under obsolete line folding,
    // and is joined to that value with one space.
    if ((line.front() == ' ' || line.front() == '\t') && !x->head.headers.empty()) {
        auto& last = x->head.headers.back().value;
        auto folded = line.substr(line.find_first_not_of(" \t"));
        last += ' ';
        last += folded;
        return n;
    }
    auto colon = line.find(':');
    // Lines without a colon are skipped.
    if (colon == std::string_view::npos) return n;
    auto value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    // Blanks are trimmed at both ends, so "Name:   v  " stores "v".
    value = first == std::string_view::npos ? std::string_view{} : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x->head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    x->last_activity = Clock::now();
    if (x->following) return n;  // a redirect's own body is of no use
    return deliver(*x, x->on_data, std::string_view(data, n)) ? n : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* x = static_cast<Exchange*>(user);
    // libcurl calls this regularly even while no bytes move, so cancellation and the idle limit
    // are checked without data arriving.
    if (cancelled(x->cancel)) {
        x->abort = Abort::cancelled;
        return 1;
    }
    const auto now = Clock::now();
    // A change in either count is activity. Otherwise the idle time is compared with read_timeout
    // (60 s for the backend options), and a zero limit turns the check off.
    if (down != x->last_down || up != x->last_up) {
        x->last_down = down;
        x->last_up = up;
        x->last_activity = now;
    } else if (x->options->read_timeout.count() > 0 &&
               now - x->last_activity > x->options->read_timeout) {
        x->abort = Abort::read_timeout;
        return 1;
    }
    return 0;
}

// Failures that happen before any HTTP exchange: name resolution, TCP connection, and the TLS
// handshake or certificate checks. These set Error::connect.
bool is_connect_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

// Owns a libcurl header list. A failed append leaves the list unchanged, so the destructor still
// frees every line added so far.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// Puts the handle back in the pool on every exit from stream, including a rethrown receiver
// exception.
struct HandleLease {
    Client::Impl* impl;
    CURL* h;
    ~HandleLease() {
        if (h != nullptr) impl->release(h);
    }
};

// Per-hop settings. The pointers refer to the caller's request or to stream's local no_body, and
// both outlive the hop.
struct Hop {
    Method method;
    const std::optional<std::string>* body;
    const std::vector<Header>* headers;
    bool drop_sensitive;
    bool drop_body_headers;
    // What is left of the whole-request limit, which spans every hop of a redirect
    // chain; zero when there is no limit.
    std::chrono::milliseconds time_left{0};
};

// One request to one URL. On success `x` holds the final head of this hop.
std::optional<Error> run_exchange(Client::Impl& impl, CURL* h, const std::string& url,
                                  const Hop& hop, Exchange& x) {
    HeaderList headers;
    // An empty "Expect:" stops libcurl from sending "Expect: 100-continue" with POST bodies and
    // then waiting for the server's answer.
    bool ok = headers.add("Expect:");
    for (const auto& hd : *hop.headers) {
        // Credentials are left out once the chain has left the origin; Content-Type is left out
        // after a switch to GET.
        if (hop.drop_sensitive && is_sensitive(hd.name)) continue;
        if (hop.drop_body_headers && iequals(hd.name, "content-type")) continue;
        // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
        ok = ok && headers.add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    // Because of the && in ok, no line is appended after the first failed append.
    if (!ok) return make_error(ErrorKind::builder, url, "out of memory");

    // libcurl writes its detailed failure text here; the buffer lives until after
    // curl_easy_perform returns.
    char errbuf[CURL_ERROR_SIZE] = {};
    const auto& o = impl.options;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Every handle uses the client's share, so DNS answers and TLS sessions are reused across
    // pooled handles.
    curl_easy_setopt(h, CURLOPT_SHARE, impl.share);
    // libcurl is told not to use signals, which its timeouts would otherwise need; this matters
    // when transfers run on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // stream follows redirects itself, so that it can apply its per-hop rules.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Proxy CONNECT response headers do not reach on_header_line, so they cannot be taken for the
    // server's head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    if (o.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent->c_str());
    if (impl.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, impl.ca_file->c_str());
    if (o.connect_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    // The time left on the whole-request deadline for this hop; when it runs out, libcurl reports
    // CURLE_OPERATION_TIMEDOUT.
    if (hop.time_left.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.time_left.count()));
    if (hop.method == Method::post) {
        // libcurl reads the body in place during the transfer; it lives in the request.
        static const char empty[] = "";
        // A POST without a body sends the static empty string with size 0.
        const std::string* data = *hop.body ? &**hop.body : nullptr;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data != nullptr ? data->data() : empty);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(data != nullptr ? data->size() : 0));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    // libcurl does not call the progress function unless this option is 0, so on_progress needs
    // it.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    x.head.url = url;
    // The idle clock restarts here, so waiting to set up this hop does not count against
    // read_timeout.
    x.last_activity = Clock::now();
    const CURLcode rc = curl_easy_perform(h);
    // A receiver's exception is thrown only now, after libcurl has returned.
    if (x.thrown) std::rethrow_exception(x.thrown);
    if (rc == CURLE_OK) {
        // A transfer that ends cleanly but without a final head of status 200 or above counts as a
        // request error.
        if (!x.head_done) return make_error(ErrorKind::request, url, "no response head");
        return std::nullopt;
    }

    std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    // Whether the head had arrived decides the kind: failures after it are body errors and carry
    // the status.
    Error e = make_error(x.head_done ? ErrorKind::body : ErrorKind::request, url, {});
    if (x.head_done) e.status = x.head.status;
    // Aborts recorded by the callbacks take precedence over libcurl's own text for the failure.
    switch (x.abort) {
        case Abort::cancelled:
            e.kind = ErrorKind::cancelled;
            e.cause = "cancelled";
            return e;
        case Abort::stopped:
            e.kind = ErrorKind::stopped;
            e.cause = "the receiver stopped the transfer";
            return e;
        case Abort::read_timeout:
            e.timeout = true;
            e.cause = "no data received for " + std::to_string(o.read_timeout.count()) + " ms";
            return e;
        case Abort::none:
            break;
    }
    e.cause = std::move(cause);
    // A timeout counts as a connect timeout when CURLINFO_CONNECT_TIME_T is still 0, meaning no
    // connection was made.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        e.timeout = true;
        curl_off_t connected = 0;
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
        e.connect = connected == 0;
    } else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
        e.kind = ErrorKind::builder;
    } else {
        e.connect = is_connect_failure(rc);
    }
    return e;
}

}  // namespace

std::expected<Client, Error> Client::build(ClientOptions options) {
    global_init();
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    // An empty SSL_CERT_FILE counts as not set.
    if (auto ca = env::get("SSL_CERT_FILE"); ca && !ca->empty()) {
        // Added to the system's store (the default CA path stays in place), so that a
        // private test or company CA works beside the public ones.
        if (std::FILE* f = std::fopen(ca->c_str(), "rb")) {
            std::fclose(f);
        } else {
            return std::unexpected(
                make_error(ErrorKind::builder, {}, "SSL_CERT_FILE cannot be read: " + *ca));
        }
        impl->ca_file = std::move(*ca);
    }
    impl->share = curl_share_init();
    if (impl->share == nullptr)
        return std::unexpected(make_error(ErrorKind::builder, {}, "cannot create the shared cache"));
    curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &share_lock);
    curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &share_unlock);
    // The raw pointer stays valid because the share is cleaned up in Impl's own destructor.
    curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
    // Only the DNS and TLS session caches are shared; connections stay with each handle.
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return Client(std::move(impl));
}

void cancel_all_transfers() { all_cancelled.store(true); }

void allow_transfers() { all_cancelled.store(false); }

const ClientOptions& Client::options() const { return impl_->options; }

std::expected<ResponseHead, Error> Client::stream(const Request& request, const HeadFn& on_head,
                                                  const DataFn& on_data) const {
    // Every header is checked before any network work, and one bad header fails the whole request.
    for (const auto& h : request.headers) {
        if (!valid_header_name(h.name))
            return std::unexpected(make_error(ErrorKind::builder, request.url, "invalid header name"));
        // The value is never quoted back: it may be a credential.
        if (!valid_header_value(h.value))
            return std::unexpected(
                make_error(ErrorKind::builder, request.url, "invalid value for header " + h.name));
    }
    auto parsed = parse_url(request.url, nullptr);
    if (!parsed) return std::unexpected(make_error(ErrorKind::builder, request.url, parsed.error()));

    HandleLease lease{impl_.get(), impl_->acquire()};
    if (lease.h == nullptr)
        return std::unexpected(make_error(ErrorKind::builder, request.url, "cannot create a transfer"));

    // origin stays fixed, so every later hop is compared with the first URL and not with the hop
    // before it.
    const Url origin = *parsed;
    Url current = std::move(*parsed);
    Hop hop{request.method, &request.body, &request.headers, false, false};
    std::optional<std::string> no_body;
    const auto total = impl_->options.total_timeout;
    // When total is zero, the deadline is never read.
    const auto deadline = Clock::now() + total;
    for (int followed = 0;; ++followed) {
        if (cancelled(request.cancel))
            return std::unexpected(make_error(ErrorKind::cancelled, current.str(), "cancelled"));
        if (total.count() > 0) {
            // Rounding up keeps a leftover fraction from reading as zero: with 5000 ms in total
            // and 4999.2 ms used, 1 ms remains.
            hop.time_left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (hop.time_left.count() <= 0) {
                Error e = make_error(ErrorKind::request, current.str(),
                                     "no answer within " + std::to_string(total.count()) + " ms");
                e.timeout = true;
                return std::unexpected(std::move(e));
            }
        }
        Exchange x;
        x.options = &impl_->options;
        x.cancel = request.cancel;
        x.on_head = &on_head;
        x.on_data = &on_data;
        // Every hop may follow a redirect; the max_redirects check below ends the chain.
        x.may_follow = true;
        // After a redirect, the handle still holds the previous hop's options, such as its POST
        // fields.
        if (followed > 0) curl_easy_reset(lease.h);
        if (auto err = run_exchange(*impl_, lease.h, current.str(), hop, x)) return std::unexpected(*err);
        if (!x.following) return std::move(x.head);

        // followed counts the redirects already taken; with max_redirects at 10, the eleventh
        // redirect head fails.
        if (followed >= impl_->options.max_redirects)
            return std::unexpected(make_error(ErrorKind::redirect, current.str(), "too many redirects"));
        // The Location header is present, because following is set only when it exists. A relative
        // target resolves against the current URL.
        auto next = parse_url(*x.head.header("location"), &current);
        if (!next)
            return std::unexpected(make_error(ErrorKind::redirect, current.str(), next.error()));
        // Once a hop leaves the origin, credentials stay behind for the rest of the chain.
        if (!origin.same_origin(*next)) hop.drop_sensitive = true;
        // 303 always becomes GET without a body, 301 and 302 do so only for POST, and 307 and 308
        // keep both method and body.
        if (x.head.status == 303 ||
            ((x.head.status == 301 || x.head.status == 302) && hop.method == Method::post)) {
            hop.method = Method::get;
            hop.body = &no_body;
            hop.drop_body_headers = true;
        }
        current = std::move(*next);
    }
}

std::expected<Response, Error> Client::send(const Request& request) const {
    std::string body;
    // No head receiver is given; send only collects the body.
    auto head = stream(request, {}, [&body](std::string_view piece) {
        body.append(piece);
        return true;
    });
    if (!head) return std::unexpected(std::move(head.error()));
    Response r;
    // Response derives from ResponseHead, so the head is moved into its base part.
    static_cast<ResponseHead&>(r) = std::move(*head);
    r.body = std::move(body);
    return r;
}

}  // namespace corvantis::http
