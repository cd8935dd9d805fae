#pragma once
// The launcher's self-update facility: reads the signed update feed, downloads the
// installer it names, checks the installer's minisign signature against the
// built-in public key, and starts it.
//
// Feed: a JSON object with `version` (strict SemVer), optional `notes` and
// `pub_date` (RFC 3339), and the download entry of this platform, either under
// `platforms["linux-x86_64"]` or as `url` and `signature` at the top level. The
// signature is the detached minisign signature file, base64-encoded.
//
// Installing on Linux: the verified installer (an ELF program or a "#!" script) is
// written into a private folder of the user's cache and started detached with one
// argument, this launcher's executable. Once the start is confirmed the launcher
// flushes its log and leaves through the exit hook with status 0; the installer
// replaces it after that.
//
// Every call blocks: run them on the blocking pool.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http.hpp"
#include "support/semver.hpp"
#include "support/time.hpp"

namespace corvantis::platform {

// What the feed's placeholders "{{target}}" and "{{arch}}" are filled with, and the
// key of this platform's entry ("linux-x86_64").
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";

// Bodies larger than these are refused rather than held in memory.
inline constexpr std::size_t kFeedByteLimit = std::size_t{1} << 20;
inline constexpr std::size_t kInstallerByteLimit = std::size_t{1} << 30;

// How the process ends once the installer runs. The shell lends its own exit;
// tests lend a recording one (which returns). Empty: std::_Exit, since other
// threads still run and the log has been flushed already.
using ExitHook = std::function<void(int status)>;

struct UpdaterSettings {
    // The minisign public key: the two-line key file, base64-encoded once more.
    std::string public_key;
    // The running launcher's version, which an offered one must exceed.
    std::string current_version;
    // Release builds fetch the feed and the installer over https only.
    bool https_only = false;
    // Where the installer is written: a fresh private folder below this one. Empty:
    // $XDG_CACHE_HOME when it is absolute, else ~/.cache.
    std::filesystem::path cache_dir;

    // The build's key, version and https rule.
    static UpdaterSettings builtin();
};

// One update the feed offers.
struct UpdateOffer {
    semver::Version version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<time::OffsetTime> pub_date;
    std::string download_url;
    std::string signature;  // the signature file, base64-encoded as the feed carries it
};

// "{{target}}" and "{{arch}}" filled in, plain or percent-encoded ("%7B%7Btarget%7D%7D",
// hex digits of either case).
std::string fill_feed_placeholders(std::string_view url);

// The cache folder the installer's private folder goes into (`settings.cache_dir`
// when set); none when there is no usable home.
std::optional<std::filesystem::path> update_cache_dir(const UpdaterSettings& settings);

class Updater {
public:
    // Refuses an unreadable public key, an empty endpoint list, an endpoint that is not
    // an absolute URL, and (https only) one that is not https.
    static std::expected<Updater, std::string> build(UpdaterSettings settings, std::vector<std::string> endpoints);

    // Asks the endpoints in order; the first that answers a readable feed decides.
    // None unless the offered version orders after the running one.
    std::expected<std::optional<UpdateOffer>, std::string> check() const;

    // The whole installer, verified against the public key.
    std::expected<std::string, std::string> download(const UpdateOffer& offer) const;

    // Writes and starts the installer, then calls `exit` with 0. Returns only when
    // `exit` returns (tests), or with the reason when the installer could not be
    // written or started; nothing is left on disk then.
    std::expected<void, std::string> install(std::string_view installer, const ExitHook& exit) const;

    const UpdaterSettings& settings() const { return settings_; }

private:
    Updater(UpdaterSettings settings, std::vector<std::string> endpoints, http::Client client)
        : settings_(std::move(settings)), endpoints_(std::move(endpoints)), client_(std::move(client)) {}

    std::expected<std::optional<UpdateOffer>, std::string> check_one(const std::string& endpoint) const;

    UpdaterSettings settings_;
    std::vector<std::string> endpoints_;
    http::Client client_;
};

}  // namespace corvantis::platform
