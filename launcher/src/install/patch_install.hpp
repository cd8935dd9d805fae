#pragma once
// The update pipeline: a sliced patch from the installed version to the release,
// reassembled in the install directory's `.patch` sibling and checked against
// hashes that chain back to the signed manifest, applied by corvantis-patcher
// into `.staging`, verified against the release's pinned signature, then swapped
// into place. An interrupted run for the same manifest bytes resumes, fetching
// only the slices that do not verify on disk.
#include <asio.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/install/install_error.hpp"
#include "install/full_download.hpp"

namespace corvantis {

// A version that becomes part of a file name must be one plain name: not empty of
// meaning ("." or ".."), without "/", "\" or NUL; else `bad_plan`.
std::expected<void, InstallError> check_version_file_name(std::string_view version);

// Updates the install from `from_version` to `to_version` and answers `to_version`.
// The install directory is checked first, as on the full road. Failures after the
// pending record is written keep the `.patch` directory for a resume, except
// `manifest_verify_failed`, `sig_hash_mismatch`, `manifest_coordinate_mismatch`,
// `cancelled` and `bad_plan`, which remove it; a failed apply or verify removes
// the staged tree.
asio::awaitable<std::expected<std::string, InstallError>> run_patch_install(std::string manifest_bytes,
                                                                           std::string from_version,
                                                                           std::string to_version,
                                                                           std::optional<std::string> token,
                                                                           InstallJob job);

}  // namespace corvantis
