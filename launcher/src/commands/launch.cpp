#include "commands/launch.hpp"

#include "commands/mod.hpp"
#include "support/error_text.hpp"
#include "support/fs.hpp"

namespace corvantis {
namespace {

CommandOutcome null_or_text(const std::expected<void, InstallError>& done) {
    if (!done) return answer_error(display_install_error(done.error()));
    return json::Value(nullptr);
}

}  // namespace

std::expected<std::filesystem::path, InstallError> resolve_entrypoint(const std::filesystem::path& dir,
                                                                      const std::optional<std::string>& entrypoint) {
    if (!entrypoint) {
        return std::unexpected(InstallError::BadPlan{
            "release has no entrypoint; the publisher must set one (reinstall after the release is republished)"});
    }
    auto parts = fs::check_relative_path(*entrypoint);
    if (!parts) {
        return std::unexpected(InstallError::BadPlan{"unsafe entrypoint " + debug_quote(*entrypoint) +
                                                     ": must be a relative path under the install dir"});
    }
    std::filesystem::path out = dir;
    for (const auto& part : *parts) out /= part;
    return out;
}

std::string get_launch_args(std::string_view sku) {
    auto settings = load_settings();
    if (!settings) return {};
    const auto it = settings->launch_args.find(std::string(sku));
    return it == settings->launch_args.end() ? std::string() : it->second;
}

std::expected<void, InstallError> set_launch_args(std::string_view sku, std::string_view args) {
    return write_launch_args_setting(sku, args);
}

std::optional<SafeModeRhi> get_safe_mode_rhi() {
    auto settings = load_settings();
    if (!settings) return std::nullopt;
    return settings->safe_mode_rhi;
}

std::expected<void, InstallError> set_safe_mode_rhi(std::optional<SafeModeRhi> rhi) {
    return write_safe_mode_rhi_setting(rhi);
}

bool safe_mode_offer_pending() {
    auto settings = load_settings();
    if (!settings) return false;
    return settings->last_startup_crashed.value_or(false) && !settings->safe_mode_rhi.has_value();
}

std::expected<void, InstallError> clear_safe_mode_offer() { return write_startup_crashed_setting(false); }

json::Value safe_mode_rhi_response(std::optional<SafeModeRhi> rhi) { return json::to_value(rhi); }

std::expected<void, std::string> register_launch_settings_commands(CommandBodies& bodies) {
    const std::pair<std::string_view, MainBody> commands[] = {
        {"get_launch_args",
         [](const CommandInput& in) -> CommandOutcome { return get_launch_args(in.args.string("sku")); }},
        {"set_launch_args",
         [](const CommandInput& in) {
             return null_or_text(set_launch_args(in.args.string("sku"), in.args.string("args")));
         }},
        {"get_safe_mode_rhi",
         [](const CommandInput&) -> CommandOutcome { return safe_mode_rhi_response(get_safe_mode_rhi()); }},
        {"set_safe_mode_rhi",
         [](const CommandInput& in) { return null_or_text(set_safe_mode_rhi(in.args.graphics_choice("rhi"))); }},
        {"safe_mode_offer_pending",
         [](const CommandInput&) -> CommandOutcome { return json::Value(safe_mode_offer_pending()); }},
        {"clear_safe_mode_offer", [](const CommandInput&) { return null_or_text(clear_safe_mode_offer()); }},
    };
    for (const auto& [name, body] : commands) {
        if (auto added = bodies.add_main(name, body); !added) return added;
    }
    return {};
}

}  // namespace corvantis
