/*
 * Removes, detects and measures the game's install artifacts: the install folder plus its staging
 * and old folders. `uninstall_game` runs in this order: it checks the game is idle, takes the
 * install slot, resolves the folder, validates it and checks it is ours, removes every artifact,
 * and only then clears the saved install folder setting. Three task commands run these functions
 * through `spawn_blocking`, so the filesystem work stays off the runtime's threads.
 */
#include "commands/uninstall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "commands/install/swap.hpp"
#include "commands/launch.hpp"
#include "commands/mod.hpp"
#include "config/dirs.hpp"
#include "config/settings.hpp"
#include "support/runtime.hpp"
#include "state/install_state.hpp"
#include "support/error_text.hpp"

namespace corvantis {
namespace stdfs = std::filesystem;

// This order is also the removal order in `remove_install_artifacts`, so the install folder goes
// before its staging and old folders.
std::array<stdfs::path, 3> install_artifact_paths(const stdfs::path& install_dir) {
    return {install_dir, dirs::staging_dir(install_dir), dirs::old_dir(install_dir)};
}

bool install_artifacts_exist(const stdfs::path& install_dir) {
    struct stat st {};
    for (const auto& path : install_artifact_paths(install_dir)) {
        // `stat` follows symlinks, so a dangling link counts as absent; one existing path is
        // enough.
        if (::stat(path.c_str(), &st) == 0) return true;
    }
    return false;
}

namespace {

// The record goes first, so nothing claims that a partly removed tree is
// installed; the signature goes last, so a removal that fails part-way or is
// killed leaves a folder that is still recognisably ours (or empty), which the
// next uninstall or install takes on. Without a signature the record goes last.
std::error_code remove_install_tree(const stdfs::path& install_dir) {
    std::error_code ec;
    // `symlink_status` does not follow links, so a file or a link, even one to a directory, is
    // removed as itself and its target is never entered.
    if (stdfs::symlink_status(install_dir, ec).type() != stdfs::file_type::directory) {
        stdfs::remove_all(install_dir, ec);
        return ec;
    }
    const stdfs::path record = install_dir / kInstallRecordFile;
    const stdfs::path signature = install_dir / kInstallSignatureFile;
    const bool has_signature = stdfs::exists(stdfs::symlink_status(signature, ec));
    std::vector<stdfs::path> order;
    if (has_signature) order.push_back(record);
    // The iterator's constructor overwrites `ec`, so the signature lookup's error does not carry
    // over.
    for (stdfs::directory_iterator it(install_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path() != record && it->path() != signature) order.push_back(it->path());
    }
    // A failed listing returns before anything is removed, leaving the tree whole.
    if (ec) return ec;
    if (!has_signature) order.push_back(record);
    order.push_back(signature);
    order.push_back(install_dir);
    for (const auto& path : order) {
        // `remove_all` on an absent path removes nothing without error, so a tree lacking the
        // record or the signature still passes.
        stdfs::remove_all(path, ec);
        if (ec) return ec;
    }
    return ec;
}

}  // namespace

std::expected<void, InstallError> remove_install_artifacts(const stdfs::path& install_dir) {
    // Both checks run before any deletion; either failure returns unchanged and removes nothing.
    if (auto valid = dirs::validate_install_dir(install_dir); !valid) return valid;
    if (auto ours = check_install_dir_is_ours(install_dir); !ours) return ours;
    for (const auto& path : install_artifact_paths(install_dir)) {
        std::error_code ec;
        // Only the install folder gets the ordered removal; the staging and old folders are
        // removed whole.
        if (path == install_dir) {
            ec = remove_install_tree(path);
        } else {
            stdfs::remove_all(path, ec);
        }
        // A path already gone is not a failure, so uninstalling twice succeeds.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return std::unexpected(InstallError::Io{"uninstall " + display_path(path) + ": " + os_error_text(ec)});
        }
    }
    return {};
}

std::optional<std::uint64_t> measure_install_size(const stdfs::path& install_dir) {
    struct stat st {};
    // A missing folder answers none, which differs from 0 for an empty one.
    if (::stat(install_dir.c_str(), &st) != 0) return std::nullopt;
    std::uint64_t total = 0;
    std::vector<stdfs::path> stack{install_dir};
    while (!stack.empty()) {
        const stdfs::path dir = std::move(stack.back());
        stack.pop_back();
        DIR* listing = ::opendir(dir.c_str());
        // Unreadable folders are skipped, so the total may be smaller than the real size.
        if (listing == nullptr) continue;
        const int dfd = ::dirfd(listing);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // `AT_SYMLINK_NOFOLLOW` together with the link check below means links are never
            // counted or entered, so files outside the tree and link loops are left out.
            if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(dir / entry->d_name);
                continue;
            }
            const auto size = static_cast<std::uint64_t>(st.st_size);
            // The sum saturates instead of wrapping: with a total of UINT64_MAX - 5 and a size of
            // 10, the result is UINT64_MAX.
            total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
        }
        ::closedir(listing);
    }
    return total;
}

std::expected<void, InstallError> uninstall_game(AppState& state) {
    if (auto idle = ensure_game_not_running(state); !idle) return idle;
    auto slot = acquire_install_slot(state.install_slot, OperationKind::uninstall, "");
    if (!slot) return std::unexpected(std::move(slot.error()));
    auto dir = dirs::resolve_install_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (auto removed = remove_install_artifacts(*dir); !removed) return removed;
    // The setting is cleared only after removal succeeds, so a failed removal keeps the folder
    // known to the next attempt.
    return write_install_dir_setting(std::nullopt);
}

std::expected<void, std::string> register_uninstall_commands(CommandBodies& bodies) {
    const std::pair<std::string_view, TaskBody> commands[] = {
        {"uninstall_game",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             // The job holds its own `shared_ptr`, so the state outlives the coroutine's
             // suspension.
             auto job = [state = in.state] { return uninstall_game(*state); };
             auto done = co_await spawn_blocking(std::move(job));
             if (!done) co_return answer_error(done.error());
             co_return json::Value(nullptr);
         }},
        {"has_install_artifacts",
         [](CommandInput) -> asio::awaitable<CommandOutcome> {
             auto job = []() -> std::expected<bool, InstallError> {
                 auto dir = dirs::resolve_install_dir();
                 if (!dir) return std::unexpected(std::move(dir.error()));
                 return install_artifacts_exist(*dir);
             };
             auto found = co_await spawn_blocking(std::move(job));
             if (!found) co_return answer_error(found.error());
             co_return json::Value(*found);
         }},
        {"installed_size_bytes",
         [](CommandInput) -> asio::awaitable<CommandOutcome> {
             auto job = []() -> std::expected<std::optional<std::uint64_t>, InstallError> {
                 auto dir = dirs::resolve_install_dir();
                 if (!dir) return std::unexpected(std::move(dir.error()));
                 return measure_install_size(*dir);
             };
             auto size = co_await spawn_blocking(std::move(job));
             if (!size) co_return answer_error(size.error());
             // None means the folder does not exist and is answered as JSON null.
             if (!*size) co_return json::Value(nullptr);
             co_return json::Value(**size);
         }},
    };
    for (const auto& [name, body] : commands) {
        // The first refused name stops registration; bodies added before it stay registered.
        if (auto added = bodies.add_task(name, body); !added) return added;
    }
    return {};
}

}  // namespace corvantis
