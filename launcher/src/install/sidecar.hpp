#pragma once
// The one way the launcher runs corvantis-patcher: the argument lists of its two
// runs, and the runner that turns the patcher's end into success or an
// `InstallError`. Paths become text with each invalid UTF-8 sequence replaced by
// U+FFFD, and absolute, so that none can read as an option ("-...") or as a
// remote file ("https://...").
#include <asio.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/install/install_error.hpp"

namespace corvantis {

struct AppHandle;

// "apply", target, patch, output.
std::vector<std::string> sidecar_apply_args(const std::filesystem::path& target, const std::filesystem::path& patch,
                                            const std::filesystem::path& output);
// "verify", directory, signature.
std::vector<std::string> sidecar_verify_args(const std::filesystem::path& dir, const std::filesystem::path& signature);

// Runs corvantis-patcher (beside the launcher, or in `app.sidecar_dir`) with `args`
// and waits for it without a time limit; the cancel flag is not read meanwhile.
// Exit 0 is success. Not found or not started: `sidecar_missing` ("resolve sidecar
// corvantis-patcher: ..." or "spawn sidecar: ..."). Another status: `sidecar_failed`
// with it and the standard-error pieces joined with "\n" (the last 64 KiB); ended
// by a signal: `sidecar_failed` -1, "sidecar exited without status; stderr: " and
// those pieces. `app` is read before the first suspension only.
asio::awaitable<std::expected<void, InstallError>> run_patcher_sidecar(const AppHandle& app,
                                                                       std::vector<std::string> args);

// `run_patcher_sidecar` with `sidecar_verify_args(dir, signature)`.
asio::awaitable<std::expected<void, InstallError>> run_sidecar_verify(const AppHandle& app,
                                                                      const std::filesystem::path& dir,
                                                                      const std::filesystem::path& signature);

}  // namespace corvantis
