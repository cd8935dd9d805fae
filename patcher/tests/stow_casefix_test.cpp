// The case logic of FsPool, run against an in-memory volume that compares
// names without regard to case, behind the case-exact rules the pool relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "stow/pools/fspool/fspool.hpp"

using namespace pelto;

namespace {

// Lower-cases byte by byte through unsigned char, so bytes above 0x7F never reach tolower as
// negative values; multibyte UTF-8 letters pass through as separate bytes and are not folded as
// letters.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Splits on '/' and drops empty pieces, so "a//b/" gives {"a","b"} and "" gives nothing. The loop
// runs while start <= size so the piece after the last slash is still read. For "a/b", end=1 gives
// "a" and start=2, then end=npos becomes 3, giving "b" and start=4, which ends the loop.
std::vector<std::string> split(const std::string& rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        auto end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start) out.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Each name is stored with the spelling it was first given, but lookups go through the lower-cased
// key, so "Data" and "data" are one entry. open_read, lstat and remove go through exact, which
// resolves directories in any case but demands the last element as stored. mkdir_all and create
// refuse an element whose stored spelling differs.
class CaseInsensitiveVolume final : public stow::FileLayer {
public:
    // One entry of the tree; the map key is the folded name, and name keeps the spelling used for
    // exact comparisons and for stored().
    struct Node {
        std::string name;  // as stored
        bool dir = false;
        std::string content;
        std::map<std::string, Node> children;  // by lower-cased name
    };

    // Setup only: unlike mkdir_all it never refuses a differently cased element, and an existing
    // node keeps its first spelling. Every element but the last is marked a directory.
    void add_file(const std::string& rel, const std::string& content) {
        Node* n = &root_;
        auto parts = split(rel);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            auto& child = n->children[lower(parts[i])];
            if (child.name.empty()) child.name = parts[i];
            child.dir = i + 1 < parts.size();
            n = &child;
        }
        n->content = content;
    }

    // The path as stored on the volume, or "" when missing.
    std::string stored(const std::string& rel) {
        // Resolves each element in any case and joins the stored names: with "Data/A.bin" on the
        // volume, stored("data/a.bin") gives "Data/A.bin".
        Node* n = &root_;
        std::string out;
        for (const auto& p : split(rel)) {
            auto it = n->children.find(lower(p));
            if (it == n->children.end()) return "";
            out += (out.empty() ? "" : "/") + it->second.name;
            n = &it->second;
        }
        return out;
    }

    // The root argument is ignored. A wrongly cased last element counts as missing, giving the
    // message the first test expects.
    Result<std::unique_ptr<stow::ReadSeeker>> open_read(const std::string&, const std::string& rel) override {
        auto* n = exact(rel);
        if (!n || n->dir) return fail("open " + rel + ": file does not exist");
        return std::unique_ptr<stow::ReadSeeker>(std::make_unique<stow::BufferReader>(
            std::vector<std::uint8_t>(n->content.begin(), n->content.end())));
    }

    // Missing, including wrongly cased, is reported as EntryKind::none rather than as an error.
    Result<stow::EntryKind> lstat(const std::string&, const std::string& rel) override {
        auto* n = exact(rel);
        if (!n) return stow::EntryKind::none;
        return n->dir ? stow::EntryKind::dir : stow::EntryKind::file;
    }

    // Absent elements are created as directories with the given spelling; an existing element
    // spelled differently fails, even when it is only a directory on the way. The mode is ignored.
    Result<> mkdir_all(const std::string&, const std::string& rel, std::uint32_t) override {
        Node* n = &root_;
        for (const auto& p : split(rel)) {
            auto& child = n->children[lower(p)];
            if (child.name.empty()) {
                child.name = p;
                child.dir = true;
            } else if (child.name != p) {
                return conflict(rel);
            }
            n = &child;
        }
        return {};
    }

    // exact has already resolved the parent, so parent_of cannot return nullptr here. Erasing the
    // map entry drops the whole subtree, so non-empty directories are removed too.
    Result<> remove(const std::string&, const std::string& rel) override {
        if (!exact(rel)) return fail("remove " + rel + ": file does not exist");
        parent_of(rel)->children.erase(lower(split(rel).back()));
        return {};
    }

    // Nothing to remove, including a wrongly cased name, counts as success.
    Result<> remove_all(const std::string& root, const std::string& rel) override {
        if (!exact(rel)) return {};
        return remove(root, rel);
    }

    Result<std::unique_ptr<stow::WriteCloser>> create(const std::string&, const std::string& rel,
                                                      std::uint32_t) override {
        // The parent must resolve, in any case, to an existing directory; otherwise the same
        // message as a missing file is returned.
        Node* parent = parent_of(rel);
        if (!parent) return fail("open " + rel + ": file does not exist");
        const auto name = split(rel).back();
        auto it = parent->children.find(lower(name));
        // A new name or the exact stored spelling may be written; an entry that differs only in
        // case is a conflict rather than being overwritten.
        if (it != parent->children.end() && it->second.name != name) return conflict(rel);
        auto& node = parent->children[lower(name)];
        node.name = name;
        // Existing content is truncated, as opening for create would do.
        node.content.clear();
        // The writer keeps a pointer into the node's content; std::map does not move its nodes on
        // insertion, so the pointer stays valid until that entry is erased.
        struct Writer final : stow::WriteCloser {
            explicit Writer(std::string* out) : out_(out) {}
            Result<std::size_t> write(std::span<const std::uint8_t> d) override {
                out_->append(reinterpret_cast<const char*>(d.data()), d.size());
                return d.size();
            }
            Result<> close() override { return {}; }
            std::string* out_;
        };
        return std::unique_ptr<stow::WriteCloser>(std::make_unique<Writer>(&node.content));
    }

    Result<> rename(const std::string&, const std::string& from, const std::string& to) override {
        // Only case-only renames are supported. Lookup of from is case-insensitive, and the stored
        // name changes in place, so the key, content and children stay.
        if (lower(from) != lower(to)) return fail("rename across names is not needed here");
        Node* parent = parent_of(from);
        if (!parent) return fail("rename " + from + ": file does not exist");
        auto it = parent->children.find(lower(split(from).back()));
        if (it == parent->children.end()) return fail("rename " + from + ": file does not exist");
        it->second.name = split(to).back();
        return {};
    }

    // Gives the stored spelling of the last element, or an empty string as a success when nothing
    // matches.
    Result<std::string> disk_name(const std::string&, const std::string& rel) override {
        auto path = stored(rel);
        if (path.empty()) return std::string();
        return split(path).back();
    }

private:
    // Shared by mkdir_all and create; the first test matches on its tail.
    static std::unexpected<Error> conflict(const std::string& rel) {
        return fail("open " + rel + ": a file with a different case already exists on disk");
    }

    // Resolves every element but the last in any case, each of which must be a directory; nullptr
    // when one is missing or is a file. A single-element path yields root_.
    Node* parent_of(const std::string& rel) {
        Node* n = &root_;
        auto parts = split(rel);
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            auto it = n->children.find(lower(parts[i]));
            if (it == n->children.end() || !it->second.dir) return nullptr;
            n = &it->second;
        }
        return n;
    }

    // The entry when the last element matches exactly (the volume resolves the
    // directories on the way without regard to case).
    Node* exact(const std::string& rel) {
        // With "Data/A.bin" stored, exact("data/A.bin") finds it, while exact("data/a.bin") gives
        // nullptr.
        Node* parent = parent_of(rel);
        if (!parent) return nullptr;
        const auto name = split(rel).back();
        auto it = parent->children.find(lower(name));
        if (it == parent->children.end() || it->second.name != name) return nullptr;
        return &it->second;
    }

    // The root is a directory with an empty name and is only reached as the starting point of
    // walks.
    Node root_{"", true, "", {}};
};

// One 3-byte file "data/a.bin"; with_dir adds a "data" directory entry, which decides whether the
// pool also owns the directory's spelling.
std::shared_ptr<container::Container> data_container(bool with_dir) {
    auto c = std::make_shared<container::Container>();
    if (with_dir) {
        auto* d = c->add_dirs();
        d->set_path("data");
        d->set_mode(container::kModeDir | 0755);
    }
    auto* f = c->add_files();
    f->set_path("data/a.bin");
    f->set_size(3);
    f->set_mode(0644);
    return c;
}

}  // namespace

// The volume holds "Data/A.bin" and the pool wants "data/a.bin". Reading fails because the
// directory resolves but "A.bin" differs from "a.bin". Writing fails because create finds the same
// folded key under another spelling.
TEST(StowCaseFix, WrongCaseIsNotFoundAndConflictsOnWrite) {
    CaseInsensitiveVolume vol;
    vol.add_file("Data/A.bin", "abc");
    fspool::FsPool pool(data_container(true), "/base", &vol);
    auto r = pool.GetReader(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open data/a.bin: file does not exist");
    auto w = pool.GetWriter(0);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message.find("a file with a different case already exists on disk"), std::string::npos);
}

// FixExistingCase renames stored names to the container's spelling, shortest path first. With the
// directory, "Data" goes to "data" first, so the file is then seen as "data/A.bin" and renamed to
// "data/a.bin". Without it the directory keeps "Data".
TEST(StowCaseFix, FixExistingCaseRenamesShortestFirst) {
    struct Case {
        bool with_dir;
        std::vector<stow::CaseFix> fixes;
        std::string stored_after;
    };
    const Case cases[] = {
        {true, {{"Data", "data"}, {"data/A.bin", "data/a.bin"}}, "data/a.bin"},
        // Without the directory in the container only the file's case changes.
        {false, {{"data/A.bin", "data/a.bin"}}, "Data/a.bin"},
    };
    for (const auto& tc : cases) {
        CaseInsensitiveVolume vol;
        vol.add_file("Data/A.bin", "abc");
        fspool::FsPool pool(data_container(tc.with_dir), "/base", &vol);
        stow::CaseFixStats stats;
        std::vector<std::string> debug;
        Consumer consumer;
        // One debug message per rename is expected, the last being the file's.
        consumer.on_message = [&](std::string_view, std::string_view m) { debug.emplace_back(m); };
        // Reaches FsPool through its Pool base and cross-casts, checking that FsPool also
        // implements CaseFixerPool.
        stow::CaseFixerPool* fixer = dynamic_cast<stow::CaseFixerPool*>(static_cast<stow::Pool*>(&pool));
        ASSERT_NE(fixer, nullptr);
        ASSERT_TRUE(fixer->FixExistingCase({&stats, &consumer}));
        EXPECT_EQ(stats.Fixes, tc.fixes);
        EXPECT_EQ(vol.stored("data/a.bin"), tc.stored_after);
        ASSERT_EQ(debug.size(), tc.fixes.size());
        EXPECT_EQ(debug.back(), "Fixing: (data/A.bin) => (data/a.bin)");

        // After the renames the exact lookup succeeds, and the 3 bytes written by add_file come
        // back.
        auto r = pool.GetReader(0);
        ASSERT_TRUE(r) << r.error().message;
        std::vector<std::uint8_t> buf(3);
        ASSERT_TRUE(stow::read_full(**r, buf));
        EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");
    }
}

TEST(StowCaseFix, NothingToFixOnTheSystemLayer) {
    // On Linux the volume compares names exactly: a wrongly cased name is simply another name.
    fspool::FsPool pool(data_container(true), "/nonexistent-stow-base");
    // The base directory does not exist, yet the call succeeds and reports no renames.
    stow::CaseFixStats stats;
    ASSERT_TRUE(pool.FixExistingCase({&stats, nullptr}));
    EXPECT_TRUE(stats.Fixes.empty());
}
