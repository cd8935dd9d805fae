/*
 * Checks pwr::ValidatorContext::Validate end to end: each test signs a directory with sign,
 * changes files on disk, validates the directory against that signature and compares what comes
 * out. Wound reports reach the tests as debug messages through a Consumer's on_message callback,
 * picked out by their text, while the returned Result gives success or, with FailFast set, the
 * first wound as an error. Most damage tests run the same check at several thread counts and
 * demand the same message lists in the same order, and the same FailFast error, as one thread
 * gives. The remaining tests cover refused option pairings, running with no consumer, healing into
 * a target and a missing target.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pelto/pwr/signature.hpp"
#include "pelto/pwr/validate.hpp"
#include "stow/container/container.hpp"
#include "stow/pools/fspool/fspool.hpp"
#include "tests/cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelto;

// Walks dir into a container, opens a pool over its files and hashes them; the container and the
// hashes together make the SignatureInfo that later validations compare the changed directory
// against.
pwr::SignatureInfo sign(const std::string& dir) {
    auto walked = container::WalkDir(dir);
    EXPECT_TRUE(walked) << walked.error().message;
    // The container is held by a shared pointer because it is handed both to the pool and into the
    // returned signature.
    auto c = std::make_shared<const container::Container>(std::move(*walked));
    auto pool = fspool::New(c, dir);
    auto hashes = pwr::ComputeSignature(Context::background(), *c, *pool, silent_consumer());
    EXPECT_TRUE(hashes);
    return {c, std::move(*hashes)};
}

// Runs a validation that reports every wound as a debug message.
std::vector<std::string> all_wounds(const std::string& dir, const pwr::SignatureInfo& sig, Result<>* result) {
    std::vector<std::string> messages;
    Consumer consumer;
    // File wounds print as "~<size> wound <offset> into <path>" and the other kinds as "<kind>
    // wound (...)", so these two tests keep only the wound lines out of all debug output.
    consumer.on_message = [&](std::string_view level, std::string_view text) {
        if (level == "debug" && text.starts_with("~")) messages.emplace_back(text);
        if (level == "debug" && text.find("wound (") != std::string_view::npos) messages.emplace_back(text);
    };
    // The Result goes out through the pointer because the return value carries the messages;
    // without FailFast a wound does not turn it into an error.
    pwr::ValidatorContext vctx;
    vctx.Consumer = &consumer;
    *result = vctx.Validate(Context::background(), dir, sig);
    return messages;
}

// With FailFast set the first wound ends validation as an error, which clashes with writing every
// wound to WoundsPath or healing through HealPath; each pairing must be refused with its own
// message, even for an empty directory.
TEST(ValidateRun, ModeConflicts) {
    pelto::testing::TempDir tmp;
    fs::create_directories(tmp.str("d"));
    const auto sig = sign(tmp.str("d"));
    struct Case {
        std::string wounds_path, heal_path, message;
    };
    const Case cases[] = {
        {"w.pww", "", "ValidatorContext: FailFast is not compatible with WoundsPath"},
        {"", "archive,x.zip", "ValidatorContext: FailFast is not compatible with HealPath"},
    };
    for (const auto& c : cases) {
        pwr::ValidatorContext vctx;
        vctx.FailFast = true;
        vctx.WoundsPath = c.wounds_path;
        vctx.HealPath = c.heal_path;
        auto r = vctx.Validate(Context::background(), tmp.str("d"), sig);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(ValidateRun, ReportsEveryWoundInOrderWhenNotFailFast) {
    pelto::testing::TempDir tmp;
    const fs::path d = tmp.path() / "d";
    // a.bin holds 100000 bytes, one full 65536-byte block plus 34464 bytes; b.bin is exactly five
    // blocks.
    pelto::testing::write_file(d / "a.bin", std::string(100000, 'a'));
    pelto::testing::write_file(d / "b.bin", std::string(5 * 65536, 'b'));
    pelto::testing::write_file(d / "empty", "");
    fs::create_directories(d / "sub");
    const auto sig = sign(d.string());

    // Cutting a.bin to 70000 loses bytes 70000 to 100000, reported as 30000 B (29.30 KiB) at 70000
    // B (68.36 KiB); the block starting at 65536 now reads short, reported as 100000 - 65536 =
    // 34464 B (33.66 KiB) at 64.00 KiB.
    fs::resize_file(d / "a.bin", 70000);
    std::string b = pelto::testing::read_file(d / "b.bin");
    // Blocks 1 and 2 change, so those neighbours come out as one 128 KiB wound at 64 KiB; block 3
    // stays intact, so the change in block 4 is its own 64 KiB wound at 256 KiB.
    b[65536] = 'x';
    b[2 * 65536 + 7] = 'x';
    b[4 * 65536] = 'x';
    pelto::testing::write_file(d / "b.bin", b);
    // sub was an empty directory, so its loss is a single directory wound; the empty file is
    // untouched and raises nothing.
    fs::remove(d / "sub");

    Result<> result;
    const auto wounds = all_wounds(d.string(), sig, &result);
    EXPECT_TRUE(result) << result.error().message;
    // Expected order: the directory wound first, then file wounds grouped by file and ordered as
    // listed.
    EXPECT_EQ(wounds, (std::vector<std::string>{
                          "directory wound (sub should exist)",
                          // The missing tail comes ahead of the damaged partial block.
                          "~29.30 KiB wound 68.36 KiB into a.bin",
                          "~33.66 KiB wound 64.00 KiB into a.bin",
                          "~128.00 KiB wound 64.00 KiB into b.bin",
                          "~64.00 KiB wound 256.00 KiB into b.bin",
                      }));
}

TEST(ValidateRun, ThreadsSideBySideSayTheSameInTheSameOrder) {
    pelto::testing::TempDir tmp;
    const fs::path d = tmp.path() / "d";
    // Enough bytes for several runs of files, with sizes around the block.
    for (int i = 0; i < 60; ++i) {
        // Every tenth file (i = 0, 10, ..., 50) is three full blocks plus 11 bytes; the rest grow
        // by 4099 bytes each, from 1000 up to 242841 bytes.
        const std::size_t size = i % 10 == 0 ? 3 * 65536 + 11 : static_cast<std::size_t>(1000 + i * 4099);
        // Files spread over six directories by i % 6, so n7 lies in f1, n21 in f3, n30 in f0, n40
        // in f4, and n53 and n59 in f5.
        pelto::testing::write_file(d / ("f" + std::to_string(i % 6)) / ("n" + std::to_string(i)),
                                   std::string(size, static_cast<char>('a' + i % 26)));
    }
    pelto::testing::write_file(d / "big", std::string(9 << 20, 'z'));
    const auto sig = sign(d.string());

    // Each kind of damage appears at least once: a missing file, a shortened one, a file turned
    // into a directory, one turned into a symlink, a changed byte in the 9 MiB file plus appended
    // bytes, and a changed byte in block 1 of n30.
    fs::remove(d / "f1" / "n7");
    fs::resize_file(d / "f3" / "n21", 500);
    fs::remove(d / "f4" / "n40");
    fs::create_directories(d / "f4" / "n40");
    fs::remove(d / "f5" / "n59");
    fs::create_symlink("n53", d / "f5" / "n59");
    std::string big = pelto::testing::read_file(d / "big");
    big[5 << 20] = 'y';
    pelto::testing::write_file(d / "big", big + "tail");
    std::string n30 = pelto::testing::read_file(d / "f0" / "n30");
    n30[65536 + 3] = '!';
    pelto::testing::write_file(d / "f0" / "n30", n30);

    // Wounds are printed by the consumer's thread and the checking's own
    // messages by the checking, so each kind keeps its order, not the two mixed.
    const auto run = [&](int threads, bool fail_fast, Result<>* result) {
        std::pair<std::vector<std::string>, std::vector<std::string>> said;
        Consumer consumer;
        consumer.on_message = [&](std::string_view level, std::string_view text) {
            if (level != "debug") return;
            const bool wound = text.starts_with("~") || text.find("wound (") != std::string_view::npos;
            (wound ? said.first : said.second).emplace_back(text);
        };
        pwr::ValidatorContext vctx;
        vctx.Consumer = &consumer;
        vctx.FailFast = fail_fast;
        vctx.Threads = threads;
        *result = vctx.Validate(Context::background(), d.string(), sig);
        return said;
    };
    Result<> one_result;
    const auto one = run(1, false, &one_result);
    ASSERT_TRUE(one_result) << one_result.error().message;
    // One thread without FailFast gives nine wounds and three other debug messages; the threaded
    // runs below are compared against this result.
    EXPECT_EQ(one.first.size(), 9u);
    EXPECT_EQ(one.second.size(), 3u);
    // With FailFast the first wound becomes the error; its message is what every thread count must
    // give.
    Result<> first_wound;
    (void)run(1, true, &first_wound);
    ASSERT_FALSE(first_wound);
    for (const int threads : {2, 4, 9}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        Result<> result;
        // The pair compares wound lines and other messages as two separate lists, each in order,
        // not their interleaving.
        EXPECT_EQ(run(threads, false, &result), one);
        EXPECT_TRUE(result);
        (void)run(threads, true, &result);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, first_wound.error().message);
    }
}

TEST(ValidateRun, StretchesOfALargeFileSayWhatOneReaderSays) {
    pelto::testing::TempDir tmp;
    const fs::path d = tmp.path() / "d";
    // Four threads check it in three stretches: [0, 4 MiB), [4, 8 MiB), [8 MiB, end).
    std::string original((13 << 20) + 1000, '\0');
    // A fixed seed fills the 13 MiB plus 1000 bytes with the same bytes on every run, so each case
    // starts from identical content.
    std::mt19937 rng(3);
    for (auto& c : original) c = static_cast<char>(rng());
    pelto::testing::write_file(d / "big", original);
    pelto::testing::write_file(d / "small", std::string(5000, 's'));
    const auto sig = sign(d.string());

    const auto run = [&](int threads, bool fail_fast, Result<>* result) {
        std::vector<std::string> wounds;
        Consumer consumer;
        consumer.on_message = [&](std::string_view level, std::string_view text) {
            // Only file wounds are collected; no case here damages anything else.
            if (level == "debug" && text.starts_with("~")) wounds.emplace_back(text);
        };
        pwr::ValidatorContext vctx;
        vctx.Consumer = &consumer;
        vctx.FailFast = fail_fast;
        vctx.Threads = threads;
        *result = vctx.Validate(Context::background(), d.string(), sig);
        return wounds;
    };
    // Flips the lowest bit of every byte in [from, to), so each byte there differs from the signed
    // content.
    const auto damaged = [&](std::int64_t from, std::int64_t to) {
        std::string s = original;
        for (auto k = from; k < to; ++k) s[static_cast<std::size_t>(k)] ^= 1;
        return s;
    };
    constexpr std::int64_t MiB = 1 << 20;
    struct Case {
        std::string name;
        std::function<void()> change;
        std::vector<std::string> expected;  // empty: whatever one thread says
    };
    // s is captured by value, so the returned closure still holds its bytes after the table is
    // built; cut keeps its size the same way.
    const auto write = [&](std::string s) { return [&, s] { pelto::testing::write_file(d / "big", s); }; };
    const auto cut = [&](std::int64_t size) { return [&, size] { fs::resize_file(d / "big", static_cast<std::uintmax_t>(size)); }; };
    // Traces: one byte at 6 MiB + 5 damages only the block at 6 MiB. Bytes 4 MiB - 1 and 4 MiB hit
    // the blocks on both sides of 4 MiB, a 128 KiB wound starting at 4 MiB - 64 KiB = 3.94 MiB.
    // Damage from 2 to 11 MiB is split into wounds of at most 4 MiB: 2 to 6, 6 to 10 and 10 to 11
    // MiB.
    const Case cases[] = {
        {"a damaged block in the middle of the second stretch", write(damaged(6 * MiB + 5, 6 * MiB + 6)),
         {"~64.00 KiB wound 6.00 MiB into big"}},
        {"damage over the end of the first stretch", write(damaged(4 * MiB - 1, 4 * MiB + 1)),
         {"~128.00 KiB wound 3.94 MiB into big"}},
        {"damage longer than a wound, over two stretch ends", write(damaged(2 * MiB, 11 * MiB)),
         {"~4.00 MiB wound 2.00 MiB into big", "~4.00 MiB wound 6.00 MiB into big",
          "~1024.00 KiB wound 10.00 MiB into big"}},
        {"cut in the middle of the second stretch", cut(5 * MiB + 100), {}},
        {"cut inside the first stretch", cut(MiB + 7), {}},
        {"cut where the second stretch ends", cut(8 * MiB), {}},
        {"cut to nothing", cut(0), {}},
        {"grown", write(original + "tail"), {}},
        {"a directory now", [&] { fs::remove(d / "big"); fs::create_directories(d / "big"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all, because the previous case may have left big as a directory.
        fs::remove_all(d / "big");
        pelto::testing::write_file(d / "big", original);
        c.change();
        Result<> result;
        const auto one = run(1, false, &result);
        ASSERT_TRUE(result) << result.error().message;
        // Every case must yield at least one wound; cases without expected lines are only checked
        // for agreement across thread counts.
        ASSERT_FALSE(one.empty());
        if (!c.expected.empty()) {
            EXPECT_EQ(one, c.expected);
        }
        Result<> first_wound;
        (void)run(1, true, &first_wound);
        ASSERT_FALSE(first_wound);
        for (const int threads : {2, 4}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // result is reused; each Validate overwrites it.
            EXPECT_EQ(run(threads, false, &result), one);
            EXPECT_TRUE(result);
            (void)run(threads, true, &result);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, first_wound.error().message);
        }
    }
}

// A file changed after signing still validates to success when no consumer is set: wounds are
// reported, not returned as an error.
TEST(ValidateRun, WithoutAConsumerWoundsArePrintedToNobody) {
    pelto::testing::TempDir tmp;
    const fs::path d = tmp.path() / "d";
    pelto::testing::write_file(d / "a.bin", std::string(1000, 'a'));
    const auto sig = sign(d.string());
    pelto::testing::write_file(d / "a.bin", std::string(1000, 'b'));
    pwr::ValidatorContext vctx;
    auto r = vctx.Validate(Context::background(), d.string(), sig);
    EXPECT_TRUE(r) << r.error().message;
}

// The healer factory is replaced by a printer with no consumer, so the archive named in HealPath
// is never opened; only the target directory is checked, so Validate's result is ignored.
TEST(ValidateRun, HealingMakesAMissingTargetAndKeepsTheModeOfAnExistingOne) {
    pelto::testing::TempDir tmp;
    pelto::testing::write_file(tmp.path() / "d" / "f", "x");
    const auto sig = sign(tmp.str("d"));
    fs::create_directories(tmp.path() / "kept");
    fs::permissions(tmp.path() / "kept", fs::perms(0700));
    // One target exists with mode 0700, the other is missing along with its parent; both must
    // exist as directories afterwards and the existing one must keep 0700.
    for (const std::string& target : {tmp.str("kept"), tmp.str("made/below")}) {
        pwr::ValidatorContext vctx;
        vctx.HealPath = "archive,unused.zip";
        vctx.NewHealer = [](const std::string&, const std::string&, const Consumer&)
            -> Result<std::unique_ptr<pwr::WoundsConsumer>> { return std::make_unique<pwr::WoundsPrinter>(nullptr); };
        (void)vctx.Validate(Context::background(), target, sig);
        EXPECT_TRUE(fs::is_directory(target)) << target;
    }
    EXPECT_EQ(fs::status(tmp.path() / "kept").permissions(), fs::perms(0700));
}

// The error for a target that does not exist must name the target path.
TEST(ValidateRun, MissingTargetIsAnError) {
    pelto::testing::TempDir tmp;
    pelto::testing::write_file(tmp.path() / "d" / "f", "x");
    const auto sig = sign(tmp.str("d"));
    pwr::ValidatorContext vctx;
    vctx.FailFast = true;
    auto r = vctx.Validate(Context::background(), tmp.str("gone"), sig);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(tmp.str("gone")), std::string::npos) << r.error().message;
}

}  // namespace
