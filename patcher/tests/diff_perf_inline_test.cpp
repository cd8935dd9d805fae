// Small files are diffed on the calling thread; these tests hold that way to
// the bytes the three concurrent tasks write.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <tuple>

#include "pelto/pwr/diff.hpp"
#include "pelto/pwr/signature.hpp"
#include "stow/pools/fspool/fspool.hpp"
#include "sync_fixture.hpp"

using namespace pelto;
using stow_test::TempDir;
using stow_test::write_file;

namespace {

constexpr std::int64_t kBlock = wsync::kBlockSize;
constexpr std::int64_t kLimit = pwr::DiffContext::kDefaultInlineLimit;

std::string random_bytes(std::size_t n, std::mt19937& rng) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

struct Written {
    std::string patch, signature;
    std::int64_t reused = 0, fresh = 0;
};

struct Trees {
    std::shared_ptr<container::Container> old_container, new_container;
    std::vector<wsync::BlockHash> old_sig;
};

Trees walk_and_sign(const TempDir& old_dir, const TempDir& new_dir) {
    Trees t;
    t.old_container = std::make_shared<container::Container>(*container::WalkDir(old_dir.str()));
    t.new_container = std::make_shared<container::Container>(*container::WalkDir(new_dir.str()));
    fspool::FsPool old_pool(t.old_container, old_dir.str());
    auto sig = pwr::ComputeSignature(Context::background(), *t.old_container, old_pool, silent_consumer());
    EXPECT_TRUE(sig);
    if (sig) t.old_sig = *sig;
    return t;
}

struct PatchRun {
    std::int64_t inline_limit = kLimit;
    int threads = 1;
    std::size_t hold_limit = std::size_t{1} << 20;
};

// Diffs the new tree into memory; the context is kept for its counts.
pelto::Result<> run_diff(const Trees& t, const TempDir& new_dir, const PatchRun& how, pwr::DiffContext& dctx,
                         const std::shared_ptr<wire::MemorySink>& patch,
                         const std::shared_ptr<wire::MemorySink>& sig) {
    fspool::FsPool pool(t.new_container, new_dir.str());
    pwr::CompressionSettings none;
    dctx.Compression = &none;
    dctx.SourceContainer = t.new_container;
    dctx.Pool = &pool;
    dctx.TargetContainer = t.old_container;
    dctx.TargetSignature = t.old_sig;
    dctx.InlineLimit = how.inline_limit;
    if (how.threads > 1) {
        dctx.Threads = how.threads;
        dctx.HoldLimit = how.hold_limit;
        dctx.NewPool = [&]() -> Result<std::unique_ptr<stow::Pool>> {
            return fspool::New(t.new_container, new_dir.str());
        };
    }
    return dctx.WritePatch(Context::background(), patch, sig);
}

pelto::Result<> try_write_patch(const Trees& t, const TempDir& new_dir, int threads) {
    pwr::DiffContext dctx;
    return run_diff(t, new_dir, {.threads = threads}, dctx, std::make_shared<wire::MemorySink>(),
                    std::make_shared<wire::MemorySink>());
}

Written write_patch(const Trees& t, const TempDir& new_dir, std::int64_t inline_limit, int threads = 1,
                    std::size_t hold_limit = std::size_t{1} << 20) {
    pwr::DiffContext dctx;
    auto patch = std::make_shared<wire::MemorySink>();
    auto sig = std::make_shared<wire::MemorySink>();
    auto r = run_diff(t, new_dir, {inline_limit, threads, hold_limit}, dctx, patch, sig);
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_TRUE(patch->closed() && sig->closed());
    return {patch->bytes(), sig->bytes(), dctx.ReusedBytes, dctx.FreshBytes};
}

void expect_same(const Written& a, const Written& b) {
    EXPECT_TRUE(a.patch == b.patch) << "patch sizes " << a.patch.size() << " / " << b.patch.size();
    EXPECT_TRUE(a.signature == b.signature) << "signature sizes " << a.signature.size() << " / "
                                            << b.signature.size();
    EXPECT_EQ(a.reused, b.reused);
    EXPECT_EQ(a.fresh, b.fresh);
}

// Old and new trees of many files whose sizes sit on and around the block
// size and the inline limit, with the edits that give every kind of series:
// unchanged, grown, shrunk, shifted, rewritten, renamed and new files.
void make_trees(const TempDir& old_dir, const TempDir& new_dir, unsigned seed, bool with_large) {
    std::mt19937 rng(seed);
    std::vector<std::int64_t> sizes = {0,          1,          100,       kBlock - 1, kBlock,    kBlock + 1,
                                       2 * kBlock, 3 * kBlock + 100,      kLimit - 1, kLimit,    kLimit + 1,
                                       kLimit + kBlock};
    for (int k = 0; k < 120; ++k) sizes.push_back(1024 + static_cast<std::int64_t>(rng() % (24 * 1024)));
    if (with_large) {
        sizes.push_back(4 * 1024 * 1024 + 12345);  // past the data cut when nothing matches
        sizes.push_back(9 * kBlock);
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto old_bytes = random_bytes(static_cast<std::size_t>(sizes[i]), rng);
        const std::string dir = "d" + std::to_string(i % 7) + "/";
        write_file(old_dir / (dir + "f" + std::to_string(i)), old_bytes);
        std::string now = old_bytes;
        std::string name = dir + "f" + std::to_string(i);
        switch (i % 6) {
            case 0: break;
            case 1: now += random_bytes(1 + rng() % 5000, rng); break;
            case 2: now = random_bytes(1 + rng() % 300, rng) + now; break;
            case 3: now.resize(now.size() / 2); break;
            case 4:
                if (!now.empty()) now[rng() % now.size()] ^= 0x5a;
                break;
            case 5: name = "moved/" + name; break;
        }
        write_file(new_dir / name, now);
    }
    // Old files sharing their blocks: the new file of the second one's path
    // must reuse the second one's blocks.
    for (const std::int64_t n : {kBlock, 2 * kBlock + 77, 3 * kBlock}) {
        const auto bytes = random_bytes(static_cast<std::size_t>(n), rng);
        const auto tag = std::to_string(n);
        write_file(old_dir / ("dup/a" + tag), bytes);
        write_file(old_dir / ("dup/b" + tag), bytes);
        write_file(new_dir / ("dup/b" + tag), "x" + bytes);
    }
    write_file(new_dir / "added/big", random_bytes(static_cast<std::size_t>(kLimit + 7), rng));
    write_file(new_dir / "added/small", random_bytes(3000, rng));
}

}  // namespace

TEST(DiffPerfInline, SmallFilesOnTheCallingThreadWriteTheSameBytesAsTheTasks) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir old_dir, new_dir;
        make_trees(old_dir, new_dir, seed, seed == 1);
        const auto trees = walk_and_sign(old_dir, new_dir);

        const auto concurrent = write_patch(trees, new_dir, -1);
        expect_same(write_patch(trees, new_dir, kLimit), concurrent);
        // Every file inline, large ones included: the 4 MiB cut and the
        // buffer compaction do not depend on how the bytes arrive.
        expect_same(write_patch(trees, new_dir, std::int64_t{64} << 20), concurrent);
        // No file inline but the empty ones.
        expect_same(write_patch(trees, new_dir, 0), concurrent);
    }
}

TEST(DiffPerfInline, WorkersDiffingFilesSideBySideWriteTheSameBytes) {
    for (unsigned seed = 1; seed <= 2; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir old_dir, new_dir;
        make_trees(old_dir, new_dir, seed, seed == 1);
        const auto trees = walk_and_sign(old_dir, new_dir);
        const auto one = write_patch(trees, new_dir, kLimit);
        // Seed 1 has a file whose patch outgrows what a worker holds before its turn.
        for (const int threads : {2, 4, 7}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            expect_same(write_patch(trees, new_dir, kLimit, threads), one);
        }
        expect_same(write_patch(trees, new_dir, -1, 3), one);
        // Workers that may keep almost nothing in memory put the rest of each
        // file's bytes in temporary files until its turn.
        expect_same(write_patch(trees, new_dir, kLimit, 4, 100), one);
        expect_same(write_patch(trees, new_dir, -1, 4, 0), one);
    }
}

TEST(DiffPerfInline, WorkersHashingFilesSideBySideGiveTheSameSignature) {
    TempDir old_dir, new_dir;
    make_trees(old_dir, new_dir, 1, true);
    const auto trees = walk_and_sign(old_dir, new_dir);
    const auto hashes = [&](int threads) {
        fspool::FsPool pool(trees.old_container, old_dir.str());
        std::vector<std::tuple<std::int64_t, std::int64_t, std::uint32_t, std::string>> out;
        auto r = pwr::ComputeSignatureToWriter(
            Context::background(), *trees.old_container, pool, silent_consumer(),
            [&](const wsync::BlockHash& h) -> Result<> {
                out.emplace_back(h.FileIndex, h.BlockIndex, h.WeakHash,
                                 std::string(reinterpret_cast<const char*>(h.StrongHash.data()), h.StrongLen));
                return {};
            },
            [&]() -> Result<std::unique_ptr<stow::Pool>> { return fspool::New(trees.old_container, old_dir.str()); },
            threads);
        EXPECT_TRUE(r) << r.error().message;
        return out;
    };
    const auto one = hashes(1);
    EXPECT_EQ(one.size(), trees.old_sig.size());
    for (const int threads : {2, 4, 7}) EXPECT_EQ(hashes(threads), one) << threads << " threads";
}

TEST(DiffPerfInline, WorkersAnswerTheErrorOfTheFirstFileThatFails) {
    TempDir old_dir, new_dir;
    make_trees(old_dir, new_dir, 4, false);
    const auto trees = walk_and_sign(old_dir, new_dir);
    // Two files gone after the walk: the earlier one's error is the answer,
    // however the workers' runs fall.
    const int n = trees.new_container->files_size();
    for (const int gone : {n / 5, n - 2}) {
        std::filesystem::remove(new_dir / trees.new_container->files(gone).path());
    }
    const auto one = try_write_patch(trees, new_dir, 1);
    ASSERT_FALSE(one);
    EXPECT_NE(one.error().message.find(trees.new_container->files(n / 5).path()), std::string::npos)
        << one.error().message;
    for (const int threads : {2, 4}) {
        const auto many = try_write_patch(trees, new_dir, threads);
        ASSERT_FALSE(many);
        EXPECT_EQ(many.error().message, one.error().message);
    }
}

TEST(DiffPerfInline, AFileThatGrewAfterTheWalkIsDiffedWhole) {
    TempDir old_dir, new_dir;
    make_trees(old_dir, new_dir, 9, false);
    const auto trees = walk_and_sign(old_dir, new_dir);
    // Past the walked size and past the limit: the inline read overflows its
    // buffer and hands what it read to the tasks.
    std::mt19937 rng(5);
    write_file(new_dir / "added/small", random_bytes(static_cast<std::size_t>(kLimit + 3 * kBlock + 9), rng));

    const auto concurrent = write_patch(trees, new_dir, -1);
    const auto inlined = write_patch(trees, new_dir, kLimit);
    expect_same(inlined, concurrent);
    EXPECT_EQ(inlined.fresh + inlined.reused, trees.new_container->size() - 3000 + kLimit + 3 * kBlock + 9);
}

TEST(DiffPerfInline, AReadErrorOfASmallFileFailsTheDiff) {
    sync_test::BrokenPool pool(9000, 5000);
    auto r = sync_test::diff_broken_pool(pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "task 3: disk on fire");
    EXPECT_TRUE(pool.closed);
}

TEST(DiffPerfInline, AReadErrorOfALargeFileFailsTheDiffThroughTheTasks) {
    // Past the inline limit: the bytes fan out to the diff and the signature.
    sync_test::BrokenPool pool(3 << 20, (1 << 20) + 12345);
    auto r = sync_test::diff_broken_pool(pool);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("task ") && r.error().message.ends_with(": disk on fire"))
        << r.error().message;
    EXPECT_TRUE(pool.closed);
}
