#pragma once
// Absolute URLs on libcurl's URL API, joined the way browsers join a relative
// reference to a base, plus application/x-www-form-urlencoded text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis {

class Url {
public:
    // An absolute URL with a scheme and a host. The scheme and host come out in
    // lower case, a port equal to the scheme's default is dropped, an empty path
    // becomes "/", dot segments are removed and characters a URL cannot hold are
    // percent-encoded. The error is the parser's reason.
    static std::expected<Url, std::string> parse(std::string_view text);

    // Resolves a relative reference against this URL. A reference starting with
    // "/" replaces the whole path and drops query and fragment; another path
    // replaces the last segment of the base path (everything after its last "/");
    // "?…" keeps the path and replaces the query; "#…" replaces only the fragment;
    // a reference with a scheme stands alone. A "?" or "#" inside the reference
    // starts its query or fragment.
    std::expected<Url, std::string> join(std::string_view reference) const;

    const std::string& str() const { return href_; }
    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    // The port written in the URL, absent when it is none or the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The written port, else the scheme's default (absent for unknown schemes).
    std::optional<std::uint16_t> port_or_default() const;
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }

    // Same scheme, host and effective port.
    bool same_origin(const Url& other) const;

    // Copies with the user name and password removed, or with the query replaced
    // (none removes it; the text is used as given, already encoded).
    Url without_credentials() const;
    Url with_query(std::optional<std::string_view> query) const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    std::string href_, scheme_, host_, path_, username_, password_;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> query_, fragment_;
};

// The scheme's default port: 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: ASCII letters, digits, "*", "-", "." and "_"
// stay; a space becomes "+"; every other byte is "%" and two uppercase hex digits.
std::string form_urlencode(std::string_view text);
// One path segment: ASCII letters, digits, "-", ".", "_" and "~" stay; every
// other byte ("/", "?", "#", "%" included) is "%" and two uppercase hex digits.
std::string encode_path_segment(std::string_view text);
// Pairs joined as name=value with "&".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Splits on "&" (empty pieces skipped), then on the first "=", then decodes "+" as
// a space and "%XX" as its byte; a "%" without two hex digits stays as it is.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);

}  // namespace corvantis
