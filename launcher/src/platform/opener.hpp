#pragma once
// Opening URLs in the user's browser and folders in the file manager, with the
// handlers the desktop has chosen. The error is the desktop's short reason,
// which the commands pass on to the interface unchanged.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvantis {

class Opener {
public:
    // Opens the URL unchanged with the default handler of its scheme.
    virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
    // Opens the file or folder with the default handler of its type.
    virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;

    virtual ~Opener() = default;
};

// GIO's default handlers (`g_app_info_launch_default_for_uri`); a path is handed
// over as its file URI. Callable from any thread.
class GioOpener final : public Opener {
public:
    std::expected<void, std::string> open_url(std::string_view url) override;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
};

}  // namespace corvantis
