#pragma once
// The records of a release: the signed release manifest (`Manifest`) with its files
// and chunks, the unsigned slice list of a patch (`SliceManifest`), and the content
// network's 403 body. They are only read, never written. Reading follows one rule
// set: exact key names, unknown keys skipped, a repeated key or a missing required
// key fails, integers must be whole and in range.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/install/install_error.hpp"
#include "support/json.hpp"

namespace corvantis {

struct ChunkEntry {
    std::string hash;  // lowercase hex SHA-256 of the decompressed bytes; also its address
    std::uint64_t size = 0;

    static auto json_schema() {
        return json::record<ChunkEntry>("ChunkEntry", json::required("hash", &ChunkEntry::hash),
                                        json::required("size", &ChunkEntry::size));
    }
};

struct FileEntry {
    std::string path;  // relative to the install directory; "/" and "\" separate
    std::uint64_t size = 0;
    std::vector<ChunkEntry> chunks;  // in file order

    static auto json_schema() {
        return json::record<FileEntry>("FileEntry", json::required("path", &FileEntry::path),
                                       json::required("size", &FileEntry::size),
                                       json::required("chunks", &FileEntry::chunks));
    }
};

struct Manifest {
    std::string sku;  // empty: the manifest names no product
    std::string version;
    std::string min_launcher_version;  // empty: no minimum
    std::string build_id;
    std::optional<std::string> prev_version;  // the version this build's patch starts from
    std::string created_at;
    std::uint64_t total_size = 0;  // for size reports and disk checks only
    std::string chunk_hash_algo;   // informational; chunks are always SHA-256
    std::optional<std::string> entrypoint;
    std::optional<std::string> pelto_sig_sha256;  // bare lowercase hex
    std::optional<std::string> patch_pwr_sha256;  // bare lowercase hex; present: installable as an update
    std::vector<FileEntry> files;

    static auto json_schema() {
        return json::record<Manifest>(
            "Manifest", json::defaulted("sku", &Manifest::sku), json::required("version", &Manifest::version),
            json::required("min_launcher_version", &Manifest::min_launcher_version),
            json::defaulted("build_id", &Manifest::build_id), json::optional("prev_version", &Manifest::prev_version),
            json::defaulted("created_at", &Manifest::created_at),
            json::defaulted("total_size", &Manifest::total_size),
            json::defaulted("chunk_hash_algo", &Manifest::chunk_hash_algo),
            json::optional("entrypoint", &Manifest::entrypoint),
            json::optional("pelto_sig_sha256", &Manifest::pelto_sig_sha256),
            json::optional("patch_pwr_sha256", &Manifest::patch_pwr_sha256),
            json::required("files", &Manifest::files));
    }
};

struct Slice {
    std::uint32_t index = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string hash;  // "sha256:" + lowercase hex

    static auto json_schema() {
        return json::record<Slice>("Slice", json::required("index", &Slice::index),
                                   json::required("offset", &Slice::offset), json::required("size", &Slice::size),
                                   json::required("hash", &Slice::hash));
    }
};

struct SliceManifest {
    std::string from_version;
    std::string to_version;
    std::uint64_t pwr_total_size = 0;
    std::string pwr_hash;         // "sha256:" + lowercase hex of the whole .pwr
    std::uint64_t slice_size = 0;  // 0: slice sizes are not fixed
    std::string hash_algo;        // must be "sha256"
    std::vector<Slice> slices;

    static auto json_schema() {
        return json::record<SliceManifest>(
            "SliceManifest", json::required("from_version", &SliceManifest::from_version),
            json::required("to_version", &SliceManifest::to_version),
            json::required("pwr_total_size", &SliceManifest::pwr_total_size),
            json::required("pwr_hash", &SliceManifest::pwr_hash),
            json::defaulted("slice_size", &SliceManifest::slice_size),
            json::defaulted("hash_algo", &SliceManifest::hash_algo),
            json::required("slices", &SliceManifest::slices));
    }
};

// The body of a 403 from the content network.
struct ErrBody {
    std::string error;  // "not_entitled": the account does not own the product

    static auto json_schema() { return json::record<ErrBody>("ErrBody", json::required("error", &ErrBody::error)); }
};

// `bad_plan` "manifest parse: {reader's text}".
std::expected<Manifest, InstallError> parse_manifest(std::string_view bytes);

// `bad_plan` "slice manifest parse: {reader's text}".
std::expected<SliceManifest, InstallError> parse_slice_manifest(std::string_view bytes);

// `pwr_hash` must be "sha256:" + the signed manifest's `patch_pwr_sha256` pin;
// else `manifest_verify_failed`.
std::expected<void, InstallError> check_slice_pin(const SliceManifest& slices, std::string_view pin);

// The structural rules (algorithm, non-empty, order, contiguity, sizes, hash
// prefixes, total), first failure only; `manifest_verify_failed`.
std::expected<void, InstallError> validate_slice_manifest(const SliceManifest& slices);

// The slice list must be for the planned update `from`→`to`; else
// `manifest_verify_failed` "slice manifest is for A→B, but this update is F→T".
std::expected<void, InstallError> check_slice_versions(const SliceManifest& slices, std::string_view from,
                                                       std::string_view to);

}  // namespace corvantis
