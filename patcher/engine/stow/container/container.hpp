#pragma once
// The container model: one directory tree as its files (the list position is
// the file index that signatures and patches use), directories and symbolic
// links. The messages are generated from container.proto; what the engine
// needs around them lives here.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pelto/core/error.hpp"
#include "stow/container/container.pb.h"

namespace pelto::stow {
class Pool;
}

namespace pelto::container {

inline constexpr std::uint32_t kModeDir = 0x80000000u;
inline constexpr std::uint32_t kModeSymlink = 0x08000000u;

enum class FilterResult { keep = 1, skip = 2 };
using FilterFunc = std::function<FilterResult(std::string_view base_name)>;

FilterResult KeepAllFilter(std::string_view base_name);
// Skips version-control and desktop clutter (baseIgnoredPaths).
FilterResult PresetFilter(std::string_view base_name);
extern const std::array<std::string_view, 8> baseIgnoredPaths;

// The platform's file-name glob on a base name: "*" matches any run, every
// other character itself; case counts.
bool glob_match(std::string_view pattern, std::string_view name);

struct WalkOpts {
    std::string WrappedDir;
    FilterFunc Filter;  // empty: KeepAllFilter
    bool Dereference = false;
};

enum class ForEachOutcome { Continue = 1, Stop = 2 };

// What the three entry kinds share; getters of an absent entry give empty values.
class Entry {
public:
    Entry() = default;
    explicit Entry(File* f) : f_(f) {}
    explicit Entry(Dir* d) : d_(d) {}
    explicit Entry(Symlink* s) : s_(s) {}

    [[nodiscard]] std::string path() const;
    void set_path(std::string p);
    [[nodiscard]] std::uint32_t mode() const;
    void set_mode(std::uint32_t m);
    [[nodiscard]] std::int64_t size() const;
    [[nodiscard]] std::int64_t offset() const;
    [[nodiscard]] std::string dest() const;
    [[nodiscard]] std::string ToString() const;

private:
    File* f_ = nullptr;
    Dir* d_ = nullptr;
    Symlink* s_ = nullptr;
};

Result<Container> WalkDir(const std::string& basePath, const WalkOpts& opts = {});

// Directories, then files, then symbolic links, each in list order.
void ForEachEntry(Container& c, const std::function<ForEachOutcome(Entry&)>& visit);
void ForEachEntry(const Container& c, const std::function<ForEachOutcome(const Entry&)>& visit);

Result<> Validate(const Container& c);
Result<> EnsureEqual(const Container& c1, const Container& c2);
Result<> AssertCaseInsensitiveSafe(const Container& c);

// Paths from a signature or patch file are outside input. Refuses a path that
// is not UTF-8, not relative, holds a ".." element or names the root; an entry
// that lies below a symbolic-link entry; and a link whose target is absolute
// or climbs out of the tree.
Result<> check_safe(const Container& c);

// Creates the skeleton under basePath: directories, files at their sizes,
// symbolic links. Never writes through a symbolic link below basePath.
Result<> Prepare(const Container& c, const std::string& basePath);
// The same without the files, for a writer that creates each file as it
// writes it (a file made beforehand at its size is one more open per file).
Result<> PrepareFolders(const Container& c, const std::string& basePath);

// Marks files whose content starts like an executable with 0111; closes pool.
Result<> FixPermissions(Container& c, stow::Pool& pool);

std::string Stats(const Container& c);
std::string Format(const Container& c);
using WriteLine = std::function<void(std::string_view)>;
void Print(const Container& c, const WriteLine& output);

std::string mode_string(std::uint32_t mode);
std::string ToString(const File& f);
std::string ToString(const Dir& d);
std::string ToString(const Symlink& s);

bool IsSingleFile(const Container& c);
Container Clone(const Container& c);

}  // namespace pelto::container
