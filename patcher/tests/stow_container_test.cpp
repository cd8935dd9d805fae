/*
 * Exercises the container model from the outside. WalkDir turns a directory tree into a Container
 * of files, dirs and symlinks with offsets and modes. The file also covers the Validate,
 * EnsureEqual and AssertCaseInsensitiveSafe checks, printing and the CaseFix prefix rewrite.
 * Prepare builds an on-disk skeleton from a container and must refuse paths and links that lead
 * outside it, and beneath::create_new does the same for single files. FixPermissions reads file
 * headers through an FsPool. Tests that need another user or a kernel without openat2 fork a
 * child, which reports through its exit status.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <vector>

#include "stow/beneath.hpp"
#include "stow/container/container.hpp"
#include "stow/pools/fspool/fspool.hpp"
#include "stow_fixture.hpp"

using namespace pelto::container;
using stow_test::read_file;
using stow_test::TempDir;
using stow_test::write_file;
namespace fs = std::filesystem;

namespace {

// Paths in container order; the tests compare that order too.
std::vector<std::string> file_paths(const Container& c) {
    std::vector<std::string> out;
    for (const auto& f : c.files()) out.push_back(f.path());
    return out;
}

std::vector<std::string> dir_paths(const Container& c) {
    std::vector<std::string> out;
    for (const auto& d : c.dirs()) out.push_back(d.path());
    return out;
}

// Files default to 0644 with no type bits, while add_dir and add_link set kModeDir and
// kModeSymlink.
File* add_file(Container& c, const std::string& path, std::int64_t size, std::uint32_t mode = 0644) {
    auto* f = c.add_files();
    f->set_path(path);
    f->set_size(size);
    f->set_mode(mode);
    return f;
}

void add_dir(Container& c, const std::string& path, std::uint32_t mode = kModeDir | 0755) {
    auto* d = c.add_dirs();
    d->set_path(path);
    d->set_mode(mode);
}

void add_link(Container& c, const std::string& path, const std::string& dest) {
    auto* s = c.add_symlinks();
    s->set_path(path);
    s->set_dest(dest);
    s->set_mode(kModeSymlink | 0777);
}

}  // namespace

// Each directory's entries are sorted bytewise and descended when met: "B.txt", then "a" with
// "a/b.txt", then "a.txt". The pipe is skipped.
TEST(StowWalk, OrderOffsetsModesAndLinks) {
    TempDir t;
    write_file(t / "a/b.txt", "hello", 0600);  // 5 bytes
    write_file(t / "a.txt", "");               // empty file keeps the running offset
    write_file(t / "B.txt", "1234567", 0755);  // 7 bytes; "B" sorts before "a"
    fs::create_symlink("../x", t / "l");
    ::mkfifo((t / "pipe").c_str(), 0644);      // neither file, dir nor link: left out

    auto c = WalkDir(t.str());
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(file_paths(*c), (std::vector<std::string>{"B.txt", "a/b.txt", "a.txt"}));
    EXPECT_EQ(dir_paths(*c), std::vector<std::string>{"a"});
    ASSERT_EQ(c->files_size(), 3);
    // Offsets are running sums of sizes: B.txt at 0 with 7 bytes, a/b.txt at 7 with 5 bytes, then
    // the empty a.txt at 12, and the total is 12.
    EXPECT_EQ(c->files(0).offset(), 0);
    EXPECT_EQ(c->files(1).offset(), 7);
    EXPECT_EQ(c->files(2).offset(), 12);
    EXPECT_EQ(c->files(2).size(), 0);
    EXPECT_EQ(c->size(), 12);
    // 0644 is always added to the platform's bits.
    EXPECT_EQ(c->files(0).mode(), 0755u);
    // The file written with 0600 reads 0644, since 0600 | 0644 = 0644.
    EXPECT_EQ(c->files(1).mode(), 0644u);
    EXPECT_EQ(c->dirs(0).mode() & kModeDir, kModeDir);
    ASSERT_EQ(c->symlinks_size(), 1);
    EXPECT_EQ(c->symlinks(0).path(), "l");
    EXPECT_EQ(c->symlinks(0).dest(), "../x");
    EXPECT_EQ(c->symlinks(0).mode() & kModeSymlink, kModeSymlink);
}

// The preset drops ".git" and ".vosk" trees, "._" names, "Thumbs.db" in that exact case and
// ".DS_Store" at any depth. It keeps ".gitignore" and lower-case "thumbs.db", and filtered
// directories are not listed.
TEST(StowWalk, PresetFilter) {
    TempDir t;
    for (const char* name : {".git/config", ".git/objects/x", "._foo", "Thumbs.db", ".vosk/m", "thumbs.db",
                             ".gitignore", "keep/.DS_Store", "keep/file"}) {
        write_file(t / name, "x");
    }
    auto c = WalkDir(t.str(), WalkOpts{.Filter = PresetFilter});
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(file_paths(*c), (std::vector<std::string>{".gitignore", "keep/file", "thumbs.db"}));
    EXPECT_EQ(dir_paths(*c), std::vector<std::string>{"keep"});

    // Without a filter all nine files are walked.
    auto all = WalkDir(t.str());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->files_size(), 9);
}

// WrappedDir walks only "inner" but keeps the "inner/" prefix and lists the directory itself; the
// link stays a symlink.
TEST(StowWalk, WrappedDirAndDereference) {
    TempDir t;
    write_file(t / "inner/f", "abc");
    write_file(t / "elsewhere/g", "12");
    fs::create_directory_symlink("../elsewhere", t / "inner/l");

    auto wrapped = WalkDir(t.str(), WalkOpts{.WrappedDir = "inner"});
    ASSERT_TRUE(wrapped) << wrapped.error().message;
    EXPECT_EQ(dir_paths(*wrapped), std::vector<std::string>{"inner"});
    EXPECT_EQ(file_paths(*wrapped), std::vector<std::string>{"inner/f"});
    EXPECT_EQ(wrapped->symlinks_size(), 1);

    // Followed, the link's contents come first and the link is recorded as a directory after them.
    auto deref = WalkDir((t / "inner").string(), WalkOpts{.Dereference = true});
    ASSERT_TRUE(deref) << deref.error().message;
    EXPECT_EQ(file_paths(*deref), (std::vector<std::string>{"f", "l/g"}));
    EXPECT_EQ(dir_paths(*deref), std::vector<std::string>{"l"});
    EXPECT_EQ(deref->symlinks_size(), 0);

    // "elsewhere/up" points back at t, which contains "elsewhere", so following it would never
    // end; the error names the resolved target.
    fs::create_directory_symlink("..", t / "elsewhere/up");
    auto loop = WalkDir((t / "elsewhere").string(), WalkOpts{.Dereference = true});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message, "symlinks recurse onto " + t.str() + ", cowardly refusing to walk infinite container");
}

// /dev/null as root yields an empty container. A regular file and a link to a directory are both
// refused as roots, since the root link is not followed, and a missing path fails.
TEST(StowWalk, SpecialRoots) {
    TempDir t;
    write_file(t / "file", "x");
    auto dev_null = WalkDir("/dev/null");
    ASSERT_TRUE(dev_null);
    EXPECT_EQ(Stats(*dev_null), "0 files, 0 dirs, 0 symlinks");

    auto file = WalkDir((t / "file").string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "can't walk non-directory " + (t / "file").string());

    fs::create_directory_symlink(t.path(), t / "dirlink");
    auto link = WalkDir((t / "dirlink").string());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message, "can't walk non-directory " + (t / "dirlink").string());

    EXPECT_FALSE(WalkDir((t / "missing").string()));
}

// Permission errors need an unprivileged walker: the walk runs in a child
// process that drops to "nobody" when the tests run as root.
TEST(StowWalk, PermissionErrorsAreLoggedAndSkipped) {
    // The temporary root, "tree" and "open.txt" are opened to everyone so the dropped child can
    // reach them. "locked" and "shut" get mode 0 so listing them fails, and the log file is 0666
    // so the child can reopen it.
    TempDir t;
    fs::permissions(t.path(), fs::perms::all);
    write_file(t / "tree/open.txt", "x");
    write_file(t / "tree/locked/secret", "s");
    fs::create_directories(t / "shut");
    fs::permissions(t / "tree", fs::perms::all);
    fs::permissions(t / "tree/open.txt", fs::perms::all);
    ::chmod((t / "tree/locked").c_str(), 0);
    ::chmod((t / "shut").c_str(), 0);
    const auto err_path = t / "stderr.txt";
    write_file(err_path, "", 0666);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child drops to "nobody" only when running as root. Both walks must still succeed:
    // "locked" is recorded as a directory with its contents skipped, and "shut" as root gives an
    // empty container. Exit codes 90 to 93 show where it stopped, and _exit skips the parent's
    // exit handlers.
    if (pid == 0) {
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(90);
        }
        FILE* f = std::freopen(err_path.c_str(), "w", stderr);
        if (!f) ::_exit(91);
        auto tree = WalkDir((t / "tree").string());
        auto shut = WalkDir((t / "shut").string());
        std::fflush(stderr);
        if (!tree || !shut) ::_exit(92);
        const bool ok = file_paths(*tree) == std::vector<std::string>{"open.txt"} &&
                        dir_paths(*tree) == std::vector<std::string>{"locked"} && shut->files_size() == 0 &&
                        shut->dirs_size() == 0;
        ::_exit(ok ? 0 : 93);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto log = read_file(err_path);
    // "YYYY/MM/DD HH:MM:SS Permission error: open <path>: ..." once per unlistable directory.
    std::vector<std::string> lines;
    // Only lines ending in '\n' are collected.
    for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(log.substr(start, end - start));
    ASSERT_EQ(lines.size(), 2u) << log;
    // substr(19) skips the 19-character timestamp; the checks below pin its separators at
    // positions 4 and 13.
    EXPECT_EQ(lines[0].substr(19), " Permission error: open " + (t / "tree/locked").string() + ": Permission denied");
    EXPECT_EQ(lines[1].substr(19), " Permission error: open " + (t / "shut").string() + ": Permission denied");
    EXPECT_EQ(lines[0][4], '/');
    EXPECT_EQ(lines[0][13], ':');
}

// A file and a directory both named "data" form one group, the directory shown with a trailing
// slash. Three files named "x" are reported as more than one pair. An empty container passes.
TEST(StowChecks, ValidateReportsDuplicates) {
    Container c;
    add_file(c, "data", 3);
    add_dir(c, "data");
    add_file(c, "ok", 1);
    auto r = Validate(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Invalid container, found the following problems:\n"
              "Two entries have the same name:\n"
              "-rw-r--r--        3 B data\n"
              "drwxr-xr-x          - data/");

    Container three;
    add_file(three, "x", 1);
    add_file(three, "x", 2);
    add_file(three, "x", 3);
    auto r3 = Validate(three);
    ASSERT_FALSE(r3);
    EXPECT_NE(r3.error().message.find("1 B x\n-rw-r--r--        2 B x\n\nTwo entries"), std::string::npos)
        << r3.error().message;
    EXPECT_TRUE(Validate(Container{}));
}

// Each case changes a Clone of base. Files are compared sorted by path: renaming "b" to "c" makes
// sorted index 0 "b" against "c". Modes, offsets and order are ignored.
TEST(StowChecks, EnsureEqual) {
    Container base;
    add_dir(base, "d");
    add_file(base, "d/a", 5);
    add_file(base, "b", 2);
    add_link(base, "l", "b");

    struct Case {
        const char* name;
        std::function<void(Container&)> change;
        const char* error;  // nullptr: equal
    };
    const Case cases[] = {
        {"modes and offsets ignored", [](Container& c) { c.mutable_files(0)->set_mode(0777); c.mutable_files(1)->set_offset(9); }, nullptr},
        {"order ignored", [](Container& c) { c.mutable_files()->SwapElements(0, 1); }, nullptr},
        {"dir count", [](Container& c) { add_dir(c, "e"); }, "expected 1 dirs, got 2 dirs"},
        {"dir name", [](Container& c) { c.mutable_dirs(0)->set_path("D"); }, "expected dir 0 to be d, was D"},
        {"link count", [](Container& c) { c.clear_symlinks(); }, "expected 1 symlinks, got 0 symlinks"},
        {"link name", [](Container& c) { c.mutable_symlinks(0)->set_path("m"); }, "expected symlink 0 to be l, was m"},
        {"link dest", [](Container& c) { c.mutable_symlinks(0)->set_dest("d"); }, "expected symlink l to point to b, pointed to d"},
        {"file count", [](Container& c) { add_file(c, "z", 0); }, "expected 2 files, got 3 files"},
        {"file name", [](Container& c) { c.mutable_files(1)->set_path("c"); }, "expected file 0 to be b, was c"},
        {"file size", [](Container& c) { c.mutable_files(0)->set_size(6); }, "expected file d/a to have size 5, had size 6"},
    };
    for (const auto& tc : cases) {
        Container other = Clone(base);
        tc.change(other);
        auto r = EnsureEqual(base, other);
        if (tc.error == nullptr) {
            EXPECT_TRUE(r) << tc.name << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << tc.name;
            EXPECT_EQ(r.error().message, tc.error) << tc.name;
        }
    }
}

// Exact duplicates also conflict, as do differently cased non-ASCII letters. A lone "ß" clashes
// with nothing. Each error names the earlier entry first.
TEST(StowChecks, AssertCaseInsensitiveSafe) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        const char* error;
    };
    const Case cases[] = {
        {{"Readme.txt", "README.TXT"}, {}, "Case conflict betwen (Readme.txt) and (README.TXT)"},
        {{"same", "same"}, {}, "Case conflict betwen (same) and (same)"},
        {{"Data/x"}, {"data", "DATA"}, "Case conflict betwen (data) and (DATA)"},
        {{"data"}, {"Data"}, "Case conflict betwen (Data) and (data)"},  // directories are visited first
        {{"ÄRGER", "ärger"}, {}, "Case conflict betwen (ÄRGER) and (ärger)"},
        {{"a", "b", "ß"}, {}, nullptr},
    };
    for (const auto& tc : cases) {
        Container c;
        for (const auto& d : tc.dirs) add_dir(c, d);
        for (const auto& f : tc.files) add_file(c, f, 1);
        auto r = AssertCaseInsensitiveSafe(c);
        if (tc.error == nullptr) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r) << tc.error;
            EXPECT_EQ(r.error().message, tc.error);
        }
    }
}

// Print lists directories, then symlinks, then files, with "-" in the size column for the first
// two. 1025 bytes print as "1.00 KiB". IsSingleFile is true for a container holding just one file.
TEST(StowPrint, FormsOfEntriesAndContainer) {
    Container c;
    add_dir(c, "bin", kModeDir | 0755);
    add_file(c, "bin/tool", 1025, 0755);
    add_link(c, "latest", "bin/tool");
    c.set_size(1025);
    EXPECT_EQ(mode_string(kModeDir | 0755), "drwxr-xr-x");
    EXPECT_EQ(mode_string(kModeSymlink | 0640), "Lrw-r-----");
    EXPECT_EQ(Stats(c), "1 files, 1 dirs, 1 symlinks");
    EXPECT_EQ(Format(c), "1.00 KiB (1 files, 1 dirs, 1 symlinks)");
    std::vector<std::string> lines;
    Print(c, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "drwxr-xr-x          - bin/",
                         "Lrwxrwxrwx          - latest -> bin/tool",
                         "-rwxr-xr-x   1.00 KiB bin/tool",
                     }));
    EXPECT_FALSE(IsSingleFile(c));
    Container one;
    add_file(one, "x", 1);
    EXPECT_TRUE(IsSingleFile(one));
}

// Apply rewrites the prefix only when it is the whole path or is followed by '/', and reports
// whether it did; the match is case-exact, so "data/x" is left as it is.
TEST(StowCaseFix, Apply) {
    pelto::stow::CaseFix fix{"Data", "data"};
    EXPECT_EQ(fix.Apply("Data"), std::make_pair(std::string("data"), true));
    EXPECT_EQ(fix.Apply("Data/x/y"), std::make_pair(std::string("data/x/y"), true));
    EXPECT_EQ(fix.Apply("DataX/y"), std::make_pair(std::string("DataX/y"), false));
    EXPECT_EQ(fix.Apply("data/x"), std::make_pair(std::string("data/x"), false));
}

// The existing 20-byte file is cut to the container's 10 bytes and a new file is zero-filled to
// its size. Modes are set exactly, "d/e/f" is created with its parents, and the directory standing
// at "link" is replaced by the link.
TEST(StowPrepare, CreatesSkeletonAndFixesSizes) {
    TempDir t;
    const auto base = t / "out/tree";
    write_file(base / "d/long", std::string(20, 'z'));
    fs::create_directories(base / "link");  // whatever stands at a link's path goes
    write_file(base / "link/inside", "x");
    Container c;
    add_dir(c, "d", kModeDir | 0750);
    add_dir(c, "d/e/f");
    add_file(c, "d/long", 10, 0600);
    add_file(c, "d/e/fresh", 10, 0755);
    add_link(c, "link", "d/long");

    ASSERT_TRUE(Prepare(c, base.string()));
    EXPECT_EQ(read_file(base / "d/long"), std::string(10, 'z'));
    EXPECT_EQ(read_file(base / "d/e/fresh"), std::string(10, '\0'));
    EXPECT_EQ(fs::status(base / "d").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(base / "d/long").permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(base / "d/e/fresh").permissions(), fs::perms(0755));
    EXPECT_TRUE(fs::is_directory(base / "d/e/f"));
    ASSERT_TRUE(fs::is_symlink(base / "link"));
    EXPECT_EQ(fs::read_symlink(base / "link"), "d/long");
}

// Paths from a patch are outside input: a hostile container must be refused
// before anything is created, and nothing may be written outside the tree.
TEST(StowPrepare, RefusesHostileContainersAndCreatesNothing) {
    // Each case adds its entries after a plain "first" directory. Prepare must fail and "out" must
    // not exist, so every check runs before anything is created. The NUL-byte case only has to
    // fail; its message is not compared.
    struct Case {
        const char* name;
        std::function<void(Container&)> build;
        const char* error;
    };
    const Case cases[] = {
        {"file climbs", [](Container& c) { add_file(c, "../x.dll", 1); }, "refusing path (../x.dll): leads outside the tree"},
        {"dir climbs", [](Container& c) { add_dir(c, "a/../../b"); }, "refusing path (a/../../b): leads outside the tree"},
        {"link climbs", [](Container& c) { add_link(c, "../l", "x"); }, "refusing path (../l): leads outside the tree"},
        {"absolute", [](Container& c) { add_file(c, "/etc/passwd", 1); }, "refusing path (/etc/passwd): not relative"},
        {"root", [](Container& c) { add_dir(c, "./"); }, "refusing path (./): names the tree's root"},
        {"empty", [](Container& c) { add_file(c, "", 1); }, "refusing path (): names the tree's root"},
        {"not utf-8", [](Container& c) { add_file(c, "bad\xff", 1); }, "refusing path (bad\xff): not valid UTF-8"},
        {"nul byte", [](Container& c) { add_file(c, std::string("a\0/..", 5), 1); }, nullptr},
        {"absolute link", [](Container& c) { add_link(c, "l", "/etc"); }, "refusing symlink (l) to (/etc): absolute target"},
        {"link leaves tree", [](Container& c) { add_link(c, "a/l", "../../x"); }, "refusing symlink (a/l) to (../../x): target leads outside the tree"},
        {"link climbs back", [](Container& c) { add_link(c, "m", "self/.."); }, "refusing symlink (m) to (self/..): target climbs back through another entry"},
        {"entry below link", [](Container& c) { add_link(c, "l", "d"); add_dir(c, "d"); add_file(c, "l/x", 1); }, "refusing path (l/x): lies below the symlink l"},
    };
    for (const auto& tc : cases) {
        TempDir t;
        Container c;
        add_dir(c, "first");
        tc.build(c);
        const auto base = t / "out";
        auto r = Prepare(c, base.string());
        ASSERT_FALSE(r) << tc.name;
        if (tc.error) {
            EXPECT_EQ(r.error().message, tc.error) << tc.name;
        }
        EXPECT_FALSE(fs::exists(base)) << tc.name;
    }

    // Inside the tree, climbing is fine.
    TempDir t;
    Container ok;
    add_dir(ok, "a");
    add_dir(ok, "a/b");
    add_link(ok, "a/b/up", "../../x");
    add_link(ok, "a/here", ".");
    EXPECT_TRUE(Prepare(ok, (t / "out").string()));
}

// The tree holds two planted links: "sub" to the outside directory and "f.txt" to the victim file.
// Making a directory or a file through "sub" and creating a file at "f.txt" are each refused, and
// the victim keeps its content.
TEST(StowPrepare, NeverWritesThroughPlantedLinks) {
    TempDir t;
    const auto base = t / "tree";
    const auto outside = t / "outside";
    write_file(outside / "victim", "precious");
    fs::create_directories(base);
    fs::create_directory_symlink(outside, base / "sub");
    fs::create_symlink(outside / "victim", base / "f.txt");

    Container dir_through;
    add_dir(dir_through, "sub/new");
    auto r1 = Prepare(dir_through, base.string());
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().message, "refusing to follow symbolic link " + (base / "sub").string());
    EXPECT_FALSE(fs::exists(outside / "new"));

    Container file_through;
    add_file(file_through, "sub/victim", 0);
    EXPECT_FALSE(Prepare(file_through, base.string()));

    Container file_at_link;
    add_file(file_at_link, "f.txt", 0);
    EXPECT_FALSE(Prepare(file_at_link, base.string()));
    EXPECT_EQ(read_file(outside / "victim"), "precious");

    // A container link over the planted one replaces the link itself, not what it points to.
    Container relink;
    add_link(relink, "sub", "elsewhere");
    ASSERT_TRUE(Prepare(relink, base.string()));
    EXPECT_EQ(fs::read_symlink(base / "sub"), "elsewhere");
    EXPECT_EQ(read_file(outside / "victim"), "precious");
}

namespace {

// create_new makes a file only where nothing stands, and opens nothing where
// something does (a link included). Answers 0, or the number of the failed check.
int create_new_fails_at(const fs::path& base, const fs::path& victim) {
    namespace beneath = pelto::stow::beneath;
    // Returns 20 to 25 for the check that failed, so a forked child can pass the number out as its
    // exit status. For create_new, an error result means refusal and an empty success means
    // something already stands there.
    fs::create_directories(base / "d");
    fs::create_directory_symlink(victim.parent_path(), base / "through");
    fs::create_symlink(victim, base / "d/link");
    write_file(base / "d/there", "kept");
    auto root = beneath::Root::open(base.string());
    if (!root) return 20;
    auto made = beneath::create_new(*root, "d/new", O_WRONLY, 0640);
    if (!made || !*made || ::write((*made)->get(), "abc", 3) != 3) return 21;
    if (read_file(base / "d/new") != "abc") return 22;
    // Each taken name, whether a file, a link to an existing file or a directory, must give an
    // empty success, not an open handle.
    for (const char* taken : {"d/new", "d/there", "d/link", "d"}) {
        auto again = beneath::create_new(*root, taken, O_WRONLY, 0640);
        if (!again || *again) return 23;
    }
    // A link on the way must be an error naming the link, not an empty success.
    auto through = beneath::create_new(*root, "through/planted", O_WRONLY, 0640);
    if (through || through.error().message != "refusing to follow symbolic link " + (base / "through").string())
        return 24;
    if (fs::exists(victim.parent_path() / "planted") || read_file(victim) != "precious" ||
        read_file(base / "d/there") != "kept")
        return 25;
    return 0;
}

}  // namespace

// Runs in-process, where openat2 is normally available.
TEST(StowBeneath, CreateNewMakesOnlyWhatIsNotThere) {
    TempDir t;
    write_file(t / "outside/victim", "precious");
    EXPECT_EQ(create_new_fails_at(t / "tree", t / "outside/victim"), 0);
}

// On a kernel without openat2 (or one a sandbox refuses) the folder-by-folder walk
// does the work: the same tree is made and the same links are refused. Runs in a
// child whose seccomp filter answers ENOSYS to openat2.
TEST(StowPrepare, SameAnswersWhereTheKernelRefusesOpenat2) {
    TempDir t;
    const auto base = t / "tree";
    const auto outside = t / "outside";
    write_file(outside / "victim", "precious");
    fs::create_directories(base);
    fs::create_directory_symlink(outside, base / "sub");

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Loads the architecture first; on anything other than x86_64 every call is allowed. On
        // x86_64 it loads the syscall number and answers openat2 with ENOSYS, letting all other
        // calls through.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        // PR_SET_NO_NEW_PRIVS must come first, or an unprivileged process may not install a
        // filter.
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            ::_exit(2);
        // Confirms the filter is active before testing Prepare; on an architecture the filter lets
        // through, the child stops here with 3.
        if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS) ::_exit(3);

        Container made;
        add_dir(made, "a");
        add_dir(made, "a/b");
        add_file(made, "a/b/f.bin", 5);
        add_file(made, "top.txt", 3);
        if (!Prepare(made, (t / "out").string())) ::_exit(4);
        if (fs::file_size(t / "out/a/b/f.bin") != 5 || fs::file_size(t / "out/top.txt") != 3) ::_exit(5);

        Container through;
        add_file(through, "sub/victim", 0);
        auto refused = Prepare(through, base.string());
        if (refused || refused.error().message != "refusing to follow symbolic link " + (base / "sub").string())
            ::_exit(6);
        if (read_file(outside / "victim") != "precious") ::_exit(7);
        ::_exit(create_new_fails_at(t / "created", outside / "victim"));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child stopped at check " << WEXITSTATUS(status);
}

// Files starting with "#!", an ELF header or the bytes written to "macho" become 0755. The
// three-byte "#!x" and plain text stay 0644. A listed file missing on disk makes the call fail
// with its name in the message.
TEST(StowPermissions, FixPermissionsMarksExecutables) {
    TempDir t;
    write_file(t / "script", "#!/bin/sh\n");
    write_file(t / "elf", std::string("\x7f" "ELF", 4) + "rest");
    write_file(t / "macho", std::string("\xcf\xfa\xed\xfe", 4));
    write_file(t / "short", "#!x");
    write_file(t / "text", "hello");
    auto c = std::make_shared<Container>();
    for (const char* name : {"script", "elf", "macho", "short", "text"}) {
        add_file(*c, name, static_cast<std::int64_t>(fs::file_size(t / name)));
    }
    pelto::fspool::FsPool pool(c, t.str());
    ASSERT_TRUE(FixPermissions(*c, pool));
    EXPECT_EQ(c->files(0).mode(), 0755u);
    EXPECT_EQ(c->files(1).mode(), 0755u);
    EXPECT_EQ(c->files(2).mode(), 0755u);
    EXPECT_EQ(c->files(3).mode(), 0644u);
    EXPECT_EQ(c->files(4).mode(), 0644u);

    add_file(*c, "missing", 10);
    auto r = FixPermissions(*c, pool);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("missing"), std::string::npos);
}
