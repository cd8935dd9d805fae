/*
 * Tests applying a fresh patch end to end. Each patch is built in memory with the sync_fixture
 * helpers: one header per new file, then data and block-range ops, then an end marker. It is
 * applied against an old tree written to a temp folder, and the output tree is read back. The
 * ApplyPatch fixture drives pwr::PatchFresh over a two-file old tree and checks contents, file
 * modes, refusal of symbolic links, error texts, size caps and checkpoint resume. ApplySideBySide
 * builds patcher, pool and fresh bowl by hand through apply_in, so one patch can run threaded, on
 * one thread or read from a file, and must give identical output and an identical first error.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <random>
#include <variant>

#include "pelto/pwr/patch_fresh.hpp"
#include "pelto/pwr/bowl/bowl.hpp"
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

// Deterministic noise: the same seed always gives the same bytes, so expected outputs can be
// rebuilt from the inputs; each byte is the low eight bits of one generator draw.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Lays files back to back: each offset is the running total of earlier sizes and the container
// size is their sum, e.g. {{"a",131172},{"b",4}} gives offsets 0 and 131172 and size 131176. Every
// file gets mode 0644 unless a test changes it afterwards.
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
        // a is 2*65536+100 = 131172 bytes, three blocks of which the last holds 100; b is a single
        // short block of 4. target lists them as old files 0 and 1, the indices block ranges name.
        a = random_bytes(2 * 65536 + 100, 1);
        write_file(old / "a", a);
        write_file(old / "b", "bbbb");
        target = files({{"a", static_cast<std::int64_t>(a.size())}, {"b", 4}});
    }

    // Wraps body in a patch from target to source and applies it fresh from memory, reading the
    // old tree from old and writing the new tree to out.
    Result<> apply(const container::Container& source, const std::function<void(wire::WriteContext&)>& body) {
        auto patch = make_patch(target, source, body);
        return pwr::PatchFresh({wire::memory_source(patch), old.str(), out.string(), nullptr});
    }

    TempDir old, outParent;
    // out is not created here, so each run starts with no output folder; its initializer relies on
    // outParent being declared, and so constructed, before it.
    fs::path out = outParent / "out";
    std::string a;
    container::Container target;
};

}  // namespace

TEST_F(ApplyPatch, BuildsFilesFromOperations) {
    // mixed is 3 + 65536 + 100 + 4 = 65643 bytes: "new", blocks 1 and 2 of a (one full, one of
    // 100), then b's single 4-byte block.
    auto source = files({{"same", static_cast<std::int64_t>(a.size())},
                         {"empty", 0},
                         {"mixed", 3 + 65536 + 100 + 4},
                         {"dir/tail", 100}});
    // dir/tail can only be placed once its parent is listed as a directory of the new container.
    auto* d = source.add_dirs();
    d->set_path("dir");
    d->set_mode(container::kModeDir | 0755);
    auto r = apply(source, [&](wire::WriteContext& w) {
        // A whole-file copy: whatever follows it up to the end marker is skipped.
        w.WriteMessage(sync_header(0));
        // Three blocks from block 0 of old file 0 cover all of a, which makes this the whole-file
        // copy the comment above refers to.
        w.WriteMessage(block_range(0, 0, 3));
        w.WriteMessage(data_op("ignored"));
        w.WriteMessage(end_op());
        w.WriteMessage(sync_header(1));
        // An empty data op is enough to produce the empty file.
        w.WriteMessage(data_op(""));
        w.WriteMessage(end_op());
        w.WriteMessage(sync_header(2));
        w.WriteMessage(data_op("new"));
        w.WriteMessage(block_range(0, 1, 2));  // a full block, then the short last block
        w.WriteMessage(block_range(1, 0, 1));
        w.WriteMessage(end_op());
        w.WriteMessage(sync_header(3));
        // Block 2 of a is its 100-byte tail, exactly the size declared for dir/tail.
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
    // Fixing the umask at 022 keeps the mode checks independent of the caller's umask; the old one
    // is put back at the end.
    const auto old_mask = ::umask(022);
    auto source = files({{"same", static_cast<std::int64_t>(a.size())}, {"mixed", 3 + 4}, {"open", 4}});
    // same gets 0600, open 0666 and mixed keeps 0644; the checks below show each file ends with
    // its container mode, whether it stood there before or, as with open, is new despite the
    // umask.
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
    // The planted files are longer than the new ones (by 50 and by 93 bytes), so a correct length
    // afterwards shows they were cut down, not just written over.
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

    // Each planted name gets its own fresh output folder holding only a symbolic link to a file
    // outside it; the run must fail naming the link's path and leave the outside file unchanged.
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
    // Each case pairs a new container and a patch body with the exact error text expected; every
    // case runs into its own fresh output folder.
    struct Case {
        const char* name;
        container::Container source;
        std::function<void(W&)> body;
        std::string error;
    };
    // A single new file x of 10 bytes; the old tree is still a and b, so only old file indices 0
    // and 1 are valid.
    const auto one = files({{"x", 10}});
    const Case cases[] = {
        {"end marker alone", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             // An end marker with nothing before it in the series is refused as an unknown op
             // type, printed by name.
             w.WriteMessage(end_op());
         },
         "unknown sync op type: HEY_YOU_DID_IT"},
        {"unknown op type", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             auto op = data_op("");
             // 5 is none of the op types the helpers make, so the error prints the raw number.
             op.set_type(static_cast<pwr::SyncOp_Type>(5));
             w.WriteMessage(op);
         },
         "unknown sync op type: 5"},
        {"wrong file order", files({{"x", 0}, {"y", 0}, {"z", 0}, {"w", 0}}),
         [](W& w) {
             // Files 0 and 1 get complete empty series; the next header names file 3, skipping 2,
             // and is checked against the next expected index.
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
             // Ten bytes fill x exactly, but the stream ends without an end marker, so the reader
             // reports EOF.
             w.WriteMessage(data_op("0123456789"));
         },
         "EOF"},
        {"series shorter than the file", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             // Nine bytes and then the end marker: a short series is only caught when its end
             // marker arrives.
             w.WriteMessage(data_op("012345678"));
             w.WriteMessage(end_op());
         },
         "corrupted patch: expected 'x' to be 10 B (10 bytes) after patching, but it's 9 B (9 bytes)"},
        {"series longer than the file", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             // b's whole 4-byte block followed by ten data bytes reaches 14.
             w.WriteMessage(block_range(1, 0, 1));
             w.WriteMessage(data_op("0123456789"));
             w.WriteMessage(end_op());
         },
         "corrupted patch: expected 'x' to be 10 B (10 bytes) after patching, but it's 14 B (14 bytes)"},
        {"old file index past the end", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             // With two old files, index 2 is one past the end; -1 below is refused with the same
             // message.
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
             // A negative block index is refused before any copy, printing the whole triple.
             w.WriteMessage(block_range(0, -1, 1));
         },
         "corrupted patch: invalid block range (file 0, block -1, span 1)"},
        {"zero span", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             // A span of zero is refused as invalid, like a negative block.
             w.WriteMessage(block_range(0, 0, 0));
         },
         "corrupted patch: invalid block range (file 0, block 0, span 0)"},
        {"span that overflows", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             // INT64_MAX / 4 blocks times 65536 bytes cannot fit in int64, so the range is refused
             // as invalid rather than as lying past the end.
             w.WriteMessage(block_range(0, 1, INT64_MAX / 4));
         },
         "corrupted patch: invalid block range (file 0, block 1, span 2305843009213693951)"},
        {"range past the old file", one,
         [](W& w) {
             w.WriteMessage(sync_header(0));
             // a has blocks 0 to 2; starting at 2 with span 2 would need block 3.
             w.WriteMessage(block_range(0, 2, 2));
         },
         "corrupted patch: block range 2+2 lies past the end of 'a' (3 blocks)"},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        // Pointing out at a fresh folder each time keeps a case from seeing files another left
        // behind.
        out = fresh / "out";
        auto r = apply(c.source, c.body);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
    }
}

// Each block range may copy a whole old file again: a patch of a few hundred bytes
// must not write megabytes into a file declared to hold ten.
TEST_F(ApplyPatch, NeverWritesAFilePastItsDeclaredSize) {
    // big is 1 MiB, 16 blocks of 65536, so block_range(2, 0, 16) copies it whole.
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
             // Forty whole-file copies into a 10-byte file: the error reports 1048576, the length
             // after the first copy, so applying stops at the first op that passes the declared
             // size.
             for (int i = 0; i < 40; ++i) w.WriteMessage(block_range(2, 0, 16));
             w.WriteMessage(end_op());
         },
         "1024.00 KiB (1048576 bytes)"},
        {"a range after data that fits",
         [](wire::WriteContext& w) {
             w.WriteMessage(sync_header(0));
             w.WriteMessage(data_op("0123456"));
             // Seven data bytes plus b's 4 make 11, past 10 at the very first range.
             for (int i = 0; i < 40; ++i) w.WriteMessage(block_range(1, 0, 1));
             w.WriteMessage(end_op());
         },
         "11 B (11 bytes)"},
        {"data past the size",
         [](wire::WriteContext& w) {
             w.WriteMessage(sync_header(0));
             // One data op of 65536 bytes already passes 10.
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
        // Whatever length the error reports, the file left on disk holds no more than the declared
        // 10 bytes.
        EXPECT_LE(fs::file_size(out / "x"), 10u) << c.name;
    }
}

TEST_F(ApplyPatch, RefusesAnOldTreeThatDoesNotMatchItsContainer) {
    // The patch was made against a longer "a" than the one on disk.
    write_file(old / "a", a.substr(0, a.size() - 1));
    // x declares 131172 bytes and copies a's three blocks; with 131171 on disk the copy falls one
    // byte short and the size check at the end marker catches it.
    auto whole = apply(files({{"x", static_cast<std::int64_t>(a.size())}}), [](wire::WriteContext& w) {
        w.WriteMessage(sync_header(0));
        w.WriteMessage(block_range(0, 0, 3));
        w.WriteMessage(end_op());
    });
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message,
              "corrupted patch: expected 'x' to be 128.10 KiB (131172 bytes) after patching, but it's 128.10 KiB "
              "(131171 bytes)");

    // x is "!" plus a's short last block, which should hold 100 bytes but has 99; the copy error
    // names the full block length it asked for and how many of the expected bytes arrived.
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
    // A patch with no new files, enough to get past the header; each call below leaves out one
    // parameter.
    auto patch = make_patch(target, files({}), [](wire::WriteContext&) {});
    // The first three parameters are patch source, old tree folder and output folder, and each
    // missing one has its own message.
    EXPECT_EQ(pwr::PatchFresh({nullptr, old.str(), out.string(), nullptr}).error().message,
              "PatchFreshParams.PatchReader can't be nil");
    EXPECT_EQ(pwr::PatchFresh({wire::memory_source(patch), "", out.string(), nullptr}).error().message,
              "PatchFreshParams.TargetDir can't be empty");
    EXPECT_EQ(pwr::PatchFresh({wire::memory_source(patch), old.str(), "", nullptr}).error().message,
              "PatchFreshParams.OutputDir can't be empty");
    // The parameter checks fail before anything is created, so the output folder still does not
    // exist.
    EXPECT_FALSE(fs::exists(out));
    // Replacing the first four bytes of a valid patch must fail with the wrong_magic kind, checked
    // by kind rather than text.
    auto wrong = pwr::PatchFresh({wire::memory_source("junk" + patch.substr(4)), old.str(), out.string(), nullptr});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(Error::Kind::wrong_magic));
}

TEST_F(ApplyPatch, StopsAtASavedCheckpointAndResumesFromIt) {
    // mixed is built as in BuildsFilesFromOperations: "new", a's blocks 1 and 2, then b's block.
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

    // Asks to save only until it holds a checkpoint, then answers Stop, so only the first save
    // request is taken.
    struct StopOnce final : patcher::SaveConsumer {
        std::optional<patcher::Checkpoint> saved;
        bool ShouldSave() override { return !saved; }
        Result<patcher::AfterSaveAction> Save(const patcher::Checkpoint& c) override {
            saved = c;
            return patcher::AfterSaveAction::Stop;
        }
    } stop;

    // Builds patcher, pool over the old tree and fresh bowl into out the way apply_in does; the
    // save consumer is installed only on the run without a checkpoint, so the resumed run goes to
    // the end.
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
    // Answering Stop makes Resume fail with this text instead of finishing.
    EXPECT_EQ(first.error().message, "patching was stopped after save!");
    ASSERT_TRUE(stop.saved);
    EXPECT_EQ(stop.saved->FileIndex, 1);  // saved after "new" went out
    // FileIndex 1 with offset 3 means file 0 was finished and the three bytes of "new" in mixed
    // had been written.
    EXPECT_EQ(stop.saved->RsyncCheckpoint->Offset, 3);

    // The resumed run writes into the same out folder; afterwards both files hold their full
    // contents.
    auto resumed = run(&*stop.saved);
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ(read_file(out / "first"), "one");
    EXPECT_EQ(read_file(out / "mixed"), "new" + a.substr(65536) + "bbbb");
}

// Block ranges of large new files are copied by other threads while the patch
// is read on. What comes out, and what a failure answers, must be what one
// thread gives (a patch that may save runs in one thread).
namespace {

// in_file: the patch is read from a file there (written unless it is there
// already; its long data is then copied from the file), not from memory.
Result<> apply_in(const std::string& patch, const fs::path& old_dir, const fs::path& out_dir, bool one_thread,
                  const fs::path& in_file = {}) {
    // A consumer that never saves still makes the patch one that may save, which keeps it on one
    // thread; this is how one_thread is chosen.
    struct NeverSave final : patcher::SaveConsumer {
        bool ShouldSave() override { return false; }
        Result<patcher::AfterSaveAction> Save(const patcher::Checkpoint&) override {
            return patcher::AfterSaveAction::Continue;
        }
    } never;
    // Memory is the default source; with in_file the patch is read back from disk instead.
    std::shared_ptr<wire::SeekableByteSource> source = wire::memory_source(patch);
    if (!in_file.empty()) {
        // An existing file is reused as it stands, so a caller can write it beforehand, as the
        // file-size-limit test does.
        if (!fs::exists(in_file)) write_file(in_file, patch);
        auto opened = wire::open_file_source(in_file.string());
        if (!opened) return std::unexpected(opened.error());
        source = *opened;
    }
    auto p = patcher::New(source, nullptr);
    if (!p) return std::unexpected(p.error());
    if (one_thread) (*p)->SetSaveConsumer(&never);
    auto pool = fspool::New((*p)->GetTargetContainer(), old_dir.string());
    auto b = bowl::NewFreshBowl({(*p)->GetTargetContainer(), (*p)->GetSourceContainer(), pool.get(), out_dir.string()});
    if (!b) return std::unexpected(b.error());
    // No checkpoint is passed, so the patch runs from its start.
    return (*p)->Resume(nullptr, *pool, **b);
}

constexpr std::int64_t kMiB = 1 << 20;

class ApplySideBySide : public ::testing::Test {
protected:
    void SetUp() override {
        // Old files of 2, 3 and 2 MiB (the first two end in a short block), and a small one.
        for (auto [name, size] : std::vector<std::pair<std::string, std::int64_t>>{
                 {"o0", 2 * kMiB + 777}, {"o1", 3 * kMiB + 5}, {"o2", 2 * kMiB}, {"o3", 1000}}) {
            // Seeds 10 to 13, one per old file, keep olds and the files on disk identical; list
            // keeps names and sizes for the container and the block counts.
            olds.push_back(random_bytes(static_cast<std::size_t>(size), static_cast<unsigned>(olds.size() + 10)));
            write_file(old / name, olds.back());
            list.emplace_back(name, size);
        }
        target = files(list);
    }

    // The bytes block range (file, block, span) stands for.
    std::string range(std::int64_t file, std::int64_t block, std::int64_t span) const {
        const auto& o = olds[static_cast<std::size_t>(file)];
        const auto start = static_cast<std::size_t>(block * 65536);
        // The last range is clamped to the file's end: o1 is 3 MiB + 5 bytes, 49 blocks, so
        // range(1, 48, 1) is its final 5 bytes.
        return o.substr(start, std::min<std::size_t>(static_cast<std::size_t>(span * 65536), o.size() - start));
    }

    TempDir old, outParent;
    std::vector<std::string> olds;
    std::vector<std::pair<std::string, std::int64_t>> list;
    container::Container target;
};

}  // namespace

TEST_F(ApplySideBySide, ManyFilesOfMixedOperationsComeOutAsFromOneThread) {
    using Op = std::variant<std::string, std::array<std::int64_t, 3>>;
    std::mt19937 rng(7);
    std::vector<std::vector<Op>> series;
    std::vector<std::string> expected;
    std::vector<std::pair<std::string, std::int64_t>> news;
    // Fourteen new files; all but three get a random mix of data and ranges totalling at least
    // want, which lies in [1 MiB, 3 MiB).
    for (int k = 0; k < 14; ++k) {
        std::vector<Op> ops;
        std::string bytes;
        if (k == 3) {  // small: stays with the reading thread
            ops = {Op{std::string("tiny")}, Op{std::array<std::int64_t, 3>{3, 0, 1}}};
        } else if (k == 7) {  // an old file whole
            // 49 blocks from block 0 cover all 3 MiB + 5 bytes of o1.
            ops = {Op{std::array<std::int64_t, 3>{1, 0, 49}}};
        } else if (k == 5) {  // empty
            ops = {Op{std::string()}};
        } else {
            const std::int64_t want = kMiB + static_cast<std::int64_t>(rng() % (2 * kMiB));
            std::int64_t size = 0;
            // Ops are added until size reaches want, so a file may pass want by up to one op.
            while (size < want) {
                if (rng() % 3 == 0) {
                    ops.emplace_back(random_bytes(1 + rng() % 70000, rng()));
                    size += static_cast<std::int64_t>(std::get<std::string>(ops.back()).size());
                } else {
                    // Ranges draw only from o0 to o2; span is 1 to 8 but never exceeds blocks -
                    // block, so every range ends within its old file.
                    const std::int64_t file = rng() % 3;
                    const std::int64_t blocks = wsync::ComputeNumBlocks(list[static_cast<std::size_t>(file)].second);
                    const std::int64_t block = rng() % blocks;
                    const std::int64_t span = 1 + rng() % std::min<std::int64_t>(8, blocks - block);
                    ops.emplace_back(std::array<std::int64_t, 3>{file, block, span});
                    size += static_cast<std::int64_t>(range(file, block, span).size());
                }
            }
        }
        // The expected bytes are the ops concatenated, with range() standing in for each block
        // range.
        for (const auto& op : ops) {
            if (const auto* d = std::get_if<std::string>(&op)) bytes += *d;
            else bytes += range((*std::get_if<1>(&op))[0], (*std::get_if<1>(&op))[1], (*std::get_if<1>(&op))[2]);
        }
        news.emplace_back("n/" + std::to_string(k), static_cast<std::int64_t>(bytes.size()));
        expected.push_back(std::move(bytes));
        series.push_back(std::move(ops));
    }
    auto source = files(news);
    // Every new file lies under n, so n is listed as a directory.
    auto* d = source.add_dirs();
    d->set_path("n");
    d->set_mode(container::kModeDir | 0755);
    const auto patch = make_patch(target, source, [&](wire::WriteContext& w) {
        for (std::size_t k = 0; k < series.size(); ++k) {
            w.WriteMessage(sync_header(static_cast<std::int64_t>(k)));
            for (const auto& op : series[k]) {
                if (const auto* data = std::get_if<std::string>(&op)) w.WriteMessage(data_op(*data));
                else w.WriteMessage(block_range((*std::get_if<1>(&op))[0], (*std::get_if<1>(&op))[1],
                                                (*std::get_if<1>(&op))[2]));
            }
            w.WriteMessage(end_op());
        }
    });

    // The same patch runs three ways: threaded from memory, on one thread, and threaded from a
    // patch file; both threaded trees must match the one-thread tree.
    auto side = apply_in(patch, old.path(), outParent / "side", false);
    ASSERT_TRUE(side) << side.error().message;
    auto one = apply_in(patch, old.path(), outParent / "one", true);
    ASSERT_TRUE(one) << one.error().message;
    auto from_file = apply_in(patch, old.path(), outParent / "file", false, outParent / "patch");
    ASSERT_TRUE(from_file) << from_file.error().message;
    EXPECT_EQ(snapshot(outParent / "side"), snapshot(outParent / "one"));
    EXPECT_EQ(snapshot(outParent / "file"), snapshot(outParent / "one"));
    // Comparing with == inside EXPECT_TRUE means a mismatch prints the file name but not megabytes
    // of contents.
    for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_TRUE(read_file(outParent / "side" / news[k].first) == expected[k]) << news[k].first;
}

TEST_F(ApplySideBySide, TheFirstFailureInPatchOrderIsTheAnswer) {
    // o0 is shorter on disk than the patch was made for: copying its block 16
    // on fails on whichever thread copies it.
    write_file(old / "o0", olds[0].substr(0, kMiB + 10));
    // Opens a series with 4 data bytes and 32 blocks of o1 and leaves it open for the case to
    // finish.
    const auto big = [](wire::WriteContext& w, std::int64_t file) {  // 2 MiB of o1, fine
        w.WriteMessage(sync_header(file));
        w.WriteMessage(data_op("head"));
        w.WriteMessage(block_range(1, 0, 32));
    };
    struct Case {
        const char* name;
        std::function<void(wire::WriteContext&)> body;
        std::string error;
    };
    // o0 on disk keeps 10 bytes from block 16 on; a 4-block copy asks for 262144 bytes and a
    // 2-block copy for 131072.
    const std::string short4 = "While copying 262144 bytes: old file 0 ended after 10 of 262144 bytes";
    const std::string short2 = "While copying 131072 bytes: old file 0 ended after 10 of 131072 bytes";
    const std::vector<Case> cases = {
        {"a failed copy before the reader's own failure in a later file",
         [&](wire::WriteContext& w) {
             big(w, 0);
             w.WriteMessage(block_range(0, 16, 4));
             w.WriteMessage(end_op());
             big(w, 1);
             w.WriteMessage(end_op());  // short of its size
         },
         short4},
        {"two failed copies: the earlier file's",
         [&](wire::WriteContext& w) {
             big(w, 0);
             // File 0 here is complete and valid; files 1 (2 blocks) and 2 (4 blocks) both fail to
             // copy, and file 1's failure is the one reported.
             w.WriteMessage(block_range(1, 0, 4));
             w.WriteMessage(end_op());
             big(w, 1);
             w.WriteMessage(block_range(0, 16, 2));
             w.WriteMessage(end_op());
             big(w, 2);
             w.WriteMessage(block_range(0, 16, 4));
             w.WriteMessage(end_op());
         },
         short2},
        {"a failed copy before the reader's failure in the same file",
         [&](wire::WriteContext& w) {
             big(w, 0);
             // The failed copy precedes the bad old file index in the series, so it is reported
             // even though the reader meets the bad index too.
             w.WriteMessage(block_range(0, 16, 4));
             w.WriteMessage(block_range(1, 0, 1));
             w.WriteMessage(block_range(9, 0, 1));  // no such old file
             w.WriteMessage(end_op());
         },
         short4},
        {"the reader's failure before a copy that would fail",
         [&](wire::WriteContext& w) {
             big(w, 0);
             w.WriteMessage(block_range(1, 48, 2));  // past the end of o1
             w.WriteMessage(end_op());
             big(w, 1);
             w.WriteMessage(block_range(0, 16, 4));
             w.WriteMessage(end_op());
         },
         "corrupted patch: block range 48+2 lies past the end of 'o1' (49 blocks)"},
    };
    // x and z come to 4 + 2097152 + 262144 = 2359300 bytes; y is two blocks shorter, 2228228, to
    // fit its 2-block range, and a series with only big's 2097156 bytes falls short of either.
    const std::int64_t size = 4 + 2 * kMiB + 4 * 65536;
    const auto source = files({{"x", size}, {"y", size - 2 * 65536}, {"z", size}});
    int n = 0;
    for (const auto& c : cases) {
        const auto patch = make_patch(target, source, c.body);
        // Each case gets its own numbered folder with separate side and one outputs.
        const auto at = outParent / std::to_string(n++);
        auto side = apply_in(patch, old.path(), at / "side", false);
        auto one = apply_in(patch, old.path(), at / "one", true);
        ASSERT_FALSE(side) << c.name;
        ASSERT_FALSE(one) << c.name;
        EXPECT_EQ(side.error().message, c.error) << c.name;
        EXPECT_EQ(one.error().message, c.error) << c.name;
    }
}

TEST_F(ApplySideBySide, AFailedWriteOnAnotherThreadIsTheAnswer) {
    // A file size limit makes the kernel refuse writes past 1 MiB + 64 KiB; the
    // patch runs in a child so the limit stays there.
    const auto source = files({{"x", 2 * kMiB}, {"y", 2 * kMiB}});
    // Both files copy o2 whole, 32 blocks or 2 MiB, past the limit the child will have.
    const auto patch = make_patch(target, source, [](wire::WriteContext& w) {
        for (int file = 0; file < 2; ++file) {
            w.WriteMessage(sync_header(file));
            w.WriteMessage(block_range(2, 0, 32));
            w.WriteMessage(end_op());
        }
    });
    // The same with data read from the patch file (copied from it by another thread).
    const std::string chunk = random_bytes(64 * 1024, 3);
    // Thirty-two 64 KiB data ops make 2 MiB of data in one file.
    const auto data_patch = make_patch(target, files({{"d", 2 * kMiB}}), [&](wire::WriteContext& w) {
        w.WriteMessage(sync_header(0));
        for (int i = 0; i < 32; ++i) w.WriteMessage(data_op(chunk));
        w.WriteMessage(end_op());
    });
    write_file(outParent / "patch", data_patch);  // past the limit the child will have
    const auto report = outParent / "report";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit both 1 MiB + 64 KiB, 1114112 bytes.
        const rlimit limit{static_cast<rlim_t>(kMiB + 65536), static_cast<rlim_t>(kMiB + 65536)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string text;
        // Four runs in order: the block-copy patch threaded then on one thread, then the data
        // patch from its file threaded then on one thread; outputs are removed after each pair.
        for (const auto& [p, in_file] : {std::pair{patch, fs::path()}, std::pair{data_patch, outParent / "patch"}}) {
            auto side = apply_in(p, old.path(), outParent / "side", false, in_file);
            auto one = apply_in(p, old.path(), outParent / "one", true, in_file);
            text += (side ? std::string("applied") : side.error().message) + "\n" +
                    (one ? std::string("applied") : one.error().message) + "\n";
            fs::remove_all(outParent / "side");
            fs::remove_all(outParent / "one");
        }
        // The results go to a small report file for the parent to check, since the child's test
        // assertions are not what the parent sees.
        write_file(report, text);
        ::_exit(0);
    }
    int status = 0;
    // The child must exit normally with 0; a death by signal fails here.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string copied = "copy_file_range: File too large\n";
    const std::string side_written = "write " + (outParent / "side" / "d").string() + ": File too large\n";
    const std::string one_written = "write " + (outParent / "one" / "d").string() + ": File too large\n";
    // Both block-copy runs fail in copy_file_range and both data runs in write on their output
    // path, so the error is the same threaded or not.
    EXPECT_EQ(read_file(report), copied + copied + side_written + one_written);
}
