// corvantis-patcher reading its signature and patch from a loopback HTTP server,
// run as a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/cli_support.hpp"
#include "tests/remote_server.hpp"

namespace {

namespace fs = std::filesystem;
using pelto::testing::LoopbackServer;
using pelto::testing::random_bytes;
using pelto::testing::read_file;
using pelto::testing::run_patcher;
using pelto::testing::TempDir;
using pelto::testing::write_file;

// Lists every entry under root as "D path" or "F path contents", with paths relative to root. The
// list is sorted so a comparison does not depend on directory iteration order. Because file
// contents are embedded, two equal lists mean the trees hold the same files byte for byte.
std::vector<std::string> describe_tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory()) out.push_back("D " + rel);
        else out.push_back("F " + rel + " " + read_file(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// old and new differ in three ways: a rewritten text file, one changed byte in a 2.5 MB file, and
// a file added under sub. Only www is served, and base is the server's URL prefix.
class RemoteCli : public ::testing::Test {
protected:
    TempDir tmp;
    LoopbackServer server;
    std::string base;

    void SetUp() override {
        // Large enough that the patch and signature span several 1 MiB ranges.
        write_file(tmp.path() / "old" / "big.bin", random_bytes(2'500'000, 1));
        write_file(tmp.path() / "old" / "a.txt", "hello, harbor\n");
        // Made with the same arguments as old/big.bin. One byte is then flipped by XOR at offset
        // 1,200,000.
        std::string big = random_bytes(2'500'000, 1);
        big[1'200'000] ^= 0x5A;
        write_file(tmp.path() / "new" / "big.bin", big);
        write_file(tmp.path() / "new" / "a.txt", "hello again\n");
        write_file(tmp.path() / "new" / "sub" / "fresh.dat", random_bytes(1'500'000, 3));
        fs::create_directories(tmp.path() / "www");
        server.serve_folder(tmp.str("www"));
        base = server.start();
    }
};

TEST_F(RemoteCli, VerifyReadsTheSignatureFromAUrl) {
    // The signature is written into www so the server can serve it. Paths are relative because tmp
    // is the child's working directory.
    auto s = run_patcher({"sign", "new", "www/s.pws"}, tmp.str());
    ASSERT_EQ(s.status, 0) << s.err;

    const std::string url = base + "/s.pws";
    auto r = run_patcher({"verify", "new", url}, tmp.str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "verified: new matches " + url + "\n");
    EXPECT_EQ(r.err, "");

    // old does not match the signature of new, so verify exits with 1 and reports through its
    // validate step.
    auto mismatch = run_patcher({"verify", "old", url}, tmp.str());
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_TRUE(mismatch.err.starts_with("error: verify: validate: ")) << mismatch.err;
}

TEST_F(RemoteCli, DiffAndApplyTakeTheirInputsFromUrls) {
    ASSERT_EQ(run_patcher({"sign", "old", "www/old.pws"}, tmp.str()).status, 0);
    // diff reads the old signature by URL, writes the patch into www and writes the new signature
    // locally. apply then fetches that same patch over HTTP.
    auto d = run_patcher({"diff", base + "/old.pws", "new", "www/p.pwr", "new.pws"}, tmp.str());
    ASSERT_EQ(d.status, 0) << d.err;

    auto a = run_patcher({"apply", "old", base + "/p.pwr", "out"}, tmp.str());
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "applied: old + " + base + "/p.pwr -> out\n");
    EXPECT_EQ(describe_tree(tmp.path() / "out"), describe_tree(tmp.path() / "new"));
}

TEST_F(RemoteCli, MissingRemoteInputsFailWithTheStepAndStatus) {
    auto v = run_patcher({"verify", "new", base + "/none.pws"}, tmp.str());
    EXPECT_EQ(v.status, 1);
    // The error chains the command, the step, the URL and the HTTP status.
    EXPECT_EQ(v.err, "error: verify: open sig: open " + base + "/none.pws: HTTP 404\n");

    auto a = run_patcher({"apply", "old", base + "/none.pwr", "out"}, tmp.str());
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "error: apply: open patch: open " + base + "/none.pwr: HTTP 404\n");
    // A patch that cannot be opened leaves no output directory behind.
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));
    EXPECT_EQ(v.out + a.out, "");
}

}  // namespace
