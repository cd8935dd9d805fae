#pragma once
// The argument lists of the two runs of corvantis-patcher. Paths become text with
// each invalid UTF-8 sequence replaced by U+FFFD.
#include <filesystem>
#include <string>
#include <vector>

namespace corvantis {

// "apply", target, patch, output.
std::vector<std::string> sidecar_apply_args(const std::filesystem::path& target, const std::filesystem::path& patch,
                                            const std::filesystem::path& output);
// "verify", directory, signature.
std::vector<std::string> sidecar_verify_args(const std::filesystem::path& dir, const std::filesystem::path& signature);

}  // namespace corvantis
