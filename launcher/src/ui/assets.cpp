/*
 * Serves the embedded web interface: lookup_asset turns a request path into a table key and finds
 * it by binary search with three fallbacks. It then decompresses the stored Brotli stream, picks a
 * media type from the extension and, for HTML pages only, attaches the policy with the table's
 * script hashes spliced into script-src. Nothing is cached; each lookup decodes its entry again.
 */
#include "ui/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "log/log.hpp"

namespace corvantis::ui {
namespace {

constexpr std::string_view kTarget = "corvantis_launcher_lib::ui::assets";

// Binary search over entries, which holds only while the table stays sorted by key in plain byte
// order; answers null when the closest key is not an exact match.
const AssetEntry* find_entry(const AssetTable& table, std::string_view key) {
    const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                                     [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return it != table.entries.end() && it->key == key ? &*it : nullptr;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" followed by two hex digits is the byte; anything else stays as written.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound requires both digits to exist: in "a%4" the '%' is copied as written, while
        // "%41" becomes "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Decodes in 64 KiB chunks through one stack buffer. The loop runs only while the decoder asks for
// more output, so success, a corrupt stream and a truncated one all end it, and only full success
// is accepted.
std::expected<std::string, std::string> brotli_decode(std::string_view stored) {
    std::string out;
    out.reserve(stored.size());
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected("out of memory");
    std::size_t in_left = stored.size();
    const auto* in = reinterpret_cast<const std::uint8_t*>(stored.data());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buffer[65536];
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t out_left = sizeof buffer;
        std::uint8_t* next = buffer;
        result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected("corrupt Brotli stream");
    return out;
}

// Chooses by the text after the last '.', matched case-sensitively, so "/logo.PNG" and keys
// without a dot fall to application/octet-stream.
std::string media_type(std::string_view key) {
    const auto dot = key.rfind('.');
    const auto ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "png") return "image/png";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "json") return "application/json";
    return "application/octet-stream";
}

}  // namespace

std::span<const std::string_view> page_script_hashes(const AssetTable& table, std::string_view) {
    // No page carries hashes of its own; every page gets the table's.
    return table.script_hashes;
}

// Rebuilds the policy directive by directive at each ';', keeping each one's spacing, and matches
// "script-src" only as a whole word, so "script-src-elem" is left alone. Example: with hash h1, "
// script-src 'self'" becomes " script-src 'self' h1".
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
    std::string extra;
    for (const auto h : hashes) {
        if (!h.empty()) extra += " " + std::string(h);
    }
    std::string out;
    bool found = false;
    std::size_t start = 0;
    // Using <= visits the empty text after a trailing ';' once.
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string directive(policy.substr(start, end - start));
        const auto first = directive.find_first_not_of(' ');
        if (first != std::string::npos && directive.compare(first, 10, "script-src") == 0 &&
            (directive.size() == first + 10 || directive[first + 10] == ' ')) {
            found = true;
            std::string sources = directive.substr(first + 10);
            const bool has_self = (" " + sources + " ").find(" 'self' ") != std::string::npos;
            directive = directive.substr(0, first) + "script-src" + (has_self ? "" : " 'self'");
            // Hashes go right after 'self'.
            if (has_self) {
                const auto at = sources.find("'self'") + 6;
                directive += sources.substr(0, at) + extra + sources.substr(at);
            } else {
                // Without 'self', 'self' is put first, then the hashes, then the original sources,
                // which keep their leading space.
                directive += extra + sources;
            }
        }
        out += directive;
        if (end < policy.size()) out += ";";
        start = end + 1;
    }
    if (!found) out += std::string(out.empty() ? "" : "; ") + "script-src 'self'" + extra;
    return out;
}

std::expected<AssetAnswer, std::string> lookup_asset(const AssetTable& table, std::string_view request_path,
                                                     std::string_view policy) {
    // Example: "/docs/" trims to "/docs", giving key "/docs", then "/docs.html",
    // "/docs/index.html" and "/index.html" are tried; "" and "/" both become "/index.html". The
    // slash is trimmed before decoding, so an encoded trailing "%2F" survives.
    std::string_view trimmed = request_path;
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string path = percent_decode(trimmed);
    path = path.empty() ? "index.html" : path.substr(1);
    const std::string key = "/" + path;

    const AssetEntry* entry = find_entry(table, key);
    if (!entry) {
        log::debug(kTarget, "Asset `" + key + "` not found; fallback to " + path + ".html");
        entry = find_entry(table, key + ".html");
    }
    if (!entry) {
        log::debug(kTarget, "Asset `" + key + "` not found; fallback to " + path + "/index.html");
        entry = find_entry(table, key + "/index.html");
    }
    if (!entry) {
        log::debug(kTarget, "Asset `" + key + "` not found; fallback to index.html");
        entry = find_entry(table, "/index.html");
    }
    if (!entry) {
        log::error(kTarget, "asset not found: " + key);
        return std::unexpected("asset not found: " + key);
    }

    auto body = brotli_decode(entry->stored);
    if (!body) {
        const auto reason = "asset " + std::string(entry->key) + " unreadable: " + body.error();
        log::error(kTarget, reason);
        return std::unexpected(reason);
    }
    AssetAnswer answer{std::string(entry->key), std::move(*body), media_type(entry->key), std::nullopt};
    // Type and policy follow the entry that answered, not the request, so a fallback to
    // "/index.html" is served as an HTML page with its policy.
    if (entry->key.ends_with(".html")) {
        answer.content_security_policy = policy_with_hashes(policy, page_script_hashes(table, entry->key));
    }
    return answer;
}

}  // namespace corvantis::ui
