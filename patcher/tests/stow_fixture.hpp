/*
 * Gives each test its own scratch directory, which is deleted with everything under it when the
 * TempDir goes out of scope. Also provides helpers that write a file with its parent directories
 * and a chosen mode, and that read a whole file back as bytes.
 */
#pragma once
// Temporary trees for the container and pool tests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace stow_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "stow-test-XXXXXX").string();
        // mkdtemp fills in the six X characters of tmpl in place, so tmpl holds the created name
        // afterwards. If the directory cannot be made, the whole test process is ended.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // Restore permissions a test may have taken away, so removal works.
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // Links are skipped because fs::permissions follows them and would change their
            // targets, which may lie outside the tree.
            if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const fs::path& path() const { return path_; }
    [[nodiscard]] std::string str() const { return path_.string(); }
    [[nodiscard]] fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// The mode is set by chmod after writing, so the umask does not narrow it. The result of chmod is
// not checked.
inline void write_file(const fs::path& p, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace stow_test
