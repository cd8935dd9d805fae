#pragma once
// The one error of the install-type commands, the launch and the location
// commands. Each variant has its `code`, its fields and one message text; the
// interface receives the JSON object, logs and setters the message text.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/json.hpp"

namespace corvantis {

namespace http {
struct Error;
}

struct InstallError {
    struct Network { std::string message; };
    struct Unauthorized {};
    struct EntitlementRequired {};
    struct Backend { std::uint16_t status = 0; std::string message; };
    struct ChannelNotFound { std::string channel; };
    struct ManifestVerifyFailed { std::string detail; };
    struct ChunkHashMismatch { std::string hash_prefix; };
    struct SigHashMismatch { std::string expected; std::string actual; };
    // `expected` is the requested value, `actual` the signed manifest's.
    struct ManifestCoordinateMismatch { std::string field; std::string expected; std::string actual; };
    struct ZstdError { std::string message; };
    struct Io { std::string message; };
    struct StateFile { std::string message; };
    struct LauncherTooOld { std::string required; std::string current; };
    // `stderr` in the JSON object; the C library owns that name as a macro.
    struct SidecarFailed { std::int32_t exit_code = 0; std::string stderr_text; };
    struct SidecarMissing { std::string message; };
    struct Cancelled {};
    struct InstallInProgress { std::string kind; };
    struct GameRunning {};
    struct InsufficientDiskSpace { std::uint64_t required_bytes = 0; std::uint64_t available_bytes = 0; };
    struct BadPlan { std::string message; };
    struct PrereqInstallFailed { std::int32_t exit_code = 0; };
    struct PrereqDeclined {};
    struct PrereqMissing {};

    // The order is the variant's index, which other modules rely on.
    using Variant = std::variant<Network, Unauthorized, EntitlementRequired, Backend, ChannelNotFound,
                                 ManifestVerifyFailed, ChunkHashMismatch, SigHashMismatch,
                                 ManifestCoordinateMismatch, ZstdError, Io, StateFile, LauncherTooOld,
                                 SidecarFailed, SidecarMissing, Cancelled, InstallInProgress, GameRunning,
                                 InsufficientDiskSpace, BadPlan, PrereqInstallFailed, PrereqDeclined,
                                 PrereqMissing>;
    Variant value;

    template <class Alt>
        requires std::is_constructible_v<Variant, Alt&&> && (!std::is_same_v<std::remove_cvref_t<Alt>, InstallError>)
    InstallError(Alt&& alt) : value(std::forward<Alt>(alt)) {}

    std::size_t index() const { return value.index(); }
    std::string_view code() const;

    template <class Alt>
    bool is() const {
        return std::holds_alternative<Alt>(value);
    }

    // Same variant with the same fields.
    friend bool operator==(const InstallError& a, const InstallError& b);
};

// The error object: `code` plus one member per field, members in ascending byte
// order of their keys.
json::Value serialize_install_error(InstallError error);

// The message text of the variant, fields put in.
std::string display_install_error(const InstallError& error);

InstallError install_error_from_http(const http::Error& error);
InstallError install_error_from_io(const std::error_code& error);
InstallError install_error_from_io(std::string text);
InstallError state_file_error(const json::Error& error);
// A session-store failure on the install road: `io` "OS keystore: {}".
InstallError keystore_install_error(std::string store_error);
InstallError install_error_from_signature(std::string detail);

// The error object's compact text, for test failures and debugging.
std::ostream& operator<<(std::ostream& out, const InstallError& error);

}  // namespace corvantis
