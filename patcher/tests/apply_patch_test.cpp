#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "pelto/pwr/patch_fresh.hpp"
#include "pelto/pwr/patcher/patcher.hpp"
#include "pelto/wire/source.hpp"
#include "stow/pools/fspool/fspool.hpp"
#include "sync_fixture.hpp"

using namespace pelto;
using namespace sync_test;
using stow_test::read_file;
using stow_test::TempDir;
using stow_test::write_file;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

container::Container files(const std::vector<std::pair<std::string, std::int64_t>>& list) {
    container::Container c;
    std::int64_t offset = 0;
    for (const auto& [path, size] : list) {
        auto* f = c.add_files();
        f->set_path(path);
        f->set_mode(0644);
        f->set_size(size);
        f->set_offset(offset);
        offset += size;
    }
    c.set_size(offset);
    return c;
}

class ApplyPatch : public ::testing::Test {
protected:
    void SetUp() override {
        a = random_bytes(2 * 65536 + 100, 1);
        write_file(old / "a", a);
        write_file(old / "b", "bbbb");
        target = files({{"a", static_cast<std::int64_t>(a.size())}, {"b", 4}});
    }

    Result<> apply(const container::Container& source, const std::function<void(wire::WriteContext&)>& body) {
        auto patch = make_patch(target, source, body);
        return pwr::PatchFresh({wire::memory_source(patch), old.str(), out.string(), nullptr});
    }

    TempDir old, outParent;
    fs::path out = outParent / "out";
    std::string a;
    container::Container target;
};

}  // namespace

TEST_F(ApplyPatch, BuildsFilesFromOperations) {
    auto source = files({{"same", static_cast<std::int64_t>(a.size())},
                         {"empty", 0},
                         {"mixed", 3 + 65536 + 100 + 4},
                         {"dir/tail", 100}});
    auto* d = source.add_dirs();
    d->set_path("dir");
    d->set_mode(container::kModeDir | 0755);
    auto r = apply(source, [&](wire::WriteContext& w) {
        // A whole-file copy: whatever follows it up to the end marker is skipped.
        w.WriteMessage(sync_header(0));
        w.WriteMessage(block_range(0, 0, 3));
        w.WriteMessage(data_op("ignored"));
        w.WriteMessage(end_op());
        w.WriteMessage(sync_header(1));
        w.WriteMessage(data_op(""));
        w.WriteMessage(end_op());
        w.WriteMessage(sync_header(2));
        w.WriteMessage(data_op("new"));
        w.WriteMessage(block_range(0, 1, 2));  // a full block, then the short last block
        w.WriteMessage(block_range(1, 0, 1));
        w.WriteMessage(end_op());
        w.WriteMessage(sync_header(3));
        w.WriteMessage(block_range(0, 2, 1));
        w.WriteMessage(end_op());
        w.WriteMessage(data_op("bytes after the last series are never read"));
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(out / "same"), a);
    EXPECT_EQ(read_file(out / "empty"), "");
    EXPECT_EQ(read_file(out / "mixed"), "new" + a.substr(65536) + "bbbb");
    EXPECT_EQ(read_file(out / "dir/tail"), a.substr(2 * 65536));
    EXPECT_EQ(read_file(old / "a"), a);  // the target is only read
}

// Files are created as they are written; what already stands in the output
// folder is overwritten to the new length, and a link there is never followed.
TEST_F(ApplyPatch, OverwritesWhatStandsInTheOutputFolderButNoLink) {
    const auto old_mask = ::umask(022);
    auto source = files({{"same", static_cast<std::int64_t>(a.size())}, {"mixed", 3 + 4}, {"open", 4}});
    source.mutable_files(0)->set_mode(0600);
    source.mutable_files(2)->set_mode(0666);  // wider than the umask lets a new file be
    const auto body = [](wire::WriteContext& w) {
        w.WriteMessage(sync_header(0));
        w.WriteMessage(block_range(0, 0, 3));
        w.WriteMessage(end_op());
        w.WriteMessage(sync_header(1));
        w.WriteMessage(data_op("new"));
        w.WriteMessage(block_range(1, 0, 1));
        w.WriteMessage(end_op());
        w.WriteMessage(sync_header(2));
        w.WriteMessage(block_range(1, 0, 1));
        w.WriteMessage(end_op());
    };
    write_file(out / "same", std::string(a.size() + 50, 'z'));
    write_file(out / "mixed", std::string(100, 'z'));
    auto r = apply(source, body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(out / "same"), a);
    EXPECT_EQ(read_file(out / "mixed"), "newbbbb");
    EXPECT_EQ(read_file(out / "open"), "bbbb");
    EXPECT_EQ(fs::status(out / "same").permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(out / "mixed").permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(out / "open").permissions(), fs::perms(0666));

    for (const char* planted : {"same", "mixed"}) {
        TempDir fresh, outside;
        out = fresh / "out";
        write_file(outside / "victim", "precious");
        fs::create_directories(out);
        fs::create_symlink(outside / "victim", out / planted);
        auto refused = apply(source, body);
        ASSERT_FALSE(refused) << planted;
        EXPECT_EQ(refused.error().message, "refusing to follow symbolic link " + (out / planted).string()) << planted;
        EXPECT_EQ(read_file(outside / "victim"), "precious") << planted;
    }
    ::umask(old_mask);
}

TEST_F(ApplyPatch, RefusesBrokenPatches) {
    using W = wire::WriteContext;
    struct Case {
        const char* name;
        container::Container source;
        std::function<void(W&)> body;
        std::string error;
    };
    const auto one = files({{"x", 10}});
    const Case cases[] = {
        {"end marker alone", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(end_op());
         },
         "unknown sync op type: HEY_YOU_DID_IT"},
        {"unknown op type", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             auto op = data_op("");
             op.set_type(static_cast<pwr::SyncOp_Type>(5));
             w.WriteMessage(op);
         },
         "unknown sync op type: 5"},
        {"wrong file order", files({{"x", 0}, {"y", 0}, {"z", 0}, {"w", 0}}),
         [](W& w) {
             for (int i : {0, 1}) {
                 w.WriteMessage(sync_header(i));
                 w.WriteMessage(data_op(""));
                 w.WriteMessage(end_op());
             }
             w.WriteMessage(sync_header(3));
         },
         "corrupted patch or internal error: expected file 2, got file 3"},
        {"unknown series kind", one, [](W& w) { w.WriteMessage(sync_header(0, 7)); },
         "unknown patch series kind 7 for 'x'"},
        {"ends inside a series", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(data_op("0123456789"));
         },
         "EOF"},
        {"series shorter than the file", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(data_op("012345678"));
             w.WriteMessage(end_op());
         },
         "corrupted patch: expected 'x' to be 10 B (10 bytes) after patching, but it's 9 B (9 bytes)"},
        {"series longer than the file", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(block_range(1, 0, 1));
             w.WriteMessage(data_op("0123456789"));
             w.WriteMessage(end_op());
         },
         "corrupted patch: expected 'x' to be 10 B (10 bytes) after patching, but it's 14 B (14 bytes)"},
        {"old file index past the end", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(block_range(2, 0, 1));
         },
         "corrupted patch: block range names old file 2, but the old tree has 2 files"},
        {"negative old file index", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(block_range(-1, 1, 1));
         },
         "corrupted patch: block range names old file -1, but the old tree has 2 files"},
        {"negative block index", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(block_range(0, -1, 1));
         },
         "corrupted patch: invalid block range (file 0, block -1, span 1)"},
        {"zero span", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(block_range(0, 0, 0));
         },
         "corrupted patch: invalid block range (file 0, block 0, span 0)"},
        {"span that overflows", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(block_range(0, 1, INT64_MAX / 4));
         },
         "corrupted patch: invalid block range (file 0, block 1, span 2305843009213693951)"},
        {"range past the old file", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(block_range(0, 2, 2));
         },
         "corrupted patch: block range 2+2 lies past the end of 'a' (3 blocks)"},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        out = fresh / "out";
        auto r = apply(c.source, c.body);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
    }
}

// Each block range may copy a whole old file again: a patch of a few hundred bytes
// must not write megabytes into a file declared to hold ten.
TEST_F(ApplyPatch, NeverWritesAFilePastItsDeclaredSize) {
    write_file(old / "big", random_bytes(1 << 20, 2));
    target = files({{"a", static_cast<std::int64_t>(a.size())}, {"b", 4}, {"big", 1 << 20}});
    struct Case {
        const char* name;
        std::function<void(wire::WriteContext&)> body;
        std::string reached;
    };
    const Case cases[] = {
        {"repeated whole-file ranges",
         [](wire::WriteContext& w) {
             w.WriteMessage(sync_header(0));
             for (int i = 0; i < 40; ++i) w.WriteMessage(block_range(2, 0, 16));
             w.WriteMessage(end_op());
         },
         "1024.00 KiB (1048576 bytes)"},
        {"a range after data that fits",
         [](wire::WriteContext& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(data_op("0123456"));
             for (int i = 0; i < 40; ++i) w.WriteMessage(block_range(1, 0, 1));
             w.WriteMessage(end_op());
         },
         "11 B (11 bytes)"},
        {"data past the size",
         [](wire::WriteContext& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(data_op(std::string(65536, 'x')));
             w.WriteMessage(end_op());
         },
         "64.00 KiB (65536 bytes)"},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        out = fresh / "out";
        auto r = apply(files({{"x", 10}}), c.body);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, "corrupted patch: expected 'x' to be 10 B (10 bytes) after patching, but it's " +
                                         c.reached)
            << c.name;
        EXPECT_LE(fs::file_size(out / "x"), 10u) << c.name;
    }
}

TEST_F(ApplyPatch, RefusesAnOldTreeThatDoesNotMatchItsContainer) {
    // The patch was made against a longer "a" than the one on disk.
    write_file(old / "a", a.substr(0, a.size() - 1));
    auto whole = apply(files({{"x", static_cast<std::int64_t>(a.size())}}), [](wire::WriteContext& w) {
        w.WriteMessage(sync_header(0));
        w.WriteMessage(block_range(0, 0, 3));
        w.WriteMessage(end_op());
    });
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message,
              "corrupted patch: expected 'x' to be 128.10 KiB (131172 bytes) after patching, but it's 128.10 KiB "
              "(131171 bytes)");

    auto ranged = apply(files({{"x", 101}}), [](wire::WriteContext& w) {
        w.WriteMessage(sync_header(0));
        w.WriteMessage(data_op("!"));
        w.WriteMessage(block_range(0, 2, 1));
        w.WriteMessage(end_op());
    });
    ASSERT_FALSE(ranged);
    EXPECT_EQ(ranged.error().message, "While copying 65536 bytes: old file 0 ended after 99 of 100 bytes");
}

TEST_F(ApplyPatch, RefusesMissingParameters) {
    auto patch = make_patch(target, files({}), [](wire::WriteContext&) {});
    EXPECT_EQ(pwr::PatchFresh({nullptr, old.str(), out.string(), nullptr}).error().message,
              "PatchFreshParams.PatchReader can't be nil");
    EXPECT_EQ(pwr::PatchFresh({wire::memory_source(patch), "", out.string(), nullptr}).error().message,
              "PatchFreshParams.TargetDir can't be empty");
    EXPECT_EQ(pwr::PatchFresh({wire::memory_source(patch), old.str(), "", nullptr}).error().message,
              "PatchFreshParams.OutputDir can't be empty");
    EXPECT_FALSE(fs::exists(out));
    auto wrong = pwr::PatchFresh({wire::memory_source("junk" + patch.substr(4)), old.str(), out.string(), nullptr});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(Error::Kind::wrong_magic));
}

TEST_F(ApplyPatch, StopsAtASavedCheckpointAndResumesFromIt) {
    auto source = files({{"first", 3}, {"mixed", 3 + 65536 + 100 + 4}});
    auto patch = make_patch(target, source, [](wire::WriteContext& w) {
        w.WriteMessage(sync_header(0));
        w.WriteMessage(data_op("one"));
        w.WriteMessage(end_op());
        w.WriteMessage(sync_header(1));
        w.WriteMessage(data_op("new"));
        w.WriteMessage(block_range(0, 1, 2));
        w.WriteMessage(block_range(1, 0, 1));
        w.WriteMessage(end_op());
    });

    struct StopOnce final : patcher::SaveConsumer {
        std::optional<patcher::Checkpoint> saved;
        bool ShouldSave() override { return !saved; }
        Result<patcher::AfterSaveAction> Save(const patcher::Checkpoint& c) override {
            saved = c;
            return patcher::AfterSaveAction::Stop;
        }
    } stop;

    auto run = [&](const patcher::Checkpoint* from) -> Result<> {
        auto p = patcher::New(wire::memory_source(patch), nullptr);
        if (!p) return std::unexpected(p.error());
        if (!from) (*p)->SetSaveConsumer(&stop);
        auto pool = fspool::New((*p)->GetTargetContainer(), old.str());
        auto b = bowl::NewFreshBowl({(*p)->GetTargetContainer(), (*p)->GetSourceContainer(), pool.get(), out.string()});
        if (!b) return std::unexpected(b.error());
        return (*p)->Resume(from, *pool, **b);
    };
    auto first = run(nullptr);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "patching was stopped after save!");
    ASSERT_TRUE(stop.saved);
    EXPECT_EQ(stop.saved->FileIndex, 1);  // saved after "new" went out
    EXPECT_EQ(stop.saved->RsyncCheckpoint->Offset, 3);

    auto resumed = run(&*stop.saved);
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ(read_file(out / "first"), "one");
    EXPECT_EQ(read_file(out / "mixed"), "new" + a.substr(65536) + "bbbb");
}
