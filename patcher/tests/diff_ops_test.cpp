/*
 * Tests the block diff and the patch round trip. Old files are signed block by block and the new
 * file is diffed against a library of those hashes. Each operation is recorded as text and also
 * replayed against the old bytes, so every case checks both the op sequence and that the ops
 * rebuild the new file. Generated old and new trees are then diffed into memory, the patch is
 * applied to a fresh folder, and the result and the side signature are compared with the new tree.
 * Further tests cover missing settings, vanished files and read errors.
 */
#include <gtest/gtest.h>

#include <random>

#include "pelto/pwr/diff.hpp"
#include "pelto/pwr/patch_fresh.hpp"
#include "pelto/pwr/signature.hpp"
#include "pelto/wire/source.hpp"
#include "stow/pools/fspool/fspool.hpp"
#include "sync_fixture.hpp"

using namespace pelto;
using namespace sync_test;
using stow_test::TempDir;
using stow_test::write_file;

namespace {

// Fills n bytes from the caller's generator, so callers that share one generator get a
// reproducible series of different buffers.
std::string random_bytes(std::size_t n, std::mt19937& rng) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The same seed and length always give the same bytes, and the test cases rely on this to build
// identical content more than once.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    return random_bytes(n, rng);
}

// Signs each file with its position in the list as its file index and collects every block hash in
// order. diff_ops uses these indexes to find the old bytes that a reuse op points at.
std::vector<wsync::BlockHash> sign_files(const std::vector<std::string>& files) {
    wsync::Context hctx;
    std::vector<wsync::BlockHash> out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        stow::BufferReader reader(std::vector<std::uint8_t>(files[i].begin(), files[i].end()));
        auto r = hctx.CreateSignature(Context::background(), static_cast<std::int64_t>(i), reader,
                                      [&](const wsync::BlockHash& h) -> Result<> {
                                          out.push_back(h);
                                          return {};
                                      });
        EXPECT_TRUE(r);
    }
    return out;
}

// "R<file>:<block>+<span>" or "D<length>" per operation.
std::vector<std::string> diff_ops(const std::vector<std::string>& old_files, const std::string& new_file,
                                  std::int64_t preferred) {
    auto hashes = sign_files(old_files);
    // The library indexes every old block hash, so ComputeDiff can look up candidate matches for
    // each window of the new file.
    wsync::BlockLibrary library(hashes);
    wsync::Context hctx;
    stow::BufferReader reader(std::vector<std::uint8_t>(new_file.begin(), new_file.end()));
    std::vector<std::string> ops;
    std::string rebuilt;
    auto r = hctx.ComputeDiff(reader, library,
                              [&](const wsync::Operation& op) -> Result<> {
                                  if (op.Type == wsync::OpType::Data) {
                                      ops.push_back("D" + std::to_string(op.Data.size()));
                                      rebuilt.append(reinterpret_cast<const char*>(op.Data.data()), op.Data.size());
                                  } else {
                                      ops.push_back("R" + std::to_string(op.FileIndex) + ":" +
                                                    std::to_string(op.BlockIndex) + "+" +
                                                    std::to_string(op.BlockSpan));
                                      // Replays a reuse op with 65536-byte blocks. Block 3 of a
                                      // 196708-byte file starts at 196608, and substr clamps the
                                      // span to the 100 bytes left. The min keeps a start past the
                                      // end from throwing.
                                      const auto& f = old_files[static_cast<std::size_t>(op.FileIndex)];
                                      rebuilt += f.substr(std::min<std::size_t>(f.size(), op.BlockIndex * 65536),
                                                          op.BlockSpan * 65536);
                                  }
                                  return {};
                              },
                              preferred);
    EXPECT_TRUE(r);
    // Rebuilding the file from the ops shows that they are complete and in order, not only that
    // their text matches.
    EXPECT_EQ(rebuilt, new_file);
    return ops;
}

}  // namespace

TEST(DiffOps, OperationSequences) {
    // three is three full blocks plus 100 bytes, so its fourth block is short; other is exactly
    // one block.
    const auto three = random_bytes(3 * 65536 + 100, 1);
    const auto other = random_bytes(65536, 2);
    const auto zeros = std::string(200000, '\0');
    const auto big = random_bytes(9437189, 3);
    // preferred is the old file index favoured when identical blocks exist in several files; with
    // -1 the earlier file's block is used, as the last two same-block cases show.
    struct Case {
        const char* name;
        std::vector<std::string> old_files;
        std::string new_file;
        std::int64_t preferred;
        std::vector<std::string> ops;
    };
    // Worked numbers: inserting one byte at the front gives D1, then old blocks 0 and 1, then the
    // remaining 65536 + 100 bytes as one D65636. 200000 zeros are three full blocks, each matching
    // the first zero block as a separate op, plus a 3392-byte tail that matches the short block 3.
    // For 9437189 unrelated bytes, no data op exceeds 4194304 bytes and the five lengths sum to
    // the file size.
    const Case cases[] = {
        {"unchanged full blocks", {three.substr(0, 3 * 65536)}, three.substr(0, 3 * 65536), 0, {"R0:0+3"}},
        {"unchanged with a short last block", {other, three}, three, 1, {"R1:0+4"}},
        {"empty new file", {three}, "", 0, {"D0"}},
        {"byte inserted at the front", {three}, "!" + three, 0, {"D1", "R0:0+2", "D65636"}},
        {"zero blocks match the first candidate", {zeros}, zeros, 0, {"R0:0+1", "R0:0+1", "R0:0+1", "R0:3+1"}},
        {"nothing in common", {three}, big, 0, {"D4194304", "D65537", "D4194304", "D65536", "D917508"}},
        {"same block, path of the second file", {other, other}, other, 1, {"R1:0+1"}},
        {"same block, path absent from the old tree", {other, other}, other, -1, {"R0:0+1"}},
        {"moved content", {three, other}, other + three.substr(65536, 65536) + "tail", -1,
         {"R1:0+1", "R0:1+1", "D4"}},
    };
    for (const auto& c : cases) EXPECT_EQ(diff_ops(c.old_files, c.new_file, c.preferred), c.ops) << c.name;
}

namespace {

// A small old tree and a new tree made from it by the changes a release makes.
void make_trees(const fs::path& old_root, const fs::path& new_root, unsigned seed) {
    // Every choice comes from one seeded generator, so a given seed always yields the same pair of
    // trees.
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // The sizes sit on and around the 65536-byte block boundary, and include empty and one-byte
    // files.
    const std::size_t sizes[] = {0, 1, 100, 65535, 65536, 65537, 131072 + 7, 200000};
    std::vector<std::pair<std::string, std::string>> olds;
    for (int i = 0; i < 8; ++i) {
        // Files 0, 3 and 6 go under sub/, which gives the walk a nested folder.
        std::string path = (i % 3 == 0 ? "sub/" : "") + std::string("f") + std::to_string(i);
        olds.emplace_back(path, random_bytes(sizes[pick(std::size(sizes))], rng));
        write_file(old_root / path, olds.back().second);
    }
    fs::create_directories(old_root / "gone/deeper");
    fs::create_symlink("f1", old_root / "link");

    for (std::size_t i = 0; i < olds.size(); ++i) {
        auto [path, data] = olds[i];
        // Each old file takes one of seven edits. The edited copy is written under its possibly
        // changed path unless the edit deletes it.
        switch (pick(7)) {
            case 0: break;  // unchanged
            case 1:         // bytes changed in place
                for (int k = 0; k < 5 && !data.empty(); ++k) data[pick(data.size())] ^= 0x5A;
                break;
            case 2:  // bytes inserted
                data.insert(data.empty() ? 0 : pick(data.size()), random_bytes(1 + pick(70000), rng));
                break;
            case 3:  // bytes removed
                if (!data.empty()) {
                    auto at = pick(data.size());
                    // pick(n - at + 1) lies in 0..n-at, so the erased run can be empty or can
                    // reach the end of the file.
                    data.erase(at, pick(data.size() - at + 1));
                }
                break;
            case 4:  // renamed
                path = "renamed/" + path + ".moved";
                break;
            case 5:  // content moved in from another file
                // Prepends the next file's old bytes, wrapping from the last file to the first, so
                // a new file can reuse blocks from another old file.
                data = olds[(i + 1) % olds.size()].second + data;
                break;
            case 6:  // deleted
                // continue skips the write, so the file is absent from the new tree.
                continue;
        }
        // Even-indexed files get mode 0644 and odd-indexed files 0755, so the new tree has mixed
        // modes.
        write_file(new_root / path, data, i % 2 == 0 ? 0644 : 0755);
    }
    write_file(new_root / "added/new.bin", random_bytes(sizes[pick(std::size(sizes))], rng));
    write_file(new_root / "added/empty", "");
    fs::create_directories(new_root / "fresh/dir");
    fs::create_directories(new_root / "sub");
    // The new tree adds a link into another folder and points link at f2 instead of f1, so both
    // link creation and a changed target are covered.
    fs::create_symlink("../added/new.bin", new_root / "sub/link");
    fs::create_symlink("f2", new_root / "link");
}

}  // namespace

TEST(DiffRoundTrip, ApplyRebuildsTheNewTree) {
    // Six seeds give six different mixes of edits.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir old_dir, new_dir, out_parent;
        make_trees(old_dir.path(), new_dir.path(), seed);
        const auto out = out_parent / "out";

        auto old_c = container::WalkDir(old_dir.str());
        auto new_c = container::WalkDir(new_dir.str());
        ASSERT_TRUE(old_c && new_c);
        // FsPool and DiffContext take the walked containers as shared pointers.
        auto old_container = std::make_shared<container::Container>(*old_c);
        auto new_container = std::make_shared<container::Container>(*new_c);

        fspool::FsPool old_pool(old_container, old_dir.str());
        // The diff matches new blocks against this signature of the old tree.
        auto old_sig = pwr::ComputeSignature(Context::background(), *old_container, old_pool, silent_consumer());
        ASSERT_TRUE(old_sig);

        fspool::FsPool new_pool(new_container, new_dir.str());
        pwr::CompressionSettings none;
        // The source is the new tree, read through new_pool. The target is the old tree with its
        // signature, so reuse ops point into old files.
        pwr::DiffContext dctx;
        dctx.Compression = &none;
        dctx.SourceContainer = new_container;
        dctx.Pool = &new_pool;
        dctx.TargetContainer = old_container;
        dctx.TargetSignature = *old_sig;
        auto patch = std::make_shared<wire::MemorySink>();
        auto new_sig = std::make_shared<wire::MemorySink>();
        // One pass writes both the patch and the new tree's signature, and both sinks must end up
        // closed.
        auto written = dctx.WritePatch(Context::background(), patch, new_sig);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_TRUE(patch->closed() && new_sig->closed());
        // Each new byte is counted once, either as reused from the old tree or as fresh in the
        // patch, so the two counts sum to the tree size.
        EXPECT_EQ(dctx.ReusedBytes + dctx.FreshBytes, new_container->size());

        // Applies the patch from memory, taking reused bytes from old_dir and writing the whole
        // new tree to out.
        auto applied = pwr::PatchFresh({wire::memory_source(patch->bytes()), old_dir.str(), out.string(), nullptr});
        ASSERT_TRUE(applied) << applied.error().message;
        // snapshot compares the rebuilt folder with the real new tree.
        EXPECT_EQ(snapshot(out), snapshot(new_dir.path()));

        // The signature written beside the patch is the new tree's own.
        auto read_back = pwr::ReadSignature(Context::background(), wire::memory_source(new_sig->bytes()));
        ASSERT_TRUE(read_back);
        fspool::FsPool again(new_container, new_dir.str());
        auto direct = pwr::ComputeSignature(Context::background(), *new_container, again, silent_consumer());
        ASSERT_TRUE(direct);
        // The hash counts must match before the weak and strong hashes are compared pair by pair.
        ASSERT_EQ(read_back->Hashes.size(), direct->size());
        for (std::size_t k = 0; k < direct->size(); ++k) {
            EXPECT_EQ(read_back->Hashes[k].WeakHash, (*direct)[k].WeakHash);
            EXPECT_TRUE(read_back->Hashes[k].strong_equals((*direct)[k].StrongHash));
        }
    }
}

TEST(DiffRoundTrip, ReadErrorsAndMissingSettingsFail) {
    TempDir old_dir, new_dir;
    write_file(new_dir / "a", random_bytes(100000, 4));
    auto new_container = std::make_shared<container::Container>(*container::WalkDir(new_dir.str()));
    auto old_container = std::make_shared<container::Container>();
    fspool::FsPool pool(new_container, new_dir.str());

    pwr::DiffContext dctx;
    dctx.SourceContainer = new_container;
    dctx.Pool = &pool;
    dctx.TargetContainer = old_container;
    auto r = dctx.WritePatch(Context::background(), std::make_shared<wire::MemorySink>(),
                             std::make_shared<wire::MemorySink>());
    // With Compression unset, WritePatch fails with this message.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No compression settings specified, bailing out");

    // The file vanished between the walk and the diff.
    fs::remove(new_dir / "a");
    pwr::CompressionSettings none;
    dctx.Compression = &none;
    r = dctx.WritePatch(Context::background(), std::make_shared<wire::MemorySink>(),
                        std::make_shared<wire::MemorySink>());
    ASSERT_FALSE(r);
    // Only the operating system's own text is looked for within the message.
    EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;
}

TEST(DiffRoundTrip, AReadErrorMidFileStopsAllThreeTasks) {
    BrokenPool pool(300000, 150000);
    auto r = diff_broken_pool(pool);
    ASSERT_FALSE(r);
    // Any of the three tasks may meet the failing read first, so each task's prefix is accepted.
    EXPECT_TRUE(r.error().message == "task 1: disk on fire" || r.error().message == "task 2: disk on fire" ||
                r.error().message == "task 3: disk on fire")
        << r.error().message;
}

TEST(DiffOps, RepeatingDataMeetsTheSameBlocksAsWithoutShortcuts) {
    // A pattern of period 256 fills whole blocks; the weak hash of its windows
    // repeats at many offsets, so windows with the same bytes come up again and
    // again while the diff rolls back into step after the inserted bytes.
    std::string pattern(4 * 65536, '\0');
    // (i * 31) & 0xFF repeats every 256 bytes, and 256 divides 65536, so every pattern block holds
    // the same bytes.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 31) & 0xFF);
    const auto head = random_bytes(65536, 3), tail = random_bytes(65536, 4);
    const auto old_file = head + pattern + tail;
    auto new_file = old_file;
    // The insertion lands 1000 bytes into the pattern.
    new_file.insert(65536 + 1000, random_bytes(3000, 5));
    // The same operations as before windows were remembered (checked against
    // the earlier build's patch). The old last block goes as data: once the
    // short end of the stream has been read, only an old block of that short
    // size can match.
    EXPECT_EQ(diff_ops({old_file}, new_file, 0),
              (std::vector<std::string>{"R0:0+1", "D4024", "R0:1+1", "R0:1+1", "R0:1+1", "D130048"}));
}
