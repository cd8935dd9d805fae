#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes away.
#include <filesystem>
#include <string_view>

namespace corvantis::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

    // Writes `contents` to `rel` (parents created), answering the full path.
    std::filesystem::path write(const std::filesystem::path& rel, std::string_view contents) const;

private:
    std::filesystem::path path_;
};

}  // namespace corvantis::testing
