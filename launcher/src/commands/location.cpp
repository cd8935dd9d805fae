/*
 * Answers disk-space questions with statvfs at the nearest existing ancestor of a path, and runs
 * the install-location commands: reading the current directory, letting the user pick a new parent
 * folder, and going back to the default. A change of location is gated by
 * ensure_location_changeable: no running game, a free install slot and no install record at the
 * current place. A picked folder's subdirectory is then validated, probed for writability and only
 * after that saved to the settings. Blocking file-system and settings work goes through
 * spawn_blocking, while the folder picker is awaited through the app handle.
 */
#include "commands/location.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commands/launch.hpp"
#include "commands/mod.hpp"
#include "config/dirs.hpp"
#include "config/settings.hpp"
#include "state/install_state.hpp"
#include "support/error_text.hpp"
#include "support/runtime.hpp"

namespace corvantis {
namespace stdfs = std::filesystem;
namespace {

// Walks up parent_path until stat succeeds, so a folder that does not exist yet still reports the
// volume it would land on; e.g. "/mnt/data/a/b" with only "/mnt/data" present yields "/mnt/data".
// A root is its own parent, which ends the loop there. When nothing exists, or a relative path
// runs out to empty, the path as given comes back and the statvfs on it then fails.
stdfs::path nearest_existing(const stdfs::path& path) {
    struct stat st {};
    for (stdfs::path p = path; !p.empty(); p = p.parent_path()) {
        if (::stat(p.c_str(), &st) == 0) return p;
        if (p.parent_path() == p) break;
    }
    return path;
}

// Block count times fragment size can exceed 64 bits on a very large volume; overflow clamps to
// UINT64_MAX instead of wrapping to a small number.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// `used` reports which path was actually queried, and the error text names that one rather than
// the path asked for; `what` ("free" or "total") only shapes the message.
std::expected<struct statvfs, InstallError> query(const stdfs::path& path, const char* what, stdfs::path& used) {
    used = nearest_existing(path);
    struct statvfs vfs {};
    if (::statvfs(used.c_str(), &vfs) != 0) {
        return std::unexpected(
            InstallError::Io{std::string("query ") + what + " space at " + display_path(used) + ": " + os_error_text(errno)});
    }
    return vfs;
}

}  // namespace

std::expected<std::uint64_t, InstallError> volume_free_bytes(const stdfs::path& path) {
    stdfs::path used;
    auto vfs = query(path, "free", used);
    if (!vfs) return std::unexpected(std::move(vfs.error()));
    // f_bavail counts the blocks open to an unprivileged user, so reserved blocks are left out;
    // both it and f_blocks are in f_frsize units, e.g. 1000 blocks of 4096 give 4,096,000 bytes.
    return saturating_mul(vfs->f_bavail, vfs->f_frsize);
}

std::expected<void, InstallError> ensure_free_space(const stdfs::path& path, std::uint64_t required) {
    // A need of zero returns before any query, so it succeeds even where statvfs would fail.
    if (required == 0) return {};
    auto available = volume_free_bytes(path);
    if (!available) return std::unexpected(std::move(available.error()));
    // Only strictly fewer free bytes than required fail: 500 free against 500 required passes. The
    // error carries both numbers.
    if (*available < required) return std::unexpected(InstallError::InsufficientDiskSpace{required, *available});
    return {};
}

std::expected<std::uint64_t, InstallError> volume_total_bytes(const stdfs::path& path) {
    stdfs::path used;
    auto vfs = query(path, "total", used);
    if (!vfs) return std::unexpected(std::move(vfs.error()));
    // f_blocks is the size of the whole file system, reserved blocks included.
    return saturating_mul(vfs->f_blocks, vfs->f_frsize);
}

namespace {

template <class T>
using Result = std::expected<T, InstallError>;

// Reads the record in the directory that applies now; a read failure is passed on instead of
// counting as no game, and only an empty record lets the change go ahead.
Result<void> ensure_no_game_installed() {
    auto dir = dirs::resolve_install_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto record = read_install_record(*dir);
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record) {
        return std::unexpected(
            InstallError::BadPlan{"a game is already installed; uninstall it before changing the install location"});
    }
    return {};
}

// Turns any success value into JSON through json::to_value (bool, u64, InstallDirInfo); errors go
// through the InstallError answer.
template <class T>
CommandOutcome answer(const Result<T>& result) {
    if (!result) return answer_error(result.error());
    return json::to_value(*result);
}

// Paths are answered as display text rather than through the generic JSON conversion.
CommandOutcome answer_path(const Result<stdfs::path>& result) {
    if (!result) return answer_error(result.error());
    return json::Value(display_path(*result));
}

}  // namespace

Result<InstallDirInfo> get_install_dir() {
    auto dir = dirs::resolve_install_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto settings = load_settings();
    if (!settings) return std::unexpected(std::move(settings.error()));
    // is_default only says the settings store no install_dir; the resolved directory can still
    // come from elsewhere.
    return InstallDirInfo{display_path(*dir), !settings->install_dir.has_value()};
}

// Cheap in-memory checks come before the one that reads the disk; the first failure is returned
// and nothing is taken or held afterwards.
Result<void> ensure_location_changeable(AppState& state) {
    if (auto idle = ensure_game_not_running(state); !idle) return idle;
    if (auto free = ensure_install_slot_free(state.install_slot); !free) return free;
    return ensure_no_game_installed();
}

Result<stdfs::path> install_dir_under(const stdfs::path& folder) {
    // Validation runs on the composed subdirectory, not on the folder the user picked.
    stdfs::path dir = folder / "Moonharbor" / "Game";
    if (auto valid = dirs::validate_install_dir(dir); !valid) return std::unexpected(std::move(valid.error()));
    return dir;
}

Result<void> probe_install_dir_writable(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return std::unexpected(InstallError::Io{"cannot create " + display_path(dir) + ": " + os_error_text(ec)});
    const stdfs::path probe = dir / ".corvantis-write-probe";
    // O_TRUNC makes a probe left over from an earlier run harmless, and O_CLOEXEC keeps the
    // descriptor out of child processes; errno is copied at once so building the message cannot
    // overwrite it.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(
            InstallError::Io{"install location is not writable (" + display_path(dir) + "): " + os_error_text(err)});
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

// The changeability check runs before the picker opens, so the user is not asked for a folder
// while the location cannot change.
asio::awaitable<Result<std::optional<stdfs::path>>> choose_install_dir(const AppHandle& app, AppState& state) {
    auto check = [&state] { return ensure_location_changeable(state); };
    if (auto ok = co_await spawn_blocking(std::move(check)); !ok) co_return std::unexpected(std::move(ok.error()));

    const FolderPickAnswer answer = co_await app.pick_folder();
    // Cancelling is not an error: it answers none, which the command turns into null.
    if (std::holds_alternative<folder_pick::Cancelled>(answer)) co_return std::nullopt;
    if (const auto* bad = std::get_if<folder_pick::Unconvertible>(&answer)) {
        co_return std::unexpected(InstallError::Io{"invalid folder selection: " + bad->error});
    }
    // Any other answer, such as Closed from a picker that went away, becomes an io error.
    const auto* picked = std::get_if<folder_pick::Picked>(&answer);
    if (picked == nullptr) co_return std::unexpected(InstallError::Io{"folder picker closed unexpectedly"});

    // Validate, probe, then save: the setting is written only after the directory proved writable,
    // so an unwritable place is never stored.
    auto save = [folder = picked->folder]() -> Result<std::optional<stdfs::path>> {
        auto dir = install_dir_under(folder);
        if (!dir) return std::unexpected(std::move(dir.error()));
        if (auto probed = probe_install_dir_writable(*dir); !probed) return std::unexpected(std::move(probed.error()));
        if (auto saved = write_install_dir_setting(*dir); !saved) return std::unexpected(std::move(saved.error()));
        return std::move(*dir);
    };
    co_return co_await spawn_blocking(std::move(save));
}

// Runs synchronously (the command calls it through spawn_blocking); after the setting is cleared
// the answer is whatever resolve_install_dir now yields.
Result<stdfs::path> reset_install_dir(AppState& state) {
    if (auto ok = ensure_location_changeable(state); !ok) return std::unexpected(std::move(ok.error()));
    if (auto saved = write_install_dir_setting(std::nullopt); !saved) return std::unexpected(std::move(saved.error()));
    return dirs::resolve_install_dir();
}

// Each name must be a task row of the command table, or add_task refuses it; registration stops at
// the first refusal and returns its text.
std::expected<void, std::string> register_location_commands(CommandBodies& bodies) {
    const std::pair<std::string_view, TaskBody> commands[] = {
        {"get_install_dir",
         [](CommandInput) -> asio::awaitable<CommandOutcome> {
             auto job = [] { return get_install_dir(); };
             co_return answer(co_await spawn_blocking(std::move(job)));
         }},
        {"choose_install_dir",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             auto chosen = co_await choose_install_dir(*in.app, *in.state);
             if (!chosen) co_return answer_error(chosen.error());
             // A cancelled pick answers JSON null rather than an error.
             if (!*chosen) co_return json::Value(nullptr);
             co_return json::Value(display_path(**chosen));
         }},
        {"reset_install_dir",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             // The state's shared pointer is captured by value so it stays alive while the
             // blocking job runs.
             auto job = [state = in.state] { return reset_install_dir(*state); };
             co_return answer_path(co_await spawn_blocking(std::move(job)));
         }},
        {"install_dir_exists",
         [](CommandInput) -> asio::awaitable<CommandOutcome> {
             auto job = []() -> Result<bool> {
                 auto dir = dirs::resolve_install_dir();
                 if (!dir) return std::unexpected(std::move(dir.error()));
                 struct stat st {};
                 // Any stat failure, permission errors included, answers false; only a failure to
                 // resolve the directory is an error.
                 return ::stat(dir->c_str(), &st) == 0;
             };
             co_return answer(co_await spawn_blocking(std::move(job)));
         }},
        {"disk_free_bytes",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             // The "dir" argument is used as a path; a folder that does not exist yet is measured
             // at its nearest existing ancestor.
             auto job = [dir = in.args.string("dir")] { return volume_free_bytes(dir); };
             co_return answer(co_await spawn_blocking(std::move(job)));
         }},
        {"disk_total_bytes",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             auto job = [dir = in.args.string("dir")] { return volume_total_bytes(dir); };
             co_return answer(co_await spawn_blocking(std::move(job)));
         }},
    };
    for (const auto& [name, body] : commands) {
        if (auto added = bodies.add_task(name, body); !added) return added;
    }
    return {};
}

}  // namespace corvantis
