// publish and devserver, run as the programs they are: a published tree must be
// exactly what a clean install downloads and checks.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <string>

#include "support/child.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;
using corvantis::testing::run_child;
using corvantis::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// Unreadable files become a marker string, so a comparison fails and names the problem instead of
// aborting the test.
std::string read(const stdfs::path& p) { return fs::read_file(p).value_or("<unreadable>"); }

// Decompresses one zstd frame whose content size is stored in its header; frames without that
// size, or that fail to decompress, give the marker "<bad frame>".
std::string unzstd(const std::string& packed) {
    const auto size = ZSTD_getFrameContentSize(packed.data(), packed.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "<bad frame>";
    std::string out(size, '\0');
    const auto n = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
    return ZSTD_isError(n) ? "<bad frame>" : out.substr(0, n);
}

// Each test gets a fresh Ed25519 key pair made with openssl and a temporary output tree under
// tmp_/out.
class Publish : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run_child({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", (tmp_ / "key.pem").string()}).status, 0);
        // The raw public key is the last 32 bytes of its DER form.
        auto der = run_child({"/usr/bin/openssl", "pkey", "-in", (tmp_ / "key.pem").string(), "-pubout", "-outform", "DER"});
        ASSERT_EQ(der.status, 0);
        // Guards the substr below against a short or empty output.
        ASSERT_GE(der.out.size(), 32u);
        public_key_ = der.out.substr(der.out.size() - 32);
    }

    // Fixed arguments come first and extra ones after them, so an extra --version overrides 1.2.0
    // (the patch test expects a 1.3.0 release from exactly that); source and output folders are
    // always last.
    corvantis::testing::ChildRun publish(const stdfs::path& src, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{CORVANTIS_PUBLISH_BIN, "--key", (tmp_ / "key.pem").string(), "--sku", "moonharbor",
                                      "--version", "1.2.0", "--channel", "stable"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(src.string());
        argv.push_back(out_.string());
        return run_child(argv);
    }

    TempDir tmp_;
    // Initialised from tmp_, which must therefore be declared before it.
    stdfs::path out_ = tmp_ / "out";
    std::string public_key_;
};

TEST_F(Publish, WritesChunksSignedManifestPinnedSignatureAndChannel) {
    // 2,500,000 bytes with a deterministic pattern; with 1 MiB chunks this splits into 1,048,576 +
    // 1,048,576 + 402,848 bytes, the three chunks checked below.
    std::string big(2'500'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    tmp_.write("src/data/big.bin", big);
    tmp_.write("src/bin/game", "#!/bin/sh\n");
    tmp_.write("src/empty.txt", "");

    // The entry point is given with a backslash and stored exactly as given.
    auto run = publish(tmp_ / "src", {"--entrypoint", "bin\\game", "--chunk-size", "1048576", "--min-launcher-version", "0.16.0"});
    ASSERT_EQ(run.status, 0) << run.err;

    const auto manifest_path = out_ / "releases/moonharbor/1.2.0/manifest.json";
    const auto manifest_text = read(manifest_path);
    const auto sig = read(stdfs::path(manifest_path.string() + ".sig"));
    // 128 hex characters for a 64-byte Ed25519 signature plus a trailing newline.
    ASSERT_EQ(sig.size(), 129u);
    EXPECT_EQ(sig.back(), '\n');
    const auto sig_bytes = crypto::hex_decode(sig.substr(0, 128));
    ASSERT_TRUE(sig_bytes);
    // Verified against the manifest's exact bytes, so the manifest must never be rewritten after
    // signing.
    EXPECT_TRUE(crypto::ed25519_verify(crypto::as_bytes(public_key_), crypto::as_bytes(manifest_text), *sig_bytes));

    auto manifest = json::parse(manifest_text);
    ASSERT_TRUE(manifest);
    auto& m = *manifest;
    EXPECT_EQ(m["sku"], "moonharbor");
    EXPECT_EQ(m["version"], "1.2.0");
    EXPECT_EQ(m["min_launcher_version"], "0.16.0");
    EXPECT_EQ(m["entrypoint"], "bin\\game");
    // The big file plus the 10-byte script "#!/bin/sh\n"; the empty file adds nothing.
    EXPECT_EQ(m["total_size"], big.size() + 10);
    EXPECT_FALSE(m.contains("prev_version"));
    // The manifest pins the SHA-256 of the build signature file written under sigs/.
    EXPECT_EQ(m["pelto_sig_sha256"], crypto::sha256_hex(read(out_ / "sigs/moonharbor/1.2.0.pws")));

    // Every file is rebuilt exactly from its chunks, found under chunks/xx/rest.zst.
    ASSERT_EQ(m["files"].size(), 3u);
    for (const auto& file : m["files"]) {
        std::string rebuilt;
        for (const auto& chunk : file["chunks"]) {
            const std::string hash = chunk["hash"];
            // Chunks are stored under the first two hex digits of their hash as a folder, with the
            // remaining digits plus .zst as the file name.
            const auto bytes = unzstd(read(out_ / "chunks" / hash.substr(0, 2) / (hash.substr(2) + ".zst")));
            EXPECT_EQ(crypto::sha256_hex(bytes), hash);
            EXPECT_EQ(bytes.size(), chunk["size"]);
            rebuilt += bytes;
        }
        EXPECT_EQ(rebuilt, read(tmp_ / "src" / std::string(file["path"]))) << file["path"];
    }
    // Files appear in byte order of their paths: bin/game, data/big.bin, empty.txt.
    EXPECT_EQ(m["files"][1]["path"], "data/big.bin");
    EXPECT_EQ(m["files"][1]["chunks"].size(), 3u);
    // An empty file is still listed, but with no chunks.
    EXPECT_TRUE(m["files"][2]["chunks"].empty());  // empty.txt

    // The build signature describes the source tree.
    EXPECT_EQ(run_child({CORVANTIS_PATCHER_BIN, "verify", (tmp_ / "src").string(),
                         (out_ / "sigs/moonharbor/1.2.0.pws").string()}).status, 0);

    auto channels = json::parse(read(out_ / "channels.json"));
    ASSERT_TRUE(channels);
    const auto& release = (*channels)["moonharbor"]["stable"];
    EXPECT_EQ(release["version"], "1.2.0");
    EXPECT_EQ(release["manifestPath"], "releases/moonharbor/1.2.0/manifest.json");
}

// Each bad tree or entry point must end with exit status 1, an error naming the cause, and no
// releases folder at all, so nothing partial is published.
TEST_F(Publish, RefusesTreesAnInstallCannotReproduce) {
    tmp_.write("link/a.txt", "a");
    // A symbolic link, an empty folder, and an entry point that is missing or that leaves the tree
    // are each things an install could not recreate.
    stdfs::create_symlink("a.txt", tmp_ / "link/b.txt");
    tmp_.write("hollow/a.txt", "a");
    stdfs::create_directories(tmp_ / "hollow/nothing");
    tmp_.write("plain/a.txt", "a");

    struct Case {
        stdfs::path src;
        std::vector<std::string> extra;
        std::string says;
    } cases[] = {
        {tmp_ / "link", {}, "symbolic link"},
        {tmp_ / "hollow", {}, "empty folder"},
        {tmp_ / "plain", {"--entrypoint", "bin/game"}, "entry point"},
        {tmp_ / "plain", {"--entrypoint", "../a.txt"}, "entry point"},
    };
    for (const auto& c : cases) {
        auto run = publish(c.src, c.extra);
        EXPECT_EQ(run.status, 1) << c.src;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_FALSE(stdfs::exists(out_ / "releases")) << c.src;
    }
}

// An update: the patch from the earlier build's signature, in slices that reassemble
// into the pinned whole, which the patcher applies to the earlier tree.
TEST_F(Publish, PrevWritesASlicedPinnedPatch) {
    // v1 has 5000 bytes of 'a' plus gone.txt; v2 changes the second half of data.bin to 'b', drops
    // gone.txt and adds new.txt.
    tmp_.write("v1/data.bin", std::string(5000, 'a'));
    tmp_.write("v1/gone.txt", "old");
    tmp_.write("v2/data.bin", std::string(2500, 'a') + std::string(2500, 'b'));
    tmp_.write("v2/new.txt", "new");
    // Publishing v1 at the default 1.2.0 leaves sigs/moonharbor/1.2.0.pws behind, which --prev
    // 1.2.0 needs.
    ASSERT_EQ(publish(tmp_ / "v1").status, 0);
    auto missing = publish(tmp_ / "v2", {"--version", "1.3.0", "--prev", "1.1.0"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no signature of 1.1.0"), std::string::npos) << missing.err;
    // A missing earlier signature fails before any 1.3.0 release folder is written.
    EXPECT_FALSE(stdfs::exists(out_ / "releases/moonharbor/1.3.0"));
    // A slice size of 100 bytes forces the patch into several slices.
    auto run = publish(tmp_ / "v2", {"--version", "1.3.0", "--prev", "1.2.0", "--slice-size", "100"});
    ASSERT_EQ(run.status, 0) << run.err;

    const auto manifest = json::parse(read(out_ / "releases/moonharbor/1.3.0/manifest.json")).value();
    EXPECT_EQ(manifest["prev_version"], "1.2.0");
    const std::string pin = manifest["patch_pwr_sha256"];
    EXPECT_EQ(manifest["pelto_sig_sha256"], crypto::sha256_hex(read(out_ / "sigs/moonharbor/1.3.0.pws")));

    const auto list = json::parse(read(out_ / "patches/moonharbor/1.2.0_1.3.0.slices.json")).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : list.items()) keys.push_back(key);
    // Checked as a list, so the key order of the written slice list is part of what is tested.
    EXPECT_EQ(keys, (std::vector<std::string>{"from_version", "to_version", "pwr_total_size", "pwr_hash", "slice_size",
                                              "hash_algo", "slices"}));
    EXPECT_EQ(list["from_version"], "1.2.0");
    EXPECT_EQ(list["to_version"], "1.3.0");
    EXPECT_EQ(list["pwr_hash"], "sha256:" + pin);
    EXPECT_EQ(list["slice_size"], 100);
    EXPECT_EQ(list["hash_algo"], "sha256");
    std::string whole;
    // Each slice's index, offset and size must follow on from the bytes read so far, so gaps or
    // overlaps fail.
    for (std::size_t i = 0; i < list["slices"].size(); ++i) {
        const auto& slice = list["slices"][i];
        const std::string bytes = read(out_ / "patches/moonharbor/1.2.0_1.3.0" / (std::to_string(i) + ".slice"));
        EXPECT_EQ(slice["index"], i);
        EXPECT_EQ(slice["offset"], whole.size());
        EXPECT_EQ(slice["size"], bytes.size());
        EXPECT_EQ(slice["hash"], "sha256:" + crypto::sha256_hex(bytes));
        whole += bytes;
    }
    // More than one slice proves the patch was larger than 100 bytes and really sliced.
    ASSERT_GT(list["slices"].size(), 1u);
    EXPECT_EQ(list["pwr_total_size"], whole.size());
    // The reassembled whole must match both the size and the hash pinned in the manifest.
    EXPECT_EQ(crypto::sha256_hex(whole), pin);

    ASSERT_TRUE(fs::write_file(tmp_ / "whole.pwr", whole));
    // Applying the reassembled patch to the v1 tree must give a tree that the 1.3.0 signature
    // accepts.
    auto apply = run_child({CORVANTIS_PATCHER_BIN, "apply", (tmp_ / "v1").string(), (tmp_ / "whole.pwr").string(),
                            (tmp_ / "applied").string()});
    ASSERT_EQ(apply.status, 0) << apply.err;
    auto verify = run_child({CORVANTIS_PATCHER_BIN, "verify", (tmp_ / "applied").string(),
                             (out_ / "sigs/moonharbor/1.3.0.pws").string()});
    EXPECT_EQ(verify.status, 0) << verify.err;
}

TEST_F(Publish, DevserverAnswersLookupsAndServesContentBehindItsToken) {
    tmp_.write("src/a.txt", "hello");
    ASSERT_EQ(publish(tmp_ / "src").status, 0);

    int out_fds[2];
    ASSERT_EQ(::pipe(out_fds), 0);
    const pid_t pid = ::fork();
    // Only the child runs this; its stdout goes to the pipe, and _exit(127) is reached only if
    // exec fails.
    if (pid == 0) {
        ::dup2(out_fds[1], STDOUT_FILENO);
        ::execl(CORVANTIS_DEVSERVER_BIN, CORVANTIS_DEVSERVER_BIN, "--data", out_.c_str(), "--port", "0", "--token",
                "tok", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out_fds[1]);
    std::string line;
    // The parent closed its copy of the write end, so a child that dies before printing ends this
    // read instead of blocking.
    for (char c; ::read(out_fds[0], &c, 1) == 1 && c != '\n';) line += c;
    ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;

    httplib::Client client(line);
    // Channel lookups need no token: the stable entry is the published 1.2.0, and an unknown
    // channel gets 404.
    auto lookup = client.Get("/api/products/moonharbor/channels/stable/current");
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->status, 200);
    EXPECT_EQ(json::parse(lookup->body).value_or(nullptr)["version"], "1.2.0");
    auto missing = client.Get("/api/products/moonharbor/channels/beta/current");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    const std::string manifest = "/cdn/releases/moonharbor/1.2.0/manifest.json";
    EXPECT_EQ(client.Get(manifest)->status, 401);
    httplib::Headers bearer{{"Authorization", "Bearer tok"}};
    auto served = client.Get(manifest, bearer);
    EXPECT_EQ(served->status, 200);
    // With the token the manifest is served unchanged from the published tree.
    EXPECT_EQ(served->body, read(out_ / "releases/moonharbor/1.2.0/manifest.json"));
    const std::string hash = crypto::sha256_hex(std::string("hello"));
    // The 5-byte file is a single chunk whose hash is the SHA-256 of its content, served under
    // /chunks/ rather than /cdn/.
    auto chunk = client.Get("/chunks/" + hash.substr(0, 2) + "/" + hash.substr(2) + ".zst", bearer);
    EXPECT_EQ(chunk->status, 200);
    EXPECT_EQ(unzstd(chunk->body), "hello");
    // A path climbing out of the CDN root with .. must not reach the channel file.
    EXPECT_EQ(client.Get("/cdn/../channels.json", bearer)->status, 404);

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out_fds[0]);
    // SIGTERM must lead to a normal exit with status 0; death by the signal fails this check.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
