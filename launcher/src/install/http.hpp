#pragma once
// The install road's requests to the content network: the client, GETs with an
// optional bearer token, the status rules (only 200 succeeds), and the URLs of
// slice manifests, slices, build signatures and chunks.
//
// The request functions block: call them on the blocking pool (`spawn_blocking`).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/install/install_error.hpp"
#include "support/http.hpp"
#include "support/url.hpp"

namespace corvantis {

// Bodies held whole in memory are capped, so a server that never stops sending
// cannot exhaust memory: manifests and slice manifests, and detached signatures.
inline constexpr std::uint64_t kManifestBodyCap = 64ull * 1024 * 1024;
// What is kept of an error answer's body: room for a refusing server's
// explanation without letting it fill memory.
inline constexpr std::size_t kErrorBodyCap = 64 * 1024;
inline constexpr std::uint64_t kSignatureBodyCap = 64ull * 1024;

// User agent, connect time-out 30 s, no data for 60 s ends a request, no limit on
// the whole request; `network` when the client cannot be built.
std::expected<http::Client, InstallError> install_http_client();

// The session token to send to `target`: only a URL of the content base URL's origin
// receives it, so a location that a backend answer names elsewhere never sees it.
std::optional<std::string> bearer_for(const Url& target, const Url& content_base, const std::optional<std::string>& token);

// A GET of `url`, with "Authorization: Bearer <token>" only when a token is given.
http::Request install_get(std::string url, const std::optional<std::string>& token);

// The error for a refused answer: 401 `unauthorized`; 403 as `classify_forbidden`
// decides; any other status `backend` with the status and the body as text (each
// invalid UTF-8 sequence replaced by U+FFFD).
InstallError check_http_status(std::uint16_t status, std::string_view body);

// A 403: `entitlement_required` when the body is exactly a JSON object whose
// `error` is "not_entitled" (white space around allowed), else `unauthorized`.
InstallError classify_forbidden(std::string_view body);

// The whole 200 body. A body longer than `cap` ends the transfer with `network`
// naming the URL.
std::expected<std::string, InstallError> fetch_bytes(const http::Client& client, const std::string& url,
                                                     const std::optional<std::string>& token, std::uint64_t cap);

// Streams a 200 body into `dest` (parents created, truncated, written through an
// 8192-byte buffer). Any other answer leaves the file system untouched; a failure
// midway leaves the partial file. Stream failures are `network`, file failures `io`.
std::expected<void, InstallError> download_to_file(const http::Client& client, const std::string& url,
                                                   const std::optional<std::string>& token,
                                                   const std::filesystem::path& dest);

// Content URLs. The values are inserted as they are; relative references resolve
// against the content base URL (replacing its last segment unless it ends in "/").

// "patches/{sku}/{from}_{to}.slices.json"; `network` "invalid slice-manifest URL (…)".
std::expected<Url, InstallError> slice_manifest_url(const Url& base, std::string_view sku, std::string_view from,
                                                    std::string_view to);
// "patches/{sku}/{from}_{to}/{index}.slice"; `network` "invalid slice URL (…)".
std::expected<Url, InstallError> slice_url(const Url& base, std::string_view sku, std::string_view from,
                                           std::string_view to, std::uint32_t index);
// "sigs/{sku}/{version}.pws"; `network` "invalid sig URL (…)".
std::expected<Url, InstallError> build_signature_url(const Url& base, std::string_view sku, std::string_view version);
// "/chunks/{first two}/{rest}.zst" at the root of the content host; `bad_plan` for a
// hash of two bytes or fewer or one that does not begin with two ASCII characters,
// `network` "invalid chunk URL: …".
std::expected<Url, InstallError> chunk_url(const Url& base, std::string_view hash);

}  // namespace corvantis
