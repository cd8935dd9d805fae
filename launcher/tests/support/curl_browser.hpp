#pragma once
// A desktop whose default web browser is a script: it records every URL it is given
// and follows a sign-in page's redirects with curl, so the browser round trip of a
// sign-in completes with no window and no real browser.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace corvantis::testing {

class CurlBrowser {
public:
    // Writes the script, its desktop entry and the default-application list below
    // `root`; `ca_cert` is the authority curl trusts for https.
    explicit CurlBrowser(const TempDir& root, const std::optional<std::filesystem::path>& ca_cert = std::nullopt);

    // The XDG variables that make the script the default browser (set them in the
    // launcher's environment).
    const std::map<std::string, std::string>& env() const { return env_; }

    // The URLs opened so far, waiting up to ten seconds until there are `count`.
    std::vector<std::string> opened(std::size_t count) const;

private:
    std::filesystem::path log_;
    std::map<std::string, std::string> env_;
};

}  // namespace corvantis::testing
