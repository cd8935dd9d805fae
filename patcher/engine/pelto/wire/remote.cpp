#include "pelto/wire/remote.hpp"

// The calls go through pointers taken from the loaded library; curl's
// type-checking macros would stand in the way of calling them.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace pelto::wire {

namespace {

// libcurl and what it brings (TLS, Kerberos, LDAP, SSH: some thirty libraries)
// took a command about 20 ms to load at every start, longer than applying a
// small patch takes; only a remote input needs them, so libcurl is loaded when
// the first one is opened.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
};

// Set once, before any transfer exists.
const CurlLibrary* lib = nullptr;

template <class F>
bool take(void* handle, const char* name, F& f) {
    f = reinterpret_cast<F>(::dlsym(handle, name));
    return f != nullptr;
}

// Loads libcurl (PELTO_CURL_SONAME, the name the build found) and starts it;
// answers why not when it cannot.
Result<> global_init() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        void* handle = ::dlopen(PELTO_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            failure = why ? why : "cannot load " PELTO_CURL_SONAME;
            return;
        }
        static CurlLibrary loaded;
        if (!take(handle, "curl_global_init", loaded.global_init) || !take(handle, "curl_easy_init", loaded.easy_init) ||
            !take(handle, "curl_easy_setopt", loaded.easy_setopt) ||
            !take(handle, "curl_easy_perform", loaded.easy_perform) ||
            !take(handle, "curl_easy_getinfo", loaded.easy_getinfo) ||
            !take(handle, "curl_easy_cleanup", loaded.easy_cleanup) ||
            !take(handle, "curl_easy_strerror", loaded.easy_strerror)) {
            failure = PELTO_CURL_SONAME " lacks a function it should have";
            return;
        }
        loaded.global_init(CURL_GLOBAL_DEFAULT);
        lib = &loaded;
    });
    if (lib == nullptr) return fail(failure);
    return {};
}

// One request's state, shared with the curl callbacks.
struct Transfer {
    std::span<std::uint8_t> dest;  // where the body goes
    std::size_t received = 0;
    bool overflow = false;         // the server sent more than dest holds
    bool stopped = false;          // the body was refused by accept_status
    bool status_checked = false;
    CURL* curl = nullptr;
    // Whether a body answered with this status is wanted at all; an unwanted
    // body is not downloaded.
    bool (*accept_status)(long status, bool whole) = nullptr;
    bool whole = false;
    std::optional<std::string> content_range;  // of the last response only
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    std::string_view line(data, size * count);
    // Every response (a redirect, a 100 Continue) starts with its status line;
    // only the headers of the last one count.
    if (line.starts_with("HTTP/")) t->content_range.reset();
    else if (iequals_prefix(line, "content-range:")) t->content_range = std::string(trim(line.substr(14)));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const std::size_t n = size * count;
    if (!t->status_checked) {
        t->status_checked = true;
        long status = 0;
        lib->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (!t->accept_status(status, t->whole)) {
            t->stopped = true;
            return 0;  // ends the transfer; the status is reported afterwards
        }
    }
    if (n > t->dest.size() - t->received) {
        t->overflow = true;
        return 0;
    }
    std::copy_n(reinterpret_cast<const std::uint8_t*>(data), n, t->dest.data() + t->received);
    t->received += n;
    return n;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

// "bytes first-last/total" or "bytes */total"; a total of "*" reads as -1.
struct ContentRange {
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t total = -1;
};

std::optional<ContentRange> parse_content_range(std::string_view v) {
    if (!iequals_prefix(v, "bytes ")) return std::nullopt;
    v = trim(v.substr(6));
    const auto slash = v.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    ContentRange cr;
    const auto range = v.substr(0, slash);
    const auto total = v.substr(slash + 1);
    if (total != "*") {
        auto t = parse_int(total);
        if (!t) return std::nullopt;
        cr.total = *t;
    }
    if (range != "*") {
        const auto dash = range.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        auto f = parse_int(range.substr(0, dash));
        auto l = parse_int(range.substr(dash + 1));
        if (!f || !l || *l < *f) return std::nullopt;
        cr.first = *f;
        cr.last = *l;
    }
    return cr;
}

}  // namespace

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

struct RemoteReaderAt::Handle {
    CURL* curl = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    ~Handle() {
        if (curl) lib->easy_cleanup(curl);
    }

    // Runs one GET of the given range into t; returns the curl error text on a
    // failed transfer (not for a body refused on purpose or too long).
    std::optional<std::string> perform(Transfer& t, const std::string& range) {
        t.curl = curl;
        errbuf[0] = '\0';
        lib->easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        lib->easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        lib->easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        const CURLcode rc = lib->easy_perform(curl);
        if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.stopped || t.overflow))) return std::nullopt;
        return errbuf[0] ? std::string(errbuf) : std::string(lib->easy_strerror(rc));
    }

    long status() const {
        long s = 0;
        lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &s);
        return s;
    }
};

RemoteReaderAt::RemoteReaderAt(std::unique_ptr<Handle> handle, std::string url, std::int64_t size)
    : handle_(std::move(handle)), url_(std::move(url)), size_(size) {}

RemoteReaderAt::~RemoteReaderAt() = default;

Result<std::shared_ptr<RemoteReaderAt>> RemoteReaderAt::open(const std::string& url, const RemoteOptions& options) {
    if (auto r = global_init(); !r) return fail("open " + url + ": cannot start an HTTP client: " + r.error().message);
    auto handle = std::make_unique<Handle>();
    handle->curl = lib->easy_init();
    if (!handle->curl) return fail("open " + url + ": cannot start an HTTP client");
    CURL* c = handle->curl;
    lib->easy_setopt(c, CURLOPT_URL, url.c_str());
    lib->easy_setopt(c, CURLOPT_ERRORBUFFER, handle->errbuf);
    lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    lib->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    lib->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    lib->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    lib->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.idle_timeout.count()));
    lib->easy_setopt(c, CURLOPT_USERAGENT, "corvantis-patcher/" PELTO_VERSION);
    lib->easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    // OpenSSL's own lookup of SSL_CERT_FILE does not reach curl, which has its
    // bundle path built in; honour the variable so a private CA can be trusted.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) lib->easy_setopt(c, CURLOPT_CAINFO, ca);

    // The size comes from a one-byte range: the total of its Content-Range, or
    // the length of a whole-file answer, whose body is not fetched.
    std::uint8_t first_byte = 0;
    Transfer t;
    t.dest = {&first_byte, 1};
    t.accept_status = [](long status, bool) { return status == 206; };
    if (auto err = handle->perform(t, "0-0")) return fail("open " + url + ": " + *err);
    const long status = handle->status();
    std::optional<ContentRange> cr;
    if (t.content_range) cr = parse_content_range(*t.content_range);
    std::int64_t size = -1;
    if (status == 206 || status == 416) {
        if (cr && cr->total >= 0) size = cr->total;
        // A 206 without a range and without a byte: there is no byte 0.
        else if (status == 206 && !t.content_range && t.received == 0) size = 0;
    } else if (status == 200) {
        curl_off_t length = -1;
        lib->easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) size = length;
    } else {
        return fail("open " + url + ": HTTP " + std::to_string(status));
    }
    if (t.overflow) return fail("open " + url + ": server sent more than the byte asked");
    if (size < 0) {
        return fail("open " + url + ": cannot tell the file's size (HTTP " + std::to_string(status) +
                    (t.content_range ? ", Content-Range: " + *t.content_range : std::string()) + ")");
    }
    return std::shared_ptr<RemoteReaderAt>(new RemoteReaderAt(std::move(handle), url, size));
}

Result<std::size_t> RemoteReaderAt::read_at(std::span<std::uint8_t> dest, std::int64_t offset) {
    if (offset < 0) return fail("read " + url_ + ": negative offset");
    if (offset >= size_ || dest.empty()) return std::size_t{0};
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(dest.size()), size_ - offset));
    const std::int64_t last = offset + static_cast<std::int64_t>(n) - 1;
    const std::string range = std::to_string(offset) + "-" + std::to_string(last);
    const std::string where = "read " + url_ + " (bytes " + range + ")";

    std::lock_guard lock(mutex_);
    Transfer t;
    t.dest = dest.first(n);
    t.whole = offset == 0 && static_cast<std::int64_t>(n) == size_;
    t.accept_status = [](long status, bool whole) { return status == 206 || (status == 200 && whole); };
    if (auto err = handle_->perform(t, range)) return fail(where + ": " + *err);
    const long status = handle_->status();
    if (status == 206) {
        std::optional<ContentRange> cr;
        if (t.content_range) cr = parse_content_range(*t.content_range);
        if (!cr || cr->first < 0) return fail(where + ": partial answer without a valid Content-Range");
        if (cr->total >= 0 && cr->total != size_) {
            return fail(where + ": the file changed size (now " + std::to_string(cr->total) + " bytes, was " +
                        std::to_string(size_) + ")");
        }
        if (cr->first != offset || cr->last != last) return fail(where + ": server answered " + *t.content_range);
    } else if (status == 200) {
        if (!t.whole) return fail(where + ": server does not support range requests (HTTP 200)");
    } else {
        return fail(where + ": HTTP " + std::to_string(status));
    }
    if (t.overflow) return fail(where + ": server sent more than the " + std::to_string(n) + " bytes asked");
    if (t.received != n) {
        return fail(where + ": got " + std::to_string(t.received) + " of " + std::to_string(n) + " bytes");
    }
    return n;
}

}  // namespace pelto::wire
