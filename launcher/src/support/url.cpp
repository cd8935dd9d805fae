/*
 * Parses absolute URLs and resolves references against them. Input is first cleaned of stray
 * whitespace, then its path, query and fragment are percent-encoded by part. The result is handed
 * to the libcurl URL API, and the normalized pieces are read back into the Url fields. The scheme
 * and host are lowercased and a default port is dropped. join, with_query and without_credentials
 * rebuild text from href_ and the stored pieces and parse again, so every Url passes through the
 * same normalization. Free functions handle form encoding and decoding of query strings.
 */
#include "support/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace corvantis {

namespace {

// Lets unique_ptr release a libcurl URL handle on every return path.
struct CurlUrlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Browsers strip leading and trailing controls and spaces and drop tabs and line
// breaks anywhere, so a pasted URL with a stray newline still means the same.
std::string clean_input(std::string_view text) {
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// Length of a leading "scheme:", 0 when there is none.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return 0;
    std::size_t i = 1;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.'))
        ++i;
    return i < text.size() && text[i] == ':' ? i : 0;
}

enum class Part { path, query, fragment };

// The percent-encode sets of the URL standard for each part; "%" itself stays, so
// text that is already encoded is not encoded twice.
bool needs_encoding(unsigned char c, Part part) {
    if (c <= 0x20 || c >= 0x7f) return true;
    switch (part) {
        case Part::path: return c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
        case Part::query: return c == '"' || c == '<' || c == '>' || c == '\'';
        case Part::fragment: return c == '"' || c == '<' || c == '>' || c == '`';
    }
    return false;
}

// Each byte that needs encoding becomes '%' plus its high and low nibbles in uppercase hex: a
// space becomes "%20", byte 0xC3 becomes "%C3".
void append_encoded(std::string& out, std::string_view text, Part part) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, part)) {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 15];
        } else {
            out += ch;
        }
    }
}

struct Pieces {
    std::string_view path;
    std::optional<std::string_view> query, fragment;
};

// '#' is split off before '?', so a '?' inside the fragment stays part of the fragment.
Pieces split_pieces(std::string_view rest) {
    Pieces p;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        p.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        p.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    p.path = rest;
    return p;
}

// The prefix, scheme and authority, is copied unchanged; only the path, query and fragment are
// encoded.
std::string compose(std::string_view prefix, std::string_view path, std::optional<std::string_view> query,
                    std::optional<std::string_view> fragment) {
    std::string out(prefix);
    append_encoded(out, path, Part::path);
    if (query) {
        out += '?';
        append_encoded(out, *query, Part::query);
    }
    if (fragment) {
        out += '#';
        append_encoded(out, *fragment, Part::fragment);
    }
    return out;
}

// Copies the libcurl string and frees it with curl_free. Any error code or a null value gives
// nullopt.
std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(h, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' becomes a space and "%XX" with two hex digits becomes one byte. A '%' not followed by hex
// digits, as in "%zz", is kept as it is.
std::string form_decode_one(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view input) {
    const std::string text = clean_input(input);
    const std::size_t scheme_len = scheme_length(text);
    if (scheme_len == 0) return std::unexpected("relative URL without a base");
    std::string_view after_scheme = std::string_view(text).substr(scheme_len + 1);
    if (!after_scheme.starts_with("//")) return std::unexpected("URL has no host");
    // Skips the ':' and the "//" that follow the scheme.
    const std::size_t authority_start = scheme_len + 3;
    std::size_t authority_end = text.find_first_of("/?#", authority_start);
    if (authority_end == std::string::npos) authority_end = text.size();
    if (authority_end == authority_start) return std::unexpected("URL has an empty host");

    // Encodes the pieces before libcurl sees them, so text such as "/a b" reaches it as "/a%20b".
    auto pieces = split_pieces(std::string_view(text).substr(authority_end));
    const std::string composed =
        compose(std::string_view(text).substr(0, authority_end), pieces.path, pieces.query, pieces.fragment);

    CurlUrl h(curl_url());
    if (!h) return std::unexpected("out of memory");
    // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl does not support through.
    if (auto rc = curl_url_set(h.get(), CURLUPART_URL, composed.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return std::unexpected(curl_url_strerror(rc));

    Url url;
    url.host_ = get_part(h.get(), CURLUPART_HOST).value_or("");
    if (url.host_.empty()) return std::unexpected("URL has an empty host");
    // The lowered host is written back into the handle, so href_ below carries the same host as
    // host_.
    bool lowered = false;
    for (char& c : url.host_)
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            lowered = true;
        }
    if (lowered && curl_url_set(h.get(), CURLUPART_HOST, url.host_.c_str(), 0) != CURLUE_OK)
        return std::unexpected("invalid host");

    url.scheme_ = get_part(h.get(), CURLUPART_SCHEME).value_or("");
    for (char& c : url.scheme_)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (auto port = get_part(h.get(), CURLUPART_PORT)) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec != std::errc{} || end != port->data() + port->size() || value > 65535)
            return std::unexpected("invalid port number");
        auto dflt = default_port(url.scheme_);
        if (!dflt || *dflt != value) url.port_ = static_cast<std::uint16_t>(value);
        else curl_url_set(h.get(), CURLUPART_PORT, nullptr, 0);
    }
    // An empty path is stored as "/".
    url.path_ = get_part(h.get(), CURLUPART_PATH).value_or("/");
    if (url.path_.empty()) url.path_.push_back('/');
    url.query_ = get_part(h.get(), CURLUPART_QUERY);
    url.fragment_ = get_part(h.get(), CURLUPART_FRAGMENT);
    url.username_ = get_part(h.get(), CURLUPART_USER).value_or("");
    url.password_ = get_part(h.get(), CURLUPART_PASSWORD).value_or("");
    // CURLU_NO_DEFAULT_PORT keeps a default port out of the written URL.
    auto href = get_part(h.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!href) return std::unexpected("URL cannot be written back");
    url.href_ = std::move(*href);
    return url;
}

// A reference with a scheme is parsed on its own. A reference starting with "//" takes only the
// base scheme. Any other reference is rebuilt on href_'s prefix with a path chosen by its first
// character.
std::expected<Url, std::string> Url::join(std::string_view input) const {
    const std::string ref = clean_input(input);
    if (scheme_length(ref) > 0) return parse(ref);
    if (ref.starts_with("//")) return parse(scheme_ + ":" + ref);

    // Everything before the path: "scheme://authority".
    const std::size_t path_start = href_.find('/', href_.find("://") + 3);
    const std::string_view prefix = std::string_view(href_).substr(0, path_start);

    auto r = split_pieces(ref);
    std::string path;
    std::optional<std::string_view> query = r.query, fragment = r.fragment;
    // An empty or fragment-only reference keeps the base path and query. A reference starting with
    // '?' keeps only the base path, and one starting with '/' replaces the whole path.
    if (ref.empty() || ref.starts_with('#')) {
        path = path_;
        query = query_;
    } else if (ref.starts_with('?')) {
        path = path_;
    } else if (ref.starts_with('/')) {
        path = std::string(r.path);
    } else {
        // The relative path replaces the last segment of the base: base "/a/b.html" with "c.html"
        // gives "/a/c.html".
        path = path_.substr(0, path_.rfind('/') + 1);
        path += r.path;
    }
    return parse(compose(prefix, path, query, fragment));
}

// port_ is set only for a non-default port, so this falls back to the scheme's default, or nullopt
// for an unknown scheme.
std::optional<std::uint16_t> Url::port_or_default() const {
    if (port_) return port_;
    return default_port(scheme_);
}

bool Url::same_origin(const Url& other) const {
    return scheme_ == other.scheme_ && host_ == other.host_ && port_or_default() == other.port_or_default();
}

// If the handle cannot be made or loaded, an unchanged copy is returned.
Url Url::without_credentials() const {
    CurlUrl h(curl_url());
    Url out = *this;
    if (!h || curl_url_set(h.get(), CURLUPART_URL, href_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return out;
    curl_url_set(h.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(h.get(), CURLUPART_PASSWORD, nullptr, 0);
    if (auto href = get_part(h.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT)) {
        out.href_ = std::move(*href);
        out.username_.clear();
        out.password_.clear();
    }
    return out;
}

// The query is replaced and the fragment kept. If the rebuilt text fails to parse, the URL is
// returned unchanged.
Url Url::with_query(std::optional<std::string_view> query) const {
    const std::size_t path_start = href_.find('/', href_.find("://") + 3);
    auto rebuilt = parse(compose(std::string_view(href_).substr(0, path_start), path_, query,
                                 fragment_ ? std::optional<std::string_view>(*fragment_) : std::nullopt));
    return rebuilt ? *rebuilt : *this;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Letters, digits and "*-._" stay, a space becomes '+', and every other byte is percent-encoded:
// "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
            out += ch;
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 15];
        }
    }
    return out;
}

// Only unreserved characters stay, so '/', '+' and spaces are all encoded: "a b/c" gives
// "a%20b%2Fc".
std::string encode_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alpha(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += ch;
        } else {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 15];
        }
    }
    return out;
}

// Writes pairs as name=value joined by '&', encoding each side separately.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_urlencode(name);
        out += '=';
        out += form_urlencode(value);
    }
    return out;
}

// Splits on '&' and skips empty pieces, and a piece without '=' gets an empty value: "a=1&&b"
// gives ("a","1") and ("b","").
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (true) {
        auto amp = text.find('&');
        auto piece = text.substr(0, amp);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            auto name = piece.substr(0, eq);
            auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            pairs.emplace_back(form_decode_one(name), form_decode_one(value));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return pairs;
}

}  // namespace corvantis
