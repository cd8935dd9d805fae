// Applies arbitrary bytes as a patch to a small fixed tree, writing into an
// output folder, and checks that nothing was written anywhere else: the old
// tree stays as it was and no entry appears beside the two folders. Run as root
// (as in CI), the process first gives up root for the unprivileged "nobody", so
// a path that escapes cannot reach the machine's own files.
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "memory_source.hpp"
#include "pelto/pwr/patch_fresh.hpp"
#include "pelto/wire/source.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_sandbox;  // holds only "jail"
fs::path g_jail;     // holds only "target" and "out"
std::string g_target_snapshot;

void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Every entry below dir: path, kind, mode, size or link target, file contents.
std::string snapshot(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    std::set<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string line = fs::relative(it->path(), dir).string() + " " + std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) {
            line += " -> " + fs::read_symlink(it->path(), ec).string();
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            line += " " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        lines.insert(line);
    }
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

[[noreturn]] void escaped(const std::string& what) {
    std::fprintf(stderr, "fuzz_apply: write outside the output folder: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("PELTO_FUZZ_SANDBOX_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/pelto-fuzz-apply-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_sandbox = tmpl;
    if (::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        if (::chown(g_sandbox.c_str(), kNobody, kNobody) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            std::abort();
        // Changing the user makes the process undumpable, which keeps the leak
        // checker from inspecting its threads.
        ::prctl(PR_SET_DUMPABLE, 1);
    }
    g_jail = g_sandbox / "jail";
    const fs::path target = g_jail / "target";
    write(target / "a.txt", "hello world\nhello world\n");
    std::string big(70'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    write(target / "dir/b.bin", big);
    write(target / "dir/empty", "");
    fs::create_directories(target / "dir/sub");
    fs::create_symlink("a.txt", target / "link");
    g_target_snapshot = snapshot(target);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelto;
    const fs::path out = g_jail / "out";
    std::error_code ec;
    fs::remove_all(out, ec);
    (void)pwr::PatchFresh({.PatchReader = pelto_fuzz::source_of(data, size),
                           .TargetDir = (g_jail / "target").string(),
                           .OutputDir = out.string()});
    for (const auto& n : names(g_jail))
        if (n != "target" && n != "out") escaped((g_jail / n).string());
    for (const auto& n : names(g_sandbox))
        if (n != "jail") escaped((g_sandbox / n).string());
    if (snapshot(g_jail / "target") != g_target_snapshot) escaped("the old tree changed");
    return 0;
}
