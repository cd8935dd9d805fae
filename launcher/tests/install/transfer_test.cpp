/*
 * Tests the pieces that fetch and lay out install data. These are flattening a manifest into chunk
 * jobs, creating and sizing output files under a staging folder, and checking byte ranges on disk
 * against SHA-256 digests. They also cover preparing and hashing a reassembled .pwr patch file,
 * pinning the build signature hash, and building argument lists for the sidecar tool. Each test
 * calls one function directly with hand-made inputs, mostly inside a TempDir, and compares its
 * result or InstallError variant.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "install/downloader.hpp"
#include "install/sidecar.hpp"
#include "install/slice_download.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/temp_dir.hpp"
#include "support/unique_fd.hpp"

using namespace corvantis;
using corvantis::UniqueFd;
using corvantis::testing::TempDir;
namespace stdfs = std::filesystem;

TEST(DownloadPlan, FlattensChunksWithInFileOffsets) {
    Manifest m;
    // File "a" declares 999 bytes but has chunks of 3 and 4, "empty" has none, and "b/c" has one
    // chunk of 5.
    m.files = {{"a", 999, {{"h1", 3}, {"h2", 4}}}, {"empty", 0, {}}, {"b/c", 5, {{"h3", 5}}}};
    const DownloadPlan plan = build_download_plan(m);
    ASSERT_EQ(plan.files.size(), 3u);
    EXPECT_EQ(plan.files[0].size, 999u);
    ASSERT_EQ(plan.jobs.size(), 3u);
    EXPECT_EQ(plan.jobs[1].hash, "h2");
    // h2 starts at 3 because h1 takes the first 3 bytes of file "a".
    EXPECT_EQ(plan.jobs[1].offset, 3u);
    EXPECT_EQ(plan.jobs[1].file_index, 0u);
    EXPECT_EQ(plan.jobs[2].offset, 0u);
    // h3 lands in file index 2, not 1, because the chunkless "empty" file still takes a slot in
    // plan.files.
    EXPECT_EQ(plan.jobs[2].file_index, 2u);
    // 3 + 4 + 5 = 12: the total sums chunk sizes, not the 999 declared for file "a".
    EXPECT_EQ(plan.total_bytes, 12u);
    EXPECT_EQ(plan.total_chunks, 3u);
}

TEST(PrepareOutputFiles, RefusesEscapingPathsBeforeCreatingAnything) {
    TempDir tmp;
    const auto staging = tmp / "Game.staging";
    for (const char* bad : {"../evil", "ok/../../evil", "/etc/passwd", "\\\\server\\share\\x", "C:\\x", "", ".", "./"}) {
        // Each bad path follows a valid one, so a function that created folders as it went would
        // leave staging behind.
        auto got = prepare_output_files(staging, {{"first/file", 4}, {bad, 1}}, false);
        ASSERT_FALSE(got) << bad;
        const auto* e = std::get_if<InstallError::BadPlan>(&got.error().value);
        ASSERT_TRUE(e) << got.error();
        EXPECT_NE(e->message.find("is not a relative path under the install dir"), std::string::npos) << e->message;
        // Nothing exists afterwards, which shows every path is checked before any folder is
        // created.
        EXPECT_FALSE(stdfs::exists(staging)) << bad;
    }
}

TEST(PrepareOutputFiles, SizesFilesAndKeepsBytesWhenResuming) {
    TempDir tmp;
    const auto staging = tmp / "Game.staging";
    const std::vector<OutputFile> files = {{"bin\\game", 8}, {"data/empty", 0}};
    auto paths = prepare_output_files(staging, files, false);
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_EQ(paths->size(), 2u);
    // The backslash in "bin\\game" is taken as a separator.
    EXPECT_EQ((*paths)[0], staging / "bin" / "game");
    // A fresh prepare fills the file with zero bytes up to its declared size.
    EXPECT_EQ(fs::read_file((*paths)[0]).value(), std::string(8, '\0'));
    EXPECT_EQ(stdfs::file_size((*paths)[1]), 0u);

    ASSERT_TRUE(fs::write_file((*paths)[0], "abcdefgh"));
    ASSERT_TRUE(fs::write_file((*paths)[1], "kept"));
    ASSERT_TRUE(prepare_output_files(staging, files, true));
    EXPECT_EQ(fs::read_file((*paths)[0]).value(), "abcdefgh");
    EXPECT_EQ(fs::read_file((*paths)[1]).value(), "kept");  // size 0: no length change
    ASSERT_TRUE(prepare_output_files(staging, files, false));
    // Without resume, an existing file is cut back to zeros of its size and the zero-size file is
    // emptied.
    EXPECT_EQ(fs::read_file((*paths)[0]).value(), std::string(8, '\0'));
    EXPECT_EQ(fs::read_file((*paths)[1]).value(), "");

    // A plain file where a folder belongs.
    tmp.write("Game.staging/blocker", "x");
    auto blocked = prepare_output_files(staging, {{"blocker/inner", 1}}, false);
    ASSERT_FALSE(blocked);
    const auto& text = std::get<InstallError::Io>(blocked.error().value).message;
    // A file in the way of a parent folder gives an Io error that names the blocked parent.
    EXPECT_TRUE(text.starts_with("create parent " + (staging / "blocker").string() + ": ")) << text;
}

TEST(OnDiskChecks, ChunksAndSlicesByExactRanges) {
    TempDir tmp;
    const auto file = tmp.write("f", "hello world");
    UniqueFd fd(::open(file.c_str(), O_RDONLY));
    const std::string world = crypto::sha256_hex(std::string_view("world"));
    // In "hello world", "world" is 5 bytes at offset 6; offset 5 reads " worl" instead and fails.
    EXPECT_EQ(verify_chunk_on_disk(fd.get(), {world, 5, 0, 6}), true);
    EXPECT_EQ(verify_chunk_on_disk(fd.get(), {world, 5, 0, 5}), false);
    EXPECT_EQ(verify_chunk_on_disk(fd.get(), {world, 6, 0, 6}), false);  // file too short
    // A zero-length range matches the digest of empty input even at offset 100, past the 11-byte
    // file.
    EXPECT_EQ(verify_chunk_on_disk(fd.get(), {crypto::sha256_hex(std::string_view("")), 0, 0, 100}), true);
    // Maximal size and offset give false rather than an error.
    EXPECT_EQ(verify_chunk_on_disk(fd.get(), {world, UINT64_MAX, 0, UINT64_MAX}), false);

    // Slices expect the digest with a "sha256:" prefix; a bare digest, a trailing newline or
    // offset 7 each fail.
    EXPECT_EQ(verify_slice_on_disk(fd.get(), {0, 6, 5, "sha256:" + world}), true);
    EXPECT_EQ(verify_slice_on_disk(fd.get(), {0, 6, 5, world}), false);
    EXPECT_EQ(verify_slice_on_disk(fd.get(), {0, 6, 5, "sha256:" + world + "\n"}), false);
    EXPECT_EQ(verify_slice_on_disk(fd.get(), {0, 7, 5, "sha256:" + world}), false);

    // A bad descriptor is an Io error, not a plain false.
    EXPECT_TRUE(verify_chunk_on_disk(-1, {world, 5, 0, 6}).error().is<InstallError::Io>());
}

TEST(PatchFile, PreparedHashedAndPinned) {
    TempDir tmp;
    const auto pwr = tmp / "Game.patch" / "update.pwr";
    // The parent Game.patch folder is created, and the file is sized to the requested length.
    ASSERT_TRUE(prepare_pwr_file(pwr, 3000000, false));
    EXPECT_EQ(stdfs::file_size(pwr), 3000000u);
    ASSERT_TRUE(fs::write_file(pwr, "partial"));
    ASSERT_TRUE(prepare_pwr_file(pwr, 10, true));
    // Resuming at size 10 keeps the 7 bytes of "partial" and pads 3 zero bytes.
    EXPECT_EQ(fs::read_file(pwr).value(), std::string("partial") + std::string(3, '\0'));
    ASSERT_TRUE(prepare_pwr_file(pwr, 0, false));
    EXPECT_EQ(stdfs::file_size(pwr), 0u);

    // Larger than one read block, so the hash spans several reads.
    std::string body(3 * 1024 * 1024 + 17, 'p');
    // The single 'q' at 2 MiB sits in a later block, so a hash that skipped or reordered blocks
    // would differ.
    body[2 * 1024 * 1024] = 'q';
    ASSERT_TRUE(fs::write_file(pwr, body));
    const std::string good = "sha256:" + crypto::sha256_hex(std::string_view(body));
    EXPECT_TRUE(verify_reassembled_pwr(pwr, good));
    auto bad = verify_reassembled_pwr(pwr, "sha256:00");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), InstallError{InstallError::ManifestVerifyFailed{
                               "reassembled .pwr hash " + good + " does not match the slice manifest's pwr_hash sha256:00"}});
    EXPECT_TRUE(verify_reassembled_pwr(tmp / "missing.pwr", good).error().is<InstallError::Io>());
}

TEST(BuildSignaturePin, ComparesLowercaseHex) {
    const std::string pws = "PWS-bytes";
    const std::string digest = crypto::sha256_hex(std::string_view(pws));
    // With no pin there is nothing to compare, and any signature passes.
    EXPECT_TRUE(check_pws_pin(std::nullopt, pws));
    EXPECT_TRUE(check_pws_pin(digest, pws));
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The comparison is exact, so an uppercase copy of the right digest fails, reporting the pin
    // and the actual lowercase digest.
    EXPECT_EQ(check_pws_pin(upper, pws).error(), (InstallError{InstallError::SigHashMismatch{upper, digest}}));
}

TEST(SidecarArgs, InOrderWithInvalidTextReplaced) {
    const stdfs::path d = "/games/Moonharbor/Game";
    // Order is "apply", install folder, patch file, staging folder.
    EXPECT_EQ(sidecar_apply_args(d, "/games/Moonharbor/Game.patch/update.pwr", "/games/Moonharbor/Game.staging"),
              (std::vector<std::string>{"apply", "/games/Moonharbor/Game", "/games/Moonharbor/Game.patch/update.pwr",
                                        "/games/Moonharbor/Game.staging"}));
    // The 0xff byte is not valid UTF-8 and comes out as U+FFFD, encoded EF BF BD.
    EXPECT_EQ(sidecar_verify_args("/g/\xff" "x", "/g/sig.pws"),
              (std::vector<std::string>{"verify", "/g/\xef\xbf\xbdx", "/g/sig.pws"}));
}
