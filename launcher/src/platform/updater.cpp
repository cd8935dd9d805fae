/*
 * Implements the self-updater. `build` validates the key and every endpoint, `check` asks each
 * endpoint for the feed in turn, `download` fetches the offered installer and verifies its
 * minisign signature, and `install` writes it to a private file, spawns it detached and ends the
 * process. All network reads go through `fetch`, which caps the body size and words a non-2xx
 * status. Endpoints are stored unfilled and get their placeholders replaced on each use. `install`
 * checks only the leading magic bytes, so the signature check happens in `download`, which the
 * caller runs first.
 */
#include "platform/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <cstdint>
#include <thread>
#include <utility>

#include "config/env_settings.hpp"
#include "log/init.hpp"
#include "log/log.hpp"
#include "support/crypto.hpp"
#include "support/env.hpp"
#include "support/error_text.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

extern char** environ;

namespace corvantis::platform {
namespace {

constexpr std::string_view kTarget = "corvantis_launcher_lib::platform::updater";

#ifndef CORVANTIS_UPDATE_PUBKEY
#error "CORVANTIS_UPDATE_PUBKEY is set by the build"
#endif

// One platform's download, with both fields required when the entry is read.
struct FeedEntry {
    std::string url;
    std::string signature;
    static auto json_schema() {
        return json::record<FeedEntry>("FeedEntry", json::required("url", &FeedEntry::url),
                                       json::required("signature", &FeedEntry::signature));
    }
};

// `platforms` stays a raw JSON value, so entries for other platforms never make the feed
// unreadable; only this platform's key is read out of it later.
struct FeedDoc {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<json::Value> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
    static auto json_schema() {
        return json::record<FeedDoc>(
            "FeedDoc", json::required("version", &FeedDoc::version), json::optional("notes", &FeedDoc::notes),
            json::optional("pub_date", &FeedDoc::pub_date), json::optional("platforms", &FeedDoc::platforms),
            json::optional("url", &FeedDoc::url), json::optional("signature", &FeedDoc::signature));
    }
};

std::string platform_key() { return std::string(kUpdateTarget) + "-" + std::string(kUpdateArch); }

// Length of the brace at `i` ("{" or "%7B" for an opening one), or 0.
std::size_t brace_at(std::string_view s, std::size_t i, bool open) {
    // A plain brace is one byte and the percent form three, so "%7b" at i needs i+2 inside the
    // string.
    if (i < s.size() && s[i] == (open ? '{' : '}')) return 1;
    if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '7' &&
        (s[i + 2] == (open ? 'B' : 'D') || s[i + 2] == (open ? 'b' : 'd')))
        return 3;
    return 0;
}

// Length of "{{name}}" (each brace plain or encoded) at `i`, or 0.
std::size_t placeholder_at(std::string_view s, std::size_t i, std::string_view name) {
    // Tracing "%7B{target}}" at 0: the opening braces take 3 and 1 bytes, the name 6, and the
    // closing braces 1 and 1, giving 12; a lone opening brace gives 0.
    std::size_t at = i;
    for (int k = 0; k < 2; ++k) {
        const std::size_t n = brace_at(s, at, true);
        if (n == 0) return 0;
        at += n;
    }
    if (s.substr(at, name.size()) != name) return 0;
    at += name.size();
    for (int k = 0; k < 2; ++k) {
        const std::size_t n = brace_at(s, at, false);
        if (n == 0) return 0;
        at += n;
    }
    return at - i;
}

// The body of a GET of at most `limit` bytes; `status_text` words a failure status.
std::expected<std::string, std::string> fetch(const http::Client& client, const std::string& url, std::size_t limit,
                                              std::string_view what,
                                              std::string (*status_text)(std::uint16_t)) {
    // status stays 0 when no response head arrived, which is how the branches below tell a bad
    // status from a transport failure.
    std::uint16_t status = 0;
    http::BodyLimit body{limit};
    auto head = client.stream(
        http::Request::get(url),
        [&](const http::ResponseHead& h) {
            status = h.status;
            return h.success();
        },
        std::ref(body));
    if (head) return std::move(body.body);
    // The size overflow is tested before the status, so an oversized feed reports "the update feed
    // is larger than 1048576 bytes".
    if (body.exceeded)
        return std::unexpected(std::string(what) + " is larger than " + std::to_string(limit) + " bytes");
    if (status != 0 && !(status >= 200 && status <= 299)) return std::unexpected(status_text(status));
    return std::unexpected(head.error().message());
}

std::string feed_status_text(std::uint16_t status) {
    return "update feed request failed with status: " + std::to_string(status);
}

std::string download_status_text(std::uint16_t status) {
    return "Download request failed with status: " + std::to_string(status);
}

std::expected<void, std::string> require_scheme(const UpdaterSettings& settings, std::string_view url,
                                                std::string_view what) {
    auto parsed = Url::parse(url);
    if (!parsed) return std::unexpected("invalid " + std::string(what) + " URL " + std::string(url) + ": " +
                                        parsed.error());
    // With https_only off, any scheme that Url::parse accepts passes.
    if (settings.https_only && parsed->scheme() != "https")
        return std::unexpected("release builds fetch the " + std::string(what) + " over https only; got " +
                               std::string(url));
    return {};
}

bool looks_like_program(std::string_view bytes) {
    // Only the first bytes are examined: the ELF magic or a script's "#!".
    return bytes.starts_with("\x7f" "ELF") || bytes.starts_with("#!");
}

// The installer's private copy: a fresh 0700 folder holding one 0700 file that no
// one else could have created or replaced.
class InstallerFile {
public:
    // Unless keep() was called, removes the file and then the folder; an empty path means that
    // step was never reached.
    ~InstallerFile() {
        if (keep_) return;
        if (!file_.empty()) ::unlink(file_.c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }

    std::expected<void, std::string> write(const std::filesystem::path& cache, std::string_view bytes) {
        std::error_code ec;
        // The error is not reported here; mkdtemp below then fails, and its errno explains why.
        std::filesystem::create_directories(cache, ec);
        std::string templ = (cache / "corvantis-update-XXXXXX").native();
        // mkdtemp fills in the six Xs and creates the folder with mode 0700, so no other user can
        // place anything inside it.
        if (::mkdtemp(templ.data()) == nullptr)
            return std::unexpected("cannot create a folder for the installer in " + cache.native() + ": " +
                                   os_error_text(errno));
        dir_ = templ;
        const std::filesystem::path path = dir_ / "corvantis-launcher-installer";
        // O_EXCL and O_NOFOLLOW make the open fail rather than reuse whatever is already at the
        // path, a symlink included.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0) return std::unexpected("cannot write the installer " + path.native() + ": " + os_error_text(errno));
        // Set as soon as the file exists, so a failed chmod, write or fsync below still gets the
        // file removed by the destructor.
        file_ = path;
        int err = ::fchmod(fd, 0700) != 0 ? errno : 0;  // the umask may have taken bits away
        if (err == 0) err = fs::write_all(fd, bytes);
        if (err == 0 && ::fsync(fd) != 0) err = errno;
        // close is always attempted, but its error counts only if nothing failed earlier, so the
        // first failure is the one reported.
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) return std::unexpected("cannot write the installer " + path.native() + ": " + os_error_text(err));
        return {};
    }

    const std::filesystem::path& path() const { return file_; }
    void keep() { keep_ = true; }

private:
    std::filesystem::path dir_;
    std::filesystem::path file_;
    bool keep_ = false;
};

// Starts the installer detached: its own session, standard streams on /dev/null,
// no other descriptors, default signal handling. glibc's posix_spawn answers only
// once the new program runs, so success means the installer started.
std::expected<pid_t, std::string> spawn_installer(const std::filesystem::path& installer,
                                                  const std::string& launcher_exe) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Descriptors 0 to 2 are reopened on /dev/null and every descriptor from 3 up is closed, so
    // the installer inherits none of the launcher's files or sockets.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // An empty mask and default dispositions for all signals clear what the launcher blocked or
    // ignored, both of which exec would otherwise pass on.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = installer.native();
    std::string argument = launcher_exe;
    // argv[0] is the installer path and argv[1] the launcher's path; local copies are needed
    // because argv takes non-const char*.
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    int err = 0;
    // A thread that forks elsewhere may hold the just-closed write descriptor for an
    // instant, which the kernel answers with ETXTBSY.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Up to five attempts, sleeping 50 ms after each ETXTBSY (250 ms at most); success or any
        // other error ends the loop at once.
        err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
        if (err != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself rather than setting errno.
    if (err != 0) return std::unexpected("cannot start the installer " + program + ": " + os_error_text(err));
    return pid;
}

std::expected<std::string, std::string> own_executable() {
    std::error_code ec;
    // /proc/self/exe links to the running binary; its target becomes the installer's one argument.
    auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the launcher's executable: " + os_error_text(ec));
    return target.native();
}

}  // namespace

UpdaterSettings UpdaterSettings::builtin() {
    UpdaterSettings s;
    // The #error above makes the key macro mandatory at compile time.
    s.public_key = CORVANTIS_UPDATE_PUBKEY;
    s.current_version = CORVANTIS_VERSION;
    s.https_only = kReleaseBuild;
    return s;
}

std::string fill_feed_placeholders(std::string_view url) {
    const std::pair<std::string_view, std::string_view> fills[] = {{"target", kUpdateTarget}, {"arch", kUpdateArch}};
    std::string out;
    for (std::size_t i = 0; i < url.size();) {
        bool replaced = false;
        for (const auto& [name, value] : fills) {
            if (const std::size_t n = placeholder_at(url, i, name)) {
                out += value;
                i += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += url[i++];
    }
    return out;
}

std::optional<std::filesystem::path> update_cache_dir(const UpdaterSettings& settings) {
    // An explicit cache_dir wins; XDG_CACHE_HOME counts only when absolute and HOME only when
    // non-empty, so XDG_CACHE_HOME=cache with HOME=/home/u gives /home/u/.cache.
    if (!settings.cache_dir.empty()) return settings.cache_dir;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return std::filesystem::path(home) / ".cache";
    return std::nullopt;
}

std::expected<Updater, std::string> Updater::build(UpdaterSettings settings, std::vector<std::string> endpoints) {
    // The parsed key is dropped: parsing here only makes a bad key fail at build time, and
    // download parses it again.
    if (auto key = crypto::MinisignPublicKey::parse(settings.public_key); !key)
        return std::unexpected("the update public key is not valid: " + key.error());
    if (endpoints.empty()) return std::unexpected("no update endpoint");
    for (const auto& endpoint : endpoints) {
        // Checked in the filled form that check_one will actually request.
        if (auto ok = require_scheme(settings, fill_feed_placeholders(endpoint), "update feed"); !ok)
            return std::unexpected(ok.error());
    }
    auto client = http::Client::build(http::ClientOptions::install());
    if (!client) return std::unexpected(client.error().message());
    return Updater(std::move(settings), std::move(endpoints), std::move(*client));
}

std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
    std::string last_error;
    // Any error moves on to the next endpoint, and only the last error is returned when all fail;
    // a feed that offers nothing newer is still an answer and ends the search.
    for (const auto& endpoint : endpoints_) {
        auto result = check_one(endpoint);
        if (result) return result;
        last_error = std::move(result.error());
    }
    return std::unexpected(std::move(last_error));
}

std::expected<std::optional<UpdateOffer>, std::string> Updater::check_one(const std::string& endpoint) const {
    const std::string url = fill_feed_placeholders(endpoint);
    auto body = fetch(client_, url, kFeedByteLimit, "the update feed", &feed_status_text);
    if (!body) return std::unexpected(std::move(body.error()));
    auto doc = json::read<FeedDoc>(*body);
    if (!doc) return std::unexpected("the update feed is not valid: " + doc.error().message());

    auto version = semver::Version::parse(doc->version);
    if (!version)
        return std::unexpected("the update feed's version " + doc->version + " is not valid semver: " + version.error());
    auto current = semver::Version::parse(settings_.current_version);
    if (!current) return std::unexpected("the running version " + settings_.current_version + " is not valid semver");
    std::optional<time::OffsetTime> pub_date;
    if (doc->pub_date) {
        auto parsed = time::parse_rfc3339_offset(*doc->pub_date);
        if (!parsed)
            return std::unexpected("the update feed's pub_date " + *doc->pub_date + " is not RFC 3339: " +
                                   parsed.error());
        pub_date = *parsed;
    }

    std::optional<FeedEntry> entry;
    // A non-object `platforms` is ignored, but a matching entry that fails to read is an error
    // rather than a fallback to the top-level fields.
    if (doc->platforms && doc->platforms->is_object()) {
        const auto it = doc->platforms->find(platform_key());
        if (it != doc->platforms->end()) {
            auto read = json::from_value<FeedEntry>(*it);
            if (!read)
                return std::unexpected("the update feed's entry for " + platform_key() +
                                       " is not valid: " + read.error().message());
            entry = std::move(*read);
        }
    }
    // The top-level pair is used only when both fields are present and no platform entry was
    // found.
    if (!entry && doc->url && doc->signature) entry = FeedEntry{*doc->url, *doc->signature};
    if (!entry) return std::unexpected("the update feed has no download for " + platform_key());

    // The version is compared only after a download entry is required, so a feed without one fails
    // even when it offers nothing newer; an equal version, such as 1.4.0 against 1.4.0, yields no
    // offer.
    if (!(*version > *current)) return std::optional<UpdateOffer>{};
    return UpdateOffer{std::move(*version),        settings_.current_version, std::move(doc->notes),
                       pub_date,                   std::move(entry->url),     std::move(entry->signature)};
}

std::expected<std::string, std::string> Updater::download(const UpdateOffer& offer) const {
    // The offer's URL comes from the feed, so it meets the same scheme rule as the endpoints
    // before anything is fetched.
    if (auto ok = require_scheme(settings_, offer.download_url, "installer"); !ok) return std::unexpected(ok.error());
    auto key = crypto::MinisignPublicKey::parse(settings_.public_key);
    if (!key) return std::unexpected("the update public key is not valid: " + key.error());
    // The whole body, up to 1 << 30 bytes, is held in memory, because the signature is verified
    // over all of it.
    auto body = fetch(client_, offer.download_url, kInstallerByteLimit, "the installer", &download_status_text);
    if (!body) return std::unexpected(std::move(body.error()));
    if (auto verified = crypto::minisign_verify(*key, crypto::as_bytes(*body), offer.signature); !verified)
        return std::unexpected("the installer's signature is not valid: " + verified.error());
    return std::move(*body);
}

std::expected<void, std::string> Updater::install(std::string_view installer, const ExitHook& exit) const {
    if (!looks_like_program(installer))
        return std::unexpected(std::string("the installer is neither an ELF program nor a \"#!\" script"));
    const auto cache = update_cache_dir(settings_);
    if (!cache) return std::unexpected(std::string("no cache folder for the installer: HOME is not set"));
    auto exe = own_executable();
    if (!exe) return std::unexpected(std::move(exe.error()));

    // Declared here so that any return before keep() removes the file and its folder.
    InstallerFile file;
    if (auto written = file.write(*cache, installer); !written) return std::unexpected(written.error());
    auto pid = spawn_installer(file.path(), *exe);
    if (!pid) return std::unexpected(std::move(pid.error()));
    // From here on the file stays, because the started installer still needs it after the launcher
    // leaves.
    file.keep();

    log::info(kTarget, "launcher installer started; exiting",
              {{"installer", file.path()}, {"pid", static_cast<std::int64_t>(*pid)}});
    // Flushed first because std::_Exit runs no destructors or atexit handlers.
    log::flush_log_file();
    if (exit) {
        exit(0);
    } else {
        std::_Exit(0);
    }
    // Reached only when the exit hook returns; the installer file then remains on disk.
    return {};
}

}  // namespace corvantis::platform
