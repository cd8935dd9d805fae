// The end-to-end contract of corvantis-patcher, run as a child process over real
// trees: sign, verify, diff and apply, and the error line of each failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using pelto::testing::random_bytes;
using pelto::testing::read_file;
using pelto::testing::run_patcher;
using pelto::testing::TempDir;
using pelto::testing::write_file;

// The old tree of a release.
void make_old_tree(const fs::path& root) {
    // The old tree holds a large random file, a short text, a nested file, an empty file and a
    // relative symlink, so the signature has to record file contents, directories, a zero-length
    // file and a link target.
    fs::create_directories(root / "data" / "levels");
    write_file(root / "big.bin", random_bytes(300000, 1));
    write_file(root / "data" / "a.txt", "hello, harbor\n");
    write_file(root / "data" / "levels" / "l1.dat", random_bytes(100000, 2));
    write_file(root / "empty.txt", "");
    fs::create_symlink("data/a.txt", root / "link");
}

// The next release: edits inside files, a file gone, files and folders added.
void make_new_tree(const fs::path& root) {
    fs::create_directories(root / "data" / "levels");
    fs::create_directories(root / "extras" / "empty-dir");
    // big.bin is built from the same random_bytes arguments as in the old tree, and then edited so
    // that the diff has real work to do.
    std::string big = random_bytes(300000, 1);
    // Prepending 7 bytes moves every later byte, so every block boundary of the old file shifts in
    // the new one.
    big.insert(0, "prefix!");
    // The flip lands after the insert, so it hits what was byte 149993 of the old content.
    big[150000] ^= 0x5A;
    write_file(root / "big.bin", big);
    write_file(root / "data" / "a.txt", "hello, harbor, again\n");
    write_file(root / "data" / "levels" / "l1.dat", random_bytes(100000, 2));
    // Integer division makes this 2359297 bytes, a file that the old tree does not have at all.
    write_file(root / "data" / "levels" / "l2.dat", random_bytes(9437189 / 4, 3));
    write_file(root / "empty.txt", "");
    write_file(root / "new-empty.txt", "");
    // The link keeps its name but now points at a directory, so the patch must change a symlink's
    // target.
    fs::create_symlink("data/levels", root / "link");
}

// Every entry below root, with its kind and its full contents, in path order.
std::vector<std::string> describe_tree(const fs::path& root) {
    std::vector<std::string> out;
    // The iterator does not descend into directory symlinks by default, so link -> data/levels is
    // listed once and its contents are not listed again.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        // The symlink test comes first because is_directory follows links, so the link to
        // data/levels would otherwise be recorded as D.
        if (e.is_symlink()) {
            out.push_back("L " + rel + " -> " + fs::read_symlink(e.path()).string());
        } else if (e.is_directory()) {
            out.push_back("D " + rel);
        } else {
            // File contents go into the string, so two trees compare equal only when every byte
            // matches.
            out.push_back("F " + rel + " " + read_file(e.path()));
        }
    }
    // Directory iteration order is unspecified, and sorting makes two trees with the same entries
    // give equal vectors.
    std::sort(out.begin(), out.end());
    return out;
}

class PatcherRoundTrip : public ::testing::Test {
protected:
    TempDir tmp;
    // p turns a name relative to the temporary directory into a full path, for runs that are not
    // started inside that directory.
    std::string p(const std::string& rel) const { return tmp.str(rel); }
};

TEST_F(PatcherRoundTrip, SignThenVerify) {
    make_old_tree(p("old"));
    // The patcher runs with the temporary directory as its working directory, and the success line
    // repeats the relative arguments exactly as given.
    auto r = run_patcher({"sign", "old", "s.pws"}, tmp.str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "signed: old -> s.pws\n");
    EXPECT_EQ(r.err, "");
    // The signature begins with the same seven bytes that signature_of_sizes writes; the patch
    // header checked after the diff differs only in its first byte.
    EXPECT_EQ(read_file(p("s.pws")).substr(0, 7), std::string("\x01\x5F\xEF\x0F\x02\x0A\x00", 7));

    r = run_patcher({"verify", "old", "s.pws"}, tmp.str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "verified: old matches s.pws\n");
    EXPECT_EQ(r.err, "");

    // "--" ends the flags, so a directory may be named like one.
    fs::rename(p("old"), p("-d"));
    // Without "--", the argument "-d" would be read as a flag rather than as the tree to verify.
    r = run_patcher({"verify", "--", "-d", "s.pws"}, tmp.str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "verified: -d matches s.pws\n");
}

TEST_F(PatcherRoundTrip, SignOfEmptyTreeAndIntoLongerFile) {
    fs::create_directories(p("empty"));
    // Filling the target with 1000 bytes first shows that sign truncates its output: only the
    // 8-byte result may remain.
    write_file(p("s.pws"), std::string(1000, 'x'));  // truncated first
    auto r = run_patcher({"sign", p("empty"), p("s.pws")});
    ASSERT_EQ(r.status, 0) << r.err;
    // An empty tree gives the 7-byte header followed by a zero container length and no block
    // hashes.
    EXPECT_EQ(read_file(p("s.pws")), std::string("\x01\x5F\xEF\x0F\x02\x0A\x00\x00", 8));
    r = run_patcher({"verify", p("empty"), p("s.pws")});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PatcherRoundTrip, DiffThenApplyRebuildsTheNewTree) {
    make_old_tree(p("old"));
    make_new_tree(p("new"));
    ASSERT_EQ(run_patcher({"sign", p("old"), p("old.pws")}).status, 0);

    // The argument order is the old signature, the new tree, the patch to write, and the new
    // signature to write.
    auto r = run_patcher({"diff", "old.pws", "new", "p.pwr", "new.pws"}, tmp.str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "diffed: old.pws + new -> p.pwr (and new sig: new.pws)\n");
    EXPECT_EQ(read_file(p("p.pwr")).substr(0, 7), std::string("\x00\x5F\xEF\x0F\x02\x0A\x00", 7));

    r = run_patcher({"apply", "old", "p.pwr", "out"}, tmp.str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "applied: old + p.pwr -> out\n");
    // Comparing descriptions checks kinds, link targets, every file's bytes and the empty
    // directory extras/empty-dir, so apply must recreate all of them.
    EXPECT_EQ(describe_tree(p("out")), describe_tree(p("new")));

    r = run_patcher({"verify", p("out"), p("new.pws")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The old tree is only read.
    EXPECT_EQ(run_patcher({"verify", p("old"), p("old.pws")}).status, 0);
    // The new signature describes the new tree exactly as sign does.
    ASSERT_EQ(run_patcher({"sign", p("new"), p("signed-new.pws")}).status, 0);
    // The byte-for-byte equality requires diff's side signature to match a fresh sign of the same
    // tree.
    EXPECT_EQ(read_file(p("signed-new.pws")), read_file(p("new.pws")));
}

TEST_F(PatcherRoundTrip, VerifyNamesTheFirstWound) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string wound;
    };
    const std::vector<Case> cases = {
        {"flipped byte",
         [](const fs::path& d) {
             std::string b = read_file(d / "big.bin");
             // 131077 lies in the span starting at 131072 = 128 KiB, and the expected text reports
             // one ~64 KiB wound there.
             b[131072 + 5] ^= 1;
             write_file(d / "big.bin", b);
         },
         "~64.00 KiB wound 128.00 KiB into big.bin"},
        {"two flipped blocks",
         [](const fs::path& d) {
             std::string b = read_file(d / "big.bin");
             // The flips at 65536 and 131081 hit two adjacent 64 KiB spans, which are reported as
             // a single 128 KiB wound starting at 64 KiB.
             b[65536] ^= 1;
             b[131072 + 9] ^= 1;
             write_file(d / "big.bin", b);
         },
         "~128.00 KiB wound 64.00 KiB into big.bin"},
        {"cut short",
         [](const fs::path& d) { fs::resize_file(d / "data" / "levels" / "l1.dat", 70000); },
         "~29.30 KiB wound 68.36 KiB into data/levels/l1.dat"},
        {"grown", [](const fs::path& d) { fs::resize_file(d / "data" / "a.txt", 20); }, "~6 B wound 14 B into data/a.txt"},
        {"missing file", [](const fs::path& d) { fs::remove(d / "big.bin"); }, "~292.97 KiB wound 0 B into big.bin"},
        {"dir where a file was",
         [](const fs::path& d) {
             // The path keeps its name but becomes a directory; the expected report is a 0 B wound
             // at 0 B, taken from the signed size of the empty file.
             fs::remove(d / "empty.txt");
             fs::create_directory(d / "empty.txt");
         },
         "~0 B wound 0 B into empty.txt"},
        {"missing dir", [](const fs::path& d) { fs::remove_all(d / "data" / "levels"); },
         "directory wound (data/levels should exist)"},
        {"file where a dir was",
         [](const fs::path& d) {
             fs::remove_all(d / "data" / "levels");
             write_file(d / "data" / "levels", "x");
         },
         "directory wound (data/levels should exist)"},
        {"link elsewhere",
         [](const fs::path& d) {
             fs::remove(d / "link");
             fs::create_symlink("big.bin", d / "link");
         },
         "symlink wound (link should point to data/a.txt)"},
        {"link replaced by file",
         [](const fs::path& d) {
             fs::remove(d / "link");
             write_file(d / "link", "hello, harbor\n");
         },
         "symlink wound (link should point to data/a.txt)"},
    };
    // The reference tree is signed once, and every case is checked against that one signature.
    make_old_tree(p("ref"));
    ASSERT_EQ(run_patcher({"sign", p("ref"), p("s.pws")}).status, 0);
    for (const auto& c : cases) {
        // Each case starts from a freshly built tree, so the damage done by one case never carries
        // over into the next.
        fs::remove_all(p("t"));
        make_old_tree(p("t"));
        c.damage(p("t"));
        const auto r = run_patcher({"verify", p("t"), p("s.pws")});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // Each expected line follows the same worked numbers: cutting l1.dat from 100000 to 70000
        // leaves 30000 B (29.30 KiB) missing at 68.36 KiB, and growing the 14-byte a.txt to 20
        // gives 6 B at 14 B.
        EXPECT_EQ(r.err, "error: verify: validate: " + c.wound + "\n") << c.name;
    }
}

TEST_F(PatcherRoundTrip, VerifyRefusesBrokenSignatures) {
    // One file that needs two block hashes.
    write_file(p("d/f.bin"), random_bytes(100000, 4));
    ASSERT_EQ(run_patcher({"sign", p("d"), p("s.pws")}).status, 0);
    const std::string sig = read_file(p("s.pws"));
    // Block hash messages are 2 + 4..6 (weak) + 18 (strong) bytes; find the
    // second one's start from the end of the file.
    const std::size_t header = 7;
    // Reading the container length as one byte assumes that its varint fits in a single byte,
    // which holds for this one short file name.
    const std::size_t container_len = static_cast<unsigned char>(sig[header]);
    const std::size_t hashes_start = header + 1 + container_len;
    // A hash message's length is the byte that follows its one-byte tag, so the total is that byte
    // plus one.
    const std::size_t first_hash_len = 1 + static_cast<unsigned char>(sig[hashes_start]);

    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty", "", "read signature: EOF"},
        {"no signature", "PK\x03\x04 not a signature", "read signature: wrong magic (invalid input file)"},
        {"ends after header", sig.substr(0, header), "malformed signature: missing container"},
        {"ends after first hash", sig.substr(0, hashes_start + first_hash_len),
         "incomplete signature: have 1 block hashes, need 2 (truncated .pws?)"},
        {"ends inside a hash", sig.substr(0, hashes_start + first_hash_len + 5), "read signature: unexpected EOF"},
    };
    for (const auto& c : cases) {
        write_file(p("bad.pws"), c.bytes);
        const auto r = run_patcher({"verify", p("d"), p("bad.pws")});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "error: verify: " + c.message + "\n") << c.name;
    }
    const auto r = run_patcher({"verify", p("d"), p("missing.pws")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: verify: open sig: ")) << r.err;
}

TEST_F(PatcherRoundTrip, InputFailuresCreateNothing) {
    make_old_tree(p("old"));
    ASSERT_EQ(run_patcher({"sign", p("old"), p("old.pws")}).status, 0);

    // Each failing input must leave no output file behind, which shows the output is created only
    // after the input has been read.
    auto r = run_patcher({"sign", p("nowhere"), p("s.pws")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: sign: walk: ")) << r.err;
    EXPECT_FALSE(fs::exists(p("s.pws")));

    r = run_patcher({"sign", p("old/big.bin"), p("s.pws")});
    // A regular file given as the tree gets an exact message naming the path, not just the step
    // prefix.
    EXPECT_EQ(r.err, "error: sign: walk: can't walk non-directory " + p("old/big.bin") + "\n");
    EXPECT_FALSE(fs::exists(p("s.pws")));

    r = run_patcher({"diff", p("old.pws"), p("nowhere"), p("p.pwr"), p("n.pws")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: diff: walk new dir: ")) << r.err;
    EXPECT_FALSE(fs::exists(p("p.pwr")));

    r = run_patcher({"diff", p("missing.pws"), p("old"), p("p.pwr"), p("n.pws")});
    EXPECT_TRUE(r.err.starts_with("error: diff: open sig: ")) << r.err;
    EXPECT_FALSE(fs::exists(p("p.pwr")));

    // The apply target directory must not be created when the patch cannot even be opened.
    r = run_patcher({"apply", p("old"), p("missing.pwr"), p("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: apply: open patch: ")) << r.err;
    EXPECT_FALSE(fs::exists(p("out")));

    write_file(p("junk.pwr"), "junk");
    r = run_patcher({"apply", p("old"), p("junk.pwr"), p("out")});
    EXPECT_EQ(r.err, "error: apply: patch: wrong magic (invalid input file)\n");
}

TEST_F(PatcherRoundTrip, OutputFailuresNameTheStep) {
    write_file(p("d/f"), "x");
    ASSERT_EQ(run_patcher({"sign", p("d"), p("s.pws")}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // /dev/full takes the open but refuses every write.
    const std::vector<Case> cases = {
        {{"sign", p("d"), p("nodir/s.pws")}, "error: sign: create sig: open " + p("nodir/s.pws") + ": No such file or directory\n"},
        {{"sign", p("d"), "/dev/full"}, "error: sign: close wire: write /dev/full: No space left on device\n"},
        {{"diff", p("s.pws"), p("d"), p("nodir/p.pwr"), p("n.pws")},
         "error: diff: create patch: open " + p("nodir/p.pwr") + ": No such file or directory\n"},
        {{"diff", p("s.pws"), p("d"), p("p.pwr"), p("nodir/n.pws")},
         "error: diff: create new sig: open " + p("nodir/n.pws") + ": No such file or directory\n"},
        {{"diff", p("s.pws"), p("d"), "/dev/full", p("n.pws")},
         "error: diff: write patch: write /dev/full: No space left on device\n"},
    };
    // Each case is run on its own with status 1 and empty stdout; stderr must name the step and
    // the operating-system reason.
    for (const auto& c : cases) {
        const auto r = run_patcher(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
    // A diff that fails creating the new signature leaves the patch it created, empty.
    EXPECT_EQ(fs::file_size(p("p.pwr")), 0u);
}

}  // namespace
