/*
 * Builds the install road's requests to the content network and turns their answers into
 * InstallError values. Both transfer functions drive `http::Client::stream` with two callbacks.
 * The head callback records the status and may stop the transfer; the body callback accepts or
 * rejects each piece. When the stream has ended, each function picks one error in a fixed order:
 * its own (oversize or file), then a non-200 status, then the stream's failure. The URL builders
 * join a relative path onto the content base and turn a join failure into `network`.
 */
#include "install/http.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "commands/install/manifest.hpp"
#include "support/error_text.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace corvantis {
namespace {

// Size of download_to_file's buffer. Pieces collect here and reach the file in whole 8192-byte
// writes, plus one final partial flush.
constexpr std::size_t kWriteBuffer = 8192;

// Joins two versions as "from → to" for error messages, for example "1.0 → 1.1".
std::string arrow(std::string_view from, std::string_view to) {
    return std::string(from) + " \u2192 " + std::string(to);
}

}  // namespace

std::expected<http::Client, InstallError> install_http_client() {
    auto client = http::Client::build(http::ClientOptions::install());
    if (!client) return std::unexpected(install_error_from_http(client.error()));
    return std::move(*client);
}

std::optional<std::string> bearer_for(const Url& target, const Url& content_base,
                                      const std::optional<std::string>& token) {
    // A missing token and a target on another origin both answer nullopt. The origin is compared
    // between the target and the content base.
    if (!token || !target.same_origin(content_base)) return std::nullopt;
    return token;
}

http::Request install_get(std::string url, const std::optional<std::string>& token) {
    auto request = http::Request::get(std::move(url));
    if (token) request.bearer(*token);
    return request;
}

InstallError classify_forbidden(std::string_view body) {
    auto parsed = json::read<ErrBody>(body);
    // A body that does not parse as ErrBody, or that names another error, falls back to
    // unauthorized.
    if (parsed && parsed->error == "not_entitled") return InstallError::EntitlementRequired{};
    return InstallError::Unauthorized{};
}

InstallError check_http_status(std::uint16_t status, std::string_view body) {
    if (status == 401) return InstallError::Unauthorized{};
    if (status == 403) return classify_forbidden(body);
    // The body is sanitised before it becomes error text, so invalid UTF-8 never reaches messages.
    return InstallError::Backend{status, utf8::sanitize(body)};
}

std::expected<std::string, InstallError> fetch_bytes(const http::Client& client, const std::string& url,
                                                     const std::optional<std::string>& token, std::uint64_t cap) {
    std::uint16_t status = 0;
    std::string body;
    bool too_big = false;
    auto head = client.stream(
        install_get(url, token),
        [&](const http::ResponseHead& h) {
            status = h.status;
            // Returning false on 401 stops the transfer at the head. Every other status, errors
            // included, keeps reading so the body can explain a refusal.
            return status != 401;  // its body is never looked at
        },
        [&](std::string_view piece) {
            // Written as a subtraction rather than a sum; body never exceeds cap, so `cap -
            // body.size()` cannot wrap. With cap 10, a body of 8 and a piece of 3, 3 > 2 rejects
            // the piece and stops the transfer.
            if (piece.size() > cap - body.size()) {
                too_big = true;
                return false;
            }
            body.append(piece);
            return true;
        });
    if (too_big) {
        return std::unexpected(InstallError::Network{"response body exceeds " + std::to_string(cap) +
                                                     " bytes for url (" + url + ")"});
    }
    // A status of 0 means no head arrived, so the stream's own error is the answer below.
    if (status != 0 && status != 200) {
        // An error answer whose body broke off still reports its status.
        return std::unexpected(check_http_status(status, head ? std::string_view(body) : std::string_view()));
    }
    if (!head) return std::unexpected(install_error_from_http(head.error()));
    return body;
}

std::expected<void, InstallError> download_to_file(const http::Client& client, const std::string& url,
                                                   const std::optional<std::string>& token,
                                                   const std::filesystem::path& dest) {
    std::uint16_t status = 0;
    std::string error_body;
    std::optional<InstallError> file_error;
    std::FILE* out = nullptr;
    std::string buffer;
    buffer.reserve(kWriteBuffer);

    const auto flush = [&]() -> bool {
        if (buffer.empty()) return true;
        if (std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) {
            file_error = InstallError::Io{os_error_text(errno)};
            return false;
        }
        buffer.clear();
        return true;
    };

    auto head = client.stream(
        install_get(url, token),
        [&](const http::ResponseHead& h) {
            status = h.status;
            // A non-200 answer creates no directory or file, and its body is kept only as error
            // text. A 401 stops the transfer here, as in fetch_bytes.
            if (status != 200) return status != 401;
            std::error_code ec;
            if (dest.has_parent_path()) std::filesystem::create_directories(dest.parent_path(), ec);
            if (ec) {
                file_error = install_error_from_io(ec);
                return false;
            }
            out = std::fopen(dest.c_str(), "wb");
            if (out == nullptr) {
                file_error = InstallError::Io{os_error_text(errno)};
                return false;
            }
            // Unbuffered stdio makes each flush one fwrite with no second copy in a stdio buffer.
            std::setvbuf(out, nullptr, _IONBF, 0);  // our own buffer is the only one
            return true;
        },
        [&](std::string_view piece) {
            if (status != 200) {
                // An error body is appended a bounded prefix at a time, and only while the kept
                // text is still below the cap.
                if (error_body.size() < kManifestBodyCap) error_body.append(piece.substr(0, kManifestBodyCap));
                return true;
            }
            // Fills the buffer to 8192 bytes, flushes, and repeats. A piece of 10000 bytes into an
            // empty buffer writes one 8192-byte block and leaves 1808 bytes buffered.
            while (!piece.empty()) {
                const std::size_t room = kWriteBuffer - buffer.size();
                buffer.append(piece.substr(0, room));
                piece.remove_prefix(std::min(room, piece.size()));
                if (buffer.size() == kWriteBuffer && !flush()) return false;
            }
            return true;
        });
    if (out != nullptr) {
        // The tail is flushed only after a complete stream with no file error. fclose runs
        // whenever the file was opened, and its failure is reported only when nothing failed
        // earlier.
        if (head && !file_error) flush();
        if (std::fclose(out) != 0 && head && !file_error) file_error = InstallError::Io{os_error_text(errno)};
    }
    // A file error outranks the HTTP status, and the status outranks a stream error.
    if (file_error) return std::unexpected(std::move(*file_error));
    if (status != 0 && status != 200) return std::unexpected(check_http_status(status, head ? error_body : ""));
    if (!head) return std::unexpected(install_error_from_http(head.error()));
    return {};
}

std::expected<Url, InstallError> slice_manifest_url(const Url& base, std::string_view sku, std::string_view from,
                                                    std::string_view to) {
    auto url = base.join("patches/" + std::string(sku) + "/" + std::string(from) + "_" + std::string(to) +
                         ".slices.json");
    if (!url) {
        return std::unexpected(InstallError::Network{"invalid slice-manifest URL (" + std::string(sku) + " " +
                                                     arrow(from, to) + "): " + url.error()});
    }
    return std::move(*url);
}

std::expected<Url, InstallError> slice_url(const Url& base, std::string_view sku, std::string_view from,
                                           std::string_view to, std::uint32_t index) {
    auto url = base.join("patches/" + std::string(sku) + "/" + std::string(from) + "_" + std::string(to) + "/" +
                         std::to_string(index) + ".slice");
    if (!url) {
        return std::unexpected(InstallError::Network{"invalid slice URL (" + std::string(sku) + " " + arrow(from, to) +
                                                     " #" + std::to_string(index) + "): " + url.error()});
    }
    return std::move(*url);
}

std::expected<Url, InstallError> build_signature_url(const Url& base, std::string_view sku,
                                                     std::string_view version) {
    auto url = base.join("sigs/" + std::string(sku) + "/" + std::string(version) + ".pws");
    if (!url) {
        return std::unexpected(InstallError::Network{"invalid sig URL (" + std::string(sku) + " " +
                                                     std::string(version) + "): " + url.error()});
    }
    return std::move(*url);
}

std::expected<Url, InstallError> chunk_url(const Url& base, std::string_view hash) {
    // Chunk addresses are ASCII hex; a split inside a multi-byte character would
    // name a directory no publisher made.
    if (hash.size() <= 2) return std::unexpected(InstallError::BadPlan{"chunk hash too short: " + std::string(hash)});
    // Only the first two bytes are checked, because only they are split off as the directory name.
    if (static_cast<unsigned char>(hash[0]) >= 0x80 || static_cast<unsigned char>(hash[1]) >= 0x80) {
        return std::unexpected(InstallError::BadPlan{"chunk hash is not hex text: " + debug_quote(hash)});
    }
    // The leading slash resolves against the host root rather than the base path: the hash
    // "ab12cd" becomes "/chunks/ab/12cd.zst".
    auto url = base.join("/chunks/" + std::string(hash.substr(0, 2)) + "/" + std::string(hash.substr(2)) + ".zst");
    if (!url) return std::unexpected(InstallError::Network{"invalid chunk URL: " + url.error()});
    return std::move(*url);
}

}  // namespace corvantis
