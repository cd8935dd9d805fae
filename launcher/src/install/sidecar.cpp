/*
 * Builds corvantis-patcher argument lists whose path operands are absolute UTF-8 text, and runs
 * the patcher as a child process on a blocking thread. A failure to resolve or spawn it maps to
 * SidecarMissing, and a missing or non-zero exit status maps to SidecarFailed. run_sidecar_verify
 * is run_patcher_sidecar with the verify list.
 */
#include "install/sidecar.hpp"

#include "commands/mod.hpp"
#include "platform/child_process.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace corvantis {

namespace {

constexpr std::string_view kPatcherName = "corvantis-patcher";

// An absolute path when the working folder can be read; else "./" keeps a
// relative one from starting with "-" or a URL scheme.
std::string patcher_path_arg(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload keeps a failing absolute() from throwing. A result that is still
    // relative falls back to a "./" prefix, so "-x.pwr" becomes "./-x.pwr".
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec || full.is_relative()) full = std::filesystem::path(".") / path;
    return utf8::sanitize(full.native());
}

}  // namespace

std::vector<std::string> sidecar_apply_args(const std::filesystem::path& target, const std::filesystem::path& patch,
                                            const std::filesystem::path& output) {
    return {"apply", patcher_path_arg(target), patcher_path_arg(patch), patcher_path_arg(output)};
}

std::vector<std::string> sidecar_verify_args(const std::filesystem::path& dir, const std::filesystem::path& signature) {
    return {"verify", patcher_path_arg(dir), patcher_path_arg(signature)};
}

asio::awaitable<std::expected<void, InstallError>> run_patcher_sidecar(const AppHandle& app,
                                                                       std::vector<std::string> args) {
    // The companion is resolved before the first co_await, which is why app is read only here.
    auto program = platform::resolve_companion(kPatcherName, app.sidecar_dir);
    if (!program) {
        co_return std::unexpected(
            InstallError::SidecarMissing{"resolve sidecar " + std::string(kPatcherName) + ": " + program.error()});
    }
    // The child is bound to the thread that starts it, so one blocking job starts,
    // reads and reaps it.
    auto job = [program = std::move(*program), args = std::move(args)] {
        return platform::run_companion(program, args);
    };
    // spawn_blocking moves the job off the coroutine's executor, so while the patcher runs only
    // this coroutine is suspended, not its thread.
    auto run = co_await spawn_blocking(std::move(job));
    if (!run) co_return std::unexpected(InstallError::SidecarMissing{"spawn sidecar: " + run.error()});
    if (!run->exit_code) {
        co_return std::unexpected(
            InstallError::SidecarFailed{-1, "sidecar exited without status; stderr: " + run->stderr_text});
    }
    // Any non-zero code, negative included, is passed through with the captured standard error as
    // the message.
    if (*run->exit_code != 0) {
        co_return std::unexpected(InstallError::SidecarFailed{*run->exit_code, std::move(run->stderr_text)});
    }
    co_return std::expected<void, InstallError>{};
}

asio::awaitable<std::expected<void, InstallError>> run_sidecar_verify(const AppHandle& app,
                                                                      const std::filesystem::path& dir,
                                                                      const std::filesystem::path& signature) {
    co_return co_await run_patcher_sidecar(app, sidecar_verify_args(dir, signature));
}

}  // namespace corvantis
