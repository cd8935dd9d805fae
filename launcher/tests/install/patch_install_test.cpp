// start_install's update road against releases that tools/publish wrote (a build
// and an update to it, sliced), served by a loopback HTTPS content network, with
// the real corvantis-patcher: the tree that lands, what it reports, how it fails,
// what each failure leaves, and how a rerun resumes; and the runner killed at each
// step of a first install and of an update.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "commands/install/mod.hpp"
#include "commands/mod.hpp"
#include "install/patch_install.hpp"
#include "state/install_state.hpp"
#include "state/pending.hpp"
#include "support/child.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/http_server.hpp"
#include "support/release_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_state.hpp"
#include "telemetry/mod.hpp"

using namespace corvantis;
using corvantis::testing::HttpServer;
using corvantis::testing::run_child;
using corvantis::testing::ScopedEnv;
using corvantis::testing::noise;
using corvantis::testing::serve_published;
using corvantis::testing::telemetry_names;
using corvantis::testing::edit_signed_manifest;
using corvantis::testing::hashed;
using corvantis::testing::Tree;
namespace stdfs = std::filesystem;

namespace {

// A tree by the hashes of its files: the builds here are too large to show whole.
Tree installed(const stdfs::path& root) { return hashed(corvantis::testing::tree_of(root)); }

class PatchInstall : public ::testing::Test {
protected:
    // The test CA is trusted once for the whole suite because every test talks to the loopback
    // server over HTTPS. It is distrusted again when the suite ends.
    static void SetUpTestSuite() { corvantis::testing::trust_test_ca(); }
    static void TearDownTestSuite() { corvantis::testing::distrust_test_ca(); }

    void SetUp() override {
        telemetry::set_telemetry_enabled(true);
        (void)telemetry_names();
        // The big file is 64 KiB of noise from seed 1. Published with 8192-byte chunks, it spans 8
        // chunks, so a partial change leaves most chunks shared between the builds.
        std::string a = noise(64 * 1024, 1);
        v1_ = {{"bin/game", "#!/bin/sh\necho one\n"}, {"data/a.bin", a}, {"data/b.txt", "same"}, {"data/gone.txt", "bye"}};
        // Bytes 20000 to 24999 are replaced with other noise. Only the chunks covering that range
        // (bytes 16384 to 32767 at 8192 per chunk) differ in v2. data/b.txt is identical in both
        // builds, data/gone.txt is dropped and data/new.txt is added, so the update has changes,
        // removals and additions.
        a.replace(20'000, 5'000, noise(5'000, 2));
        v2_ = {{"bin/game", "#!/bin/sh\necho two\n"}, {"data/a.bin", a}, {"data/b.txt", "same"},
               {"data/new.txt", noise(9'000, 3)}};
        stdfs::create_directories(tmp_ / "tmp");
        // Every test starts from freshly published 1.0.0 and 1.1.0 releases and an installed
        // 1.0.0.
        republish();
    }

    // Publishes both builds afresh (the second as an update from the first), serves
    // them, and puts the first in place with its record.
    void republish() {
        // The publish output is wiped first so no file from an earlier case survives into the
        // served tree.
        stdfs::remove_all(out_);
        for (const auto& [version, tree] : {std::pair{"1.0.0", &v1_}, std::pair{"1.1.0", &v2_}}) {
            const stdfs::path src = tmp_ / ("src-" + std::string(version));
            stdfs::remove_all(src);
            // tmp_.write takes a path relative to the temporary root, so each source path is made
            // relative to it before writing each file of the build.
            for (const auto& [rel, bytes] : *tree) tmp_.write(stdfs::relative(src, tmp_.path()) / rel, bytes);
            std::vector<std::string> argv{CORVANTIS_PUBLISH_BIN, "--key", CORVANTIS_TEST_PROD_KEY_PEM, "--sku", kSku,
                                          "--version", version, "--channel", "stable", "--entrypoint", "bin/game",
                                          "--chunk-size", "8192"};
            // Only 1.1.0 is published as an update from 1.0.0. Its 4096-byte slice size is what
            // makes the "not contiguous (expected 4096)" case below name 4096 as the offset of
            // slice 1.
            if (std::string(version) == "1.1.0") argv.insert(argv.end(), {"--prev", "1.0.0", "--slice-size", "4096"});
            argv.push_back(src.string());
            argv.push_back(out_.string());
            auto run = run_child(argv);
            // A publish failure stops setup, showing the tool's stderr, since every later check
            // assumes both releases exist.
            ASSERT_EQ(run.status, 0) << run.err;
        }
        // Serving again after publishing makes the server answer with the files just written.
        serve();
        // The game, patch and staging folders are cleared, so a case that failed mid-update starts
        // again from a bare v1 install.
        for (const auto* dir : {&game_, &patch_, &staging_}) stdfs::remove_all(*dir);
        for (const auto& [rel, bytes] : v1_) tmp_.write("Game/" + rel, bytes);
        // The 1.0.0 signature is placed beside the files under the name the update replaces, as a
        // real install would have it.
        stdfs::copy_file(out_ / "sigs" / kSku / "1.0.0.pws", game_ / ".corvantis-sig.pws");
        // The install record pins the SHA-256 of the 1.0.0 manifest. An update starts from this
        // record as its old version.
        ASSERT_TRUE(write_install_record(
            game_, InstallState{"1.0.0", kSku, "stable", crypto::sha256_hex(fs::read_file(manifest_file("1.0.0")).value()),
                                time::now(), "", "bin/game"}));
    }

    void serve() { serve_published(server_, out_); }

    stdfs::path manifest_file(const std::string& version = "1.1.0") const {
        return out_ / "releases" / kSku / version / "manifest.json";
    }
    stdfs::path slices_file() const { return out_ / "patches" / kSku / "1.0.0_1.1.0.slices.json"; }
    json::Value read_json(const stdfs::path& path) const { return json::parse(fs::read_file(path).value()).value(); }
    // The manifest is re-signed with the production test key after the edit, so only the changed
    // field can cause a failure, never a bad signature. It is then served again.
    void edit_manifest(const std::function<void(json::Value&)>& edit) {
        edit_signed_manifest(manifest_file(), CORVANTIS_TEST_PROD_KEY_PEM, edit);
        serve();
    }
    // The slice list is not signed: anyone on the way could change it.
    void edit_slices(const std::function<void(json::Value&)>& edit) {
        // The slice list is read, edited as JSON, written back compact and served again, with no
        // signing step.
        auto s = read_json(slices_file());
        edit(s);
        ASSERT_TRUE(fs::write_file(slices_file(), json::write_compact(s)));
        serve();
    }
    static std::string slice_path(std::size_t index) {
        // The URL of slice `index` under the CDN prefix. For example, index 0 gives
        // /cdn/patches/<sku>/1.0.0_1.1.0/0.slice.
        return std::string("/cdn/patches/") + kSku + "/1.0.0_1.1.0/" + std::to_string(index) + ".slice";
    }
    std::size_t slice_count() const { return read_json(slices_file())["slices"].size(); }
    std::vector<std::string> slice_requests() const {
        std::vector<std::string> paths;
        for (const auto& r : server_.requests()) {
            // Only requests under this update's slice folder are kept, in the order the server
            // received them.
            if (r.path.starts_with(std::string("/cdn/patches/") + kSku + "/1.0.0_1.1.0/")) paths.push_back(r.path);
        }
        return paths;
    }
    std::size_t chunk_requests() const {
        std::size_t n = 0;
        // Chunk downloads are counted by path prefix. The bool from starts_with adds 0 or 1.
        for (const auto& r : server_.requests()) n += r.path.starts_with("/chunks/");
        return n;
    }

    CommandReply update() {
        // start_install is called with only the SKU, so the command itself decides between a first
        // install, an update or "up to date".
        json::Value args = json::Value::object();
        args["sku"] = kSku;
        return call_command(dispatcher_, loop_, "start_install", args);
    }
    // An expected success reply: its JSON is the version as a quoted string.
    static CommandReply ok(std::string_view version) { return {true, "\"" + std::string(version) + "\""}; }
    // An expected failure reply: its JSON is the compact serialized InstallError, compared byte
    // for byte.
    static CommandReply err(const InstallError& e) { return {false, json::write_compact(serialize_install_error(e))}; }
    Tree v1_tree() const { return hashed(v1_); }
    Tree v2_tree() const { return hashed(v2_); }
    std::optional<std::string> installed_version() const {
        auto record = read_install_record(game_);
        // The record read has two layers, an error and an absent record. Either one reads as "no
        // version".
        if (!record || !*record) return std::nullopt;
        return (*record)->version;
    }

    static constexpr const char* kSku = "moonharbor";
    corvantis::testing::TempDir tmp_;
    stdfs::path out_ = tmp_ / "out";
    stdfs::path game_ = tmp_ / "Game";
    stdfs::path patch_ = tmp_ / "Game.patch";
    stdfs::path staging_ = tmp_ / "Game.staging";
    Tree v1_, v2_;
    // Points the install folder at Game under the test's temporary root, so the patch and staging
    // siblings land beside it.
    ScopedEnv install_dir_{"CORVANTIS_INSTALL_DIR", game_.string()};
    // One download at a time keeps slice requests in index order, which the request-order checks
    // depend on.
    ScopedEnv parallelism_{"CORVANTIS_DOWNLOAD_PARALLELISM", "1"};
    // Nothing of a run may land here; the test sees what would.
    ScopedEnv tmpdir_{"TMPDIR", (tmp_ / "tmp").string()};
    // server_ is declared before state_, so the lambda below can already ask it for URLs. Members
    // start in declaration order.
    HttpServer server_{HttpServer::Tls::on};
    std::shared_ptr<AppState> state_ = [this] {
        auto state = corvantis::testing::test_app_state(server_.url("/"));
        // The CDN base gets its own /cdn/ prefix. slice_path and the substr(5) below rely on that
        // prefix.
        state->cdn_url = Url::parse(server_.url("/cdn/")).value();
        return state;
    }();
    Runtime runtime_{Runtime::Options{2, 8}};
    PlainMainLoop loop_;
    corvantis::testing::PhaseRecorder sink_;
    // The dispatcher is built last because it takes state_, loop_, sink_ and runtime_. The patcher
    // is found as a sidecar beside its binary.
    Dispatcher dispatcher_{builtin_command_bodies().value(), state_,
                           AppHandle{.main_loop = &loop_,
                                     .events = &sink_,
                                     .sidecar_dir = stdfs::path(CORVANTIS_PATCHER_BIN).parent_path()},
                           runtime_};
};

TEST_F(PatchInstall, UpdatesThroughThePatcher) {
    // More than two slices are needed, so the in-order check below covers more than a first and
    // last request.
    ASSERT_GT(slice_count(), 2u);
    EXPECT_EQ(update(), ok("1.1.0"));

    // The whole tree is compared by hashes. This proves the gone file is removed and the new one
    // added.
    EXPECT_EQ(installed(game_), v2_tree());
    // The folder's signature file is now the 1.1.0 signature, so a later verify checks against the
    // new build.
    EXPECT_EQ(fs::read_file(game_ / ".corvantis-sig.pws"), fs::read_file(out_ / "sigs" / kSku / "1.1.0.pws"));
    auto record = read_install_record(game_);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->version, "1.1.0");
    EXPECT_EQ((*record)->manifest_sha256, crypto::sha256_hex(fs::read_file(manifest_file()).value()));
    EXPECT_FALSE(stdfs::exists(patch_));
    EXPECT_FALSE(stdfs::exists(staging_));
    // TMPDIR was pointed at this folder, so any scratch file the run left behind would show here.
    EXPECT_TRUE(stdfs::is_empty(tmp_ / "tmp")) << "nothing of the run in the temporary folder";
    // The patcher's own verify must accept the new tree against the installed signature.
    auto verify = run_child({CORVANTIS_PATCHER_BIN, "verify", game_.string(), (game_ / ".corvantis-sig.pws").string()});
    EXPECT_EQ(verify.status, 0) << verify.err;

    // Every slice once, in order; no chunk.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < slice_count(); ++i) expected.push_back(slice_path(i));
    EXPECT_EQ(slice_requests(), expected);
    // An update served by slices must never touch the chunk store.
    EXPECT_EQ(chunk_requests(), 0u);
    // No download progress once the patcher runs.
    EXPECT_EQ(sink_.take(), (std::vector<std::string>{"fetching_manifest", "verifying_manifest", "downloading_chunks",
                                                      "applying_patch", "verifying", "finalizing", "done"}));
    // Exactly one start and one completion event are emitted for the update.
    EXPECT_EQ(telemetry_names(), (std::vector<std::string>{"install.started", "install.completed"}));

    // Now up to date.
    EXPECT_EQ(update(), ok("1.1.0"));
    // A second run with the record already at 1.1.0 replies with the version and fetches no slice.
    EXPECT_EQ(slice_requests().size(), expected.size());
}

TEST_F(PatchInstall, FailuresAndWhatTheyLeave) {
    // What a failed case leaves beside the game folder: nothing, or the patch folder with its
    // pending record.
    enum class Left { nothing, patch_dir };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<std::string()> expected;  // the error's JSON, or a piece of it ending in "…"
        Left left;
        bool slices_fetched;
        std::string_view reason;
    };
    // Wraps an InstallError into a deferred serializer, so cases that need runtime values can
    // supply their own lambda.
    const auto error = [](InstallError e) { return [e] { return json::write_compact(serialize_install_error(e)); }; };
    // 64 hex characters, the length of a SHA-256 digest, that match neither the real patch nor the
    // signature.
    const std::string fake_pin(64, 'e');
    const Case cases[] = {
        {"unpinned release",
         [&] { edit_manifest([](json::Value& m) { m.erase("patch_pwr_sha256"); }); },
         error(InstallError::BadPlan{"delta release 1.0.0\u21921.1.0 is not sliced/pinned (manifest lacks "
                                     "patch_pwr_sha256); re-publish it through the release umbrella"}),
         Left::nothing, false, "config"},
        {"slice list is not JSON", [&] {
             // An unclosed brace makes the slice list unparsable before any slice is requested.
             ASSERT_TRUE(fs::write_file(slices_file(), "{"));
             serve();
         },
         [] { return std::string(R"({"code":"bad_plan","message":"slice manifest parse: …)"); }, Left::nothing, false,
         "config"},
        {"pwr_hash in upper case",
         [&] {
             edit_slices([](json::Value& s) {
                 std::string h = s["pwr_hash"];
                 // Index 7 skips the "sha256:" prefix, so only the hex digest is upper-cased.
                 // Because the case is expected to fail verification, the digest must be written
                 // in lower case.
                 for (std::size_t i = 7; i < h.size(); ++i) h[i] = static_cast<char>(std::toupper(h[i]));
                 s["pwr_hash"] = h;
             });
         },
         [] { return std::string(R"({"code":"manifest_verify_failed","detail":"slice manifest pwr_hash sha256:…)"); },
         Left::nothing, false, "verify"},
        {"slices for another update",
         [&] { edit_slices([](json::Value& s) { s["from_version"] = "0.9.0"; }); },
         error(InstallError::ManifestVerifyFailed{
             "slice manifest is for 0.9.0\u21921.1.0, but this update is 1.0.0\u21921.1.0"}),
         Left::nothing, false, "verify"},
        {"a broken rule",
         [&] { edit_slices([](json::Value& s) { s["slices"][1]["offset"] = 1; }); },
         error(InstallError::ManifestVerifyFailed{"slice 1 offset 1 is not contiguous (expected 4096)"}),
         Left::nothing, false, "verify"},
        {"good slices, whole misses the pin",
         [&] {
             // The pin and the slice list's pwr_hash are changed together so the list itself
             // agrees with the manifest. Only the hash of the reassembled whole can then disagree,
             // which is why slices are fetched before the failure.
             edit_manifest([&](json::Value& m) { m["patch_pwr_sha256"] = fake_pin; });
             edit_slices([&](json::Value& s) { s["pwr_hash"] = "sha256:" + fake_pin; });
         },
         [] { return std::string(R"({"code":"manifest_verify_failed","detail":"reassembled .pwr hash sha256:…)"); },
         Left::nothing, true, "verify"},
        {"wrong signature pin",
         [&] { edit_manifest([&](json::Value& m) { m["pelto_sig_sha256"] = fake_pin; }); },
         [&] {
             // The expected error carries the manifest's pin and the actual digest of the 1.1.0
             // signature file.
             return json::write_compact(serialize_install_error(InstallError::SigHashMismatch{
                 fake_pin, crypto::sha256_hex(fs::read_file(out_ / "sigs" / kSku / "1.1.0.pws").value())}));
         },
         Left::nothing, true, "verify"},
        {"missing entry point",
         [&] { edit_manifest([](json::Value& m) { m["entrypoint"] = "bin/nothing"; }); },
         error(InstallError::BadPlan{"entrypoint bin/nothing not found in the installed files; the release is "
                                     "misconfigured"}),
         Left::nothing, true, "config"},
        {"total size near 2^64",
         [&] { edit_manifest([](json::Value& m) { m["total_size"] = UINT64_MAX - 10; }); },
         [] {
             // total_size is 2^64-11, yet the reported requirement is 2^64-1
             // (18446744073709551615). Adding to the size must not wrap around to a small number.
             // The check runs after the patch folder exists but before any slice is fetched.
             return std::string(R"("code":"insufficient_disk_space","required_bytes":18446744073709551615…)");
         },
         Left::patch_dir, false, "disk"},
        {"a slice refused for good",
         [&] { server_.reply(slice_path(1), 500, "down"); }, error(InstallError::Backend{500, "down"}),
         Left::patch_dir, true, "backend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case republishes, undoing the previous case's edits, canned replies and leftovers.
        republish();
        c.arrange();
        (void)sink_.take();
        // Slice requests are counted from here so only this case's fetches decide slices_fetched.
        const std::size_t slices_before = slice_requests().size();

        const CommandReply reply = update();
        EXPECT_FALSE(reply.ok);
        const std::string expected = c.expected();
        // The ellipsis is three bytes in UTF-8, so dropping the last three bytes leaves the prefix
        // the reply must contain.
        if (expected.ends_with("…")) {
            EXPECT_NE(reply.json.find(expected.substr(0, expected.size() - 3)), std::string::npos) << reply.json;
        } else {
            EXPECT_EQ(reply.json, expected);
        }
        // Every failure here happens before the swap, so the game folder must still hash to v1.
        EXPECT_EQ(installed(game_), v1_tree()) << "the install is left as it was";
        EXPECT_EQ(installed_version(), "1.0.0");
        EXPECT_EQ(stdfs::exists(patch_), c.left == Left::patch_dir);
        if (c.left == Left::patch_dir) {
            // A kept patch folder must hold a readable pending record, so a rerun knows what it
            // was for.
            EXPECT_TRUE(read_pending_record(patch_).has_value());
        }
        EXPECT_EQ(slice_requests().size() > slices_before, c.slices_fetched);
        EXPECT_TRUE(stdfs::is_empty(tmp_ / "tmp"));
        const auto events = telemetry::take_launcher_batch(1000);
        // Two events are expected: the start and the failure. The failure's reason sorts the error
        // into config, verify, disk or backend.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].name, "install.failed");
        EXPECT_EQ(events[1].props["reason"], c.reason);
    }
}

TEST_F(PatchInstall, RerunFetchesOnlyTheSliceThatFailed) {
    // The last slice, so every other one is on disk when it fails.
    const std::string last = slice_path(slice_count() - 1);
    server_.reply(last, 500, "down");
    EXPECT_EQ(update(), err(InstallError::Backend{500, "down"}));
    // One first request plus three retries before the 500 is returned as the error.
    EXPECT_EQ(server_.request_count(last), 4u);  // three retries
    // The slices already fetched stay with a pending record for the rerun.
    ASSERT_TRUE(read_pending_record(patch_).has_value());

    // Serving again replaces the canned 500 with the real slice.
    serve();
    const std::size_t before = slice_requests().size();
    EXPECT_EQ(update(), ok("1.1.0"));
    const auto all = slice_requests();
    // Of the requests after the failure, only the one that failed is fetched again. Every earlier
    // slice is taken from the patch folder.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (std::vector<std::string>{last}));
    EXPECT_EQ(installed(game_), v2_tree());
}

TEST_F(PatchInstall, CancelDuringTheSlicesRemovesThePatchFolder) {
    // substr(5) drops the "/cdn/" prefix, turning the URL into the slice file's path under out_.
    const std::string bytes = fs::read_file(out_ / slice_path(0).substr(5)).value();
    server_.get(slice_path(0), [this, bytes](const httplib::Request&, httplib::Response& res) {
        // The cancel flag is raised from inside the request for slice 0, while the install slot is
        // occupied, and the slice is still answered in full.
        auto slot = state_->install_slot.lock().value();
        if (slot->has_value()) (*slot)->cancel_flag->store(true);
        res.set_content(bytes, "application/octet-stream");
    });
    EXPECT_EQ(update(), err(InstallError::Cancelled{}));
    // Cancellation is seen before slice 1 is requested. Unlike a backend failure, a cancel removes
    // the patch folder.
    EXPECT_EQ(slice_requests(), (std::vector<std::string>{slice_path(0)}));
    EXPECT_FALSE(stdfs::exists(patch_));
    EXPECT_EQ(installed(game_), v1_tree());
    EXPECT_EQ(telemetry_names(), (std::vector<std::string>{"install.started", "install.cancelled"}));
}

TEST_F(PatchInstall, DamagedOldTreeFailsInThePatcherAndKeepsTheSlices) {
    // "sbme" has the same length as "same" but a different hash, so the patcher finds the old tree
    // it patches against is not the one the patch was made from.
    tmp_.write("Game/data/b.txt", "sbme");  // a file the update takes over unchanged
    const auto reply = update();
    EXPECT_TRUE(reply.json.starts_with(R"({"code":"sidecar_failed","exit_code":1,)")) << reply.json;
    // The staging folder is removed on the patcher's failure, while the downloaded slices stay.
    EXPECT_FALSE(stdfs::exists(staging_));
    ASSERT_TRUE(read_pending_record(patch_).has_value());
    EXPECT_EQ(installed_version(), "1.0.0");

    // The rerun finds every slice on disk and applies again.
    const std::size_t before = slice_requests().size();
    // A rerun against the still-damaged tree fails the same way without downloading again.
    EXPECT_TRUE(update().json.starts_with(R"({"code":"sidecar_failed","exit_code":1,)"));
    EXPECT_EQ(slice_requests().size(), before);

    // Once the tree is whole again, the update goes through without a download.
    tmp_.write("Game/data/b.txt", v1_.at("data/b.txt"));
    EXPECT_EQ(update(), ok("1.1.0"));
    EXPECT_EQ(slice_requests().size(), before);
    EXPECT_EQ(installed(game_), v2_tree());
}

// Versions name files of the run; one that is not a plain name is refused before
// anything is created.
TEST_F(PatchInstall, VersionsMustBePlainNames) {
    const std::string bytes = fs::read_file(manifest_file()).value();
    for (const std::string& bad :
         std::vector<std::string>{"../1.0.0", "a/b", "a\\b", "..", ".", std::string("1.0\0x", 5)}) {
        SCOPED_TRACE(bad);
        // Each bad name is tried both as the version updated from and as the version updated to.
        for (const bool as_target : {false, true}) {
            InstallJob job{game_, &sink_, state_, kSku, "stable", std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<ProgressCell>()};
            // run_patch_install is driven directly on the fixture's runtime, bypassing the command
            // layer.
            auto got = runtime_.block_on(run_patch_install(bytes, as_target ? "1.0.0" : bad, as_target ? bad : "1.1.0",
                                                           std::nullopt, std::move(job)));
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().is<InstallError::BadPlan>()) << got.error();
        }
    }
    EXPECT_FALSE(stdfs::exists(patch_));
    // No request reached the server and no patch folder was made, so the name check comes before
    // any I/O.
    EXPECT_EQ(server_.request_count(), 0u);
    // Hyphens, dots and plus signs count as a plain name.
    EXPECT_TRUE(check_version_file_name("1.1.0-beta+7"));
}

// What an update killed after its swap leaves: the new tree in place with its
// record, the old tree half removed, the patch folder still naming this release
// and the staging name holding the old tree. The next run finds the install up to
// date and clears all three; a patch folder for another release stays.
TEST_F(PatchInstall, UpToDateClearsWhatAKilledSwapLeft) {
    ASSERT_EQ(update(), ok("1.1.0"));
    const std::string digest = crypto::sha256_hex(fs::read_file(manifest_file()).value());
    // A partly deleted Game.old, as a swap killed before removing the old tree would leave it.
    tmp_.write("Game.old/data/a.bin", "half gone");
    for (const auto& [rel, bytes] : v1_) tmp_.write("Game.staging/" + rel, bytes);
    // The pending record names 1.1.0 with the digest of the manifest now served, so it counts as
    // this release's leftover.
    const PendingInstall pending{kSku, "stable", InstallKind::delta_apply, "1.1.0", digest, time::now()};
    stdfs::create_directories(patch_);
    ASSERT_TRUE(write_pending_record(patch_, pending));
    // A partial .pwr in the patch folder has to be cleared along with the record.
    tmp_.write("Game.patch/1.0.0_1.1.0.pwr", "partial");
    EXPECT_EQ(update(), ok("1.1.0"));
    // The game folder is untouched by the cleanup and still holds v2 exactly.
    EXPECT_EQ(hashed(corvantis::testing::tree_of(game_)), v2_tree());
    EXPECT_EQ(installed_version(), "1.1.0");
    for (const auto* dir : {&patch_, &staging_}) EXPECT_FALSE(stdfs::exists(*dir)) << *dir;
    EXPECT_FALSE(stdfs::exists(tmp_ / "Game.old"));

    stdfs::create_directories(patch_);
    // A pending record for 1.2.0, a release that is not the installed one, is left alone by an
    // up-to-date run.
    ASSERT_TRUE(write_pending_record(patch_, PendingInstall{kSku, "stable", InstallKind::delta_apply, "1.2.0",
                                                             std::string(64, 'a'), time::now()}));
    EXPECT_EQ(update(), ok("1.1.0"));
    EXPECT_TRUE(stdfs::exists(patch_));
}

}  // namespace

namespace {

// The whole road as a user runs it: tools/publish, tools/devserver and the
// command-line runner, each its own process.
class PatchRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // 16 MiB of noise. 1 MiB at offset 8 MiB is replaced for v2, so the 1 MiB slices and the
        // chunks cover a change in the middle of a large file.
        std::string a = noise(16 << 20, 11);
        v1_ = {{"bin/game", "#!/bin/sh\necho one\n"}, {"data/a.bin", a}, {"data/gone.txt", "bye"}};
        a.replace(8 << 20, 1 << 20, noise(1 << 20, 12));
        v2_ = {{"bin/game", "#!/bin/sh\necho two\n"}, {"data/a.bin", a}, {"data/new.txt", "hello"}};
        for (const auto& [rel, bytes] : v1_) tmp_.write("v1/" + rel, bytes);
        for (const auto& [rel, bytes] : v2_) tmp_.write("v2/" + rel, bytes);
    }
    // The dev server is a separate process and must be killed, or it would outlive the test.
    void TearDown() override { corvantis::testing::kill_child(server_pid_); }

    // The server serves the chunk folder only when it is there at its start.
    void start_server() {
        int out_fd = -1;
        // Port 0 lets the server choose a free port. Its first line on stdout is the base URL it
        // listens on.
        server_pid_ = corvantis::testing::spawn_child({CORVANTIS_DEVSERVER_BIN, "--data", out_.string(), "--port", "0"},
                                                      &out_fd);
        ASSERT_GT(server_pid_, 0);
        std::string base;
        // stdout is read one byte at a time up to the first newline, which is the whole URL.
        for (char ch; ::read(out_fd, &ch, 1) == 1 && ch != '\n';) base += ch;
        ::close(out_fd);
        ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
        // These variables reach the runner processes started later, pointing them at this server.
        backend_.emplace("CORVANTIS_BACKEND_URL", base + "/");
        cdn_.emplace("CORVANTIS_CDN_URL", base + "/cdn/");
    }

    void publish(const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{CORVANTIS_PUBLISH_BIN, "--key", CORVANTIS_TEST_PROD_KEY_PEM, "--sku", kSku,
                                      "--version", version, "--channel", "stable", "--entrypoint", "bin/game"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // 1.0.0 is published from the v1 tree; any other version from the v2 tree.
        argv.push_back((tmp_ / (version == "1.0.0" ? "v1" : "v2")).string());
        argv.push_back(out_.string());
        auto run = run_child(argv);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // v1 installed in full, then v2 published as an update from it, with its chunks
    // out of reach.
    void installed_v1_and_published_v2() {
        publish("1.0.0");
        start_server();
        auto install = invoke("start_install", R"({"sku":"moonharbor"})");
        // The runner prints the reply JSON followed by a newline on stdout.
        ASSERT_EQ(install.out, "\"1.0.0\"\n") << install.err;
        publish("1.1.0", {"--prev", "1.0.0", "--slice-size", "1048576"});
        // With the chunks moved away, the update can only succeed through the slices.
        stdfs::rename(out_ / "chunks", out_ / "chunks.away");
    }
    corvantis::testing::ChildRun invoke(const std::string& command, const std::string& args = "{}") {
        return run_child({CORVANTIS_INVOKE_BIN, command, args});
    }
    // The patchers still running on this test's folders.
    std::vector<int> patchers_left() const {
        std::vector<int> pids;
        // Processes are found through /proc: a patcher counts when its command line names this
        // test's game folder.
        for (const auto& entry : stdfs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            // Only numeric entries in /proc are processes.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmdline = fs::read_file(entry.path() / "cmdline").value_or("");
            // cmdline separates arguments with NUL bytes. They are turned into spaces so one
            // substring search covers all arguments.
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.find("corvantis-patcher") != std::string::npos &&
                cmdline.find(game_.string()) != std::string::npos) {
                pids.push_back(std::stoi(name));
            }
        }
        return pids;
    }

    static constexpr const char* kSku = "moonharbor";
    corvantis::testing::TempDir tmp_;
    stdfs::path out_ = tmp_ / "out";
    stdfs::path game_ = tmp_ / "Game";
    Tree v1_, v2_;
    int server_pid_ = -1;
    ScopedEnv install_dir_{"CORVANTIS_INSTALL_DIR", game_.string()};
    ScopedEnv settings_{"CORVANTIS_SETTINGS_DIR", (tmp_ / "settings").string()};
    ScopedEnv log_{"CORVANTIS_LOG_DISABLE", "1"};
    std::optional<ScopedEnv> backend_, cdn_;
};

TEST_F(PatchRoad, UpdatesWithoutChunksThenVerifiesAndHeals) {
    installed_v1_and_published_v2();
    auto update = invoke("start_install", R"({"sku":"moonharbor"})");
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(update.out, "\"1.1.0\"\n") << update.err;
    // Progress events are written to stderr, and the apply phase must appear among them.
    EXPECT_NE(update.err.find(R"(event install://progress {"phase":"applying_patch"})"), std::string::npos);
    EXPECT_EQ(installed(game_), hashed(v2_));
    EXPECT_FALSE(stdfs::exists(tmp_ / "Game.patch"));

    // verify_install replies null for a healthy tree.
    EXPECT_EQ(invoke("verify_install").out, "null\n");
    // One byte of the big file damaged: the patcher names the wounded block.
    {
        std::string a = v2_.at("data/a.bin");
        // A single bit at 3 MiB is flipped. The verify error locates it 3.00 MiB into data/a.bin.
        a[3 << 20] ^= 0x01;
        tmp_.write("Game/data/a.bin", a);
    }
    const auto wounded = invoke("verify_install");
    EXPECT_EQ(wounded.status, 1);
    EXPECT_EQ(wounded.out, R"({"code":"sidecar_failed","exit_code":1,"stderr":"error: verify: validate: )"
                           R"(~64.00 KiB wound 3.00 MiB into data/a.bin\n"})"
                           "\n");

    // Chunks are put back so heal_game has something to repair from.
    stdfs::rename(out_ / "chunks.away", out_ / "chunks");
    EXPECT_EQ(invoke("heal_game").out, "\"repaired\"\n");
    EXPECT_EQ(installed(game_), hashed(v2_));
    // A second heal finds nothing to repair.
    EXPECT_EQ(invoke("heal_game").out, "\"already_healthy\"\n");
    EXPECT_EQ(invoke("verify_install").out, "null\n");
}

// The runner killed while the patcher applies: the install is one build or the
// other with its own record, the patcher does not outlive the runner, and the next
// run ends at the new build with nothing of the killed run left anywhere.
TEST_F(PatchRoad, KilledWhileApplyingTheRerunEndsAtTheNewBuild) {
    installed_v1_and_published_v2();
    stdfs::create_directories(tmp_ / "tmp");
    // This TMPDIR lasts only for this test, so the rerun's scratch files can be checked below.
    ScopedEnv tmpdir("TMPDIR", (tmp_ / "tmp").string());
    int err_fd = -1;
    const int pid = corvantis::testing::spawn_child({CORVANTIS_INVOKE_BIN, "start_install", R"({"sku":"moonharbor"})"},
                                                    nullptr, &err_fd);
    ASSERT_GT(pid, 0);
    std::string err;
    // stderr is read until the apply phase is announced, then the runner is killed at once.
    for (char ch; err.find(R"("phase":"applying_patch")") == std::string::npos && ::read(err_fd, &ch, 1) == 1;) {
        err += ch;
    }
    corvantis::testing::kill_child(pid);
    ::close(err_fd);
    ASSERT_NE(err.find(R"("phase":"applying_patch")"), std::string::npos) << err;

    // Up to 20 seconds are allowed for any patcher to exit after the runner dies.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!patchers_left().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(patchers_left().empty());

    auto record = read_install_record(game_);
    ASSERT_TRUE(record && *record);
    const std::string version = (*record)->version;
    // Either build may be in place, depending on whether the swap happened before the kill, but it
    // must be whole.
    EXPECT_TRUE(version == "1.0.0" || version == "1.1.0") << version;
    // The tree is verified against the signature of the version its record names.
    auto verify = run_child({CORVANTIS_PATCHER_BIN, "verify", game_.string(),
                             (out_ / "sigs" / kSku / (version + ".pws")).string()});
    EXPECT_EQ(verify.status, 0) << version << ": " << verify.err;

    auto rerun = invoke("start_install", R"({"sku":"moonharbor"})");
    EXPECT_EQ(rerun.out, "\"1.1.0\"\n") << rerun.err;
    EXPECT_EQ(installed(game_), hashed(v2_));
    EXPECT_FALSE(stdfs::exists(tmp_ / "Game.patch"));
    EXPECT_FALSE(stdfs::exists(tmp_ / "Game.staging"));
    EXPECT_TRUE(stdfs::is_empty(tmp_ / "tmp"));
}

}  // namespace

namespace {

// One row of the kill matrix: the run it interrupts and where.
struct KillPoint {
    const char* name;
    bool update;  // v1 is installed and v2 published as an update from it; else a first install of v1
    // The request the server holds, so the runner is killed while it waits for it
    // ("manifest", "chunk", "slice"); empty: killed on the progress phase instead.
    std::string held;
    // The progress phase whose appearance on stderr triggers the kill when held is empty.
    std::string phase;
};
// Makes gtest print a row by its name in failure messages.
void PrintTo(const KillPoint& point, std::ostream* os) { *os << point.name; }

// The runner SIGKILLed at each step of a first install and of an update, served
// in-process so a step can be held: afterwards the folder is exactly the old
// release or exactly the new one (by its files, its signature and its record),
// and the next run ends at the new release. The kill while the patcher applies
// is the test above.
class KillMatrix : public PatchRoad, public ::testing::WithParamInterface<KillPoint> {
protected:
    // The server is refreshed from the output folder, and the runner processes are pointed at its
    // current URLs.
    void serve() {
        serve_published(server_, out_);
        backend_.emplace("CORVANTIS_BACKEND_URL", server_.url("/"));
        cdn_.emplace("CORVANTIS_CDN_URL", server_.url("/cdn/"));
    }
    std::string manifest_path(const std::string& version) const {
        return std::string("/cdn/releases/") + kSku + "/" + version + "/manifest.json";
    }
    // A request the run makes in the held step; the last of its kind, so others
    // of it have landed before it.
    std::string held_path(const KillPoint& row) const {
        const std::string version = row.update ? "1.1.0" : "1.0.0";
        // The manifest of the version being installed: 1.1.0 for an update, 1.0.0 otherwise.
        if (row.held == "manifest") return manifest_path(version);
        if (row.held == "slice") {
            const auto slices =
                json::parse(fs::read_file(out_ / "patches" / kSku / "1.0.0_1.1.0.slices.json").value()).value();
            // The slice with the highest index in the published list.
            return std::string("/cdn/patches/") + kSku + "/1.0.0_1.1.0/" + std::to_string(slices["slices"].size() - 1) +
                   ".slice";
        }
        std::string last;
        for (const auto& entry : stdfs::recursive_directory_iterator(out_ / "chunks")) {
            // For the chunk step, the lexicographically greatest chunk path under out_ is the one
            // held.
            if (entry.is_regular_file()) last = std::max(last, "/" + stdfs::relative(entry.path(), out_).string());
        }
        return last;
    }
    // The version the folder holds, checked whole: its files against the published
    // tree, the patcher's verify against that release's signature, and its record.
    // nullopt for no install at all.
    std::optional<std::string> settled_version() {
        auto record = read_install_record(game_);
        // The outer layer of the record read must succeed; only the record itself may be absent.
        EXPECT_TRUE(record) << record.error();
        if (!record || !*record) {
            // Without a record, the game folder must hold no files at all.
            EXPECT_TRUE(corvantis::testing::tree_of(game_).empty()) << "files without a record";
            return std::nullopt;
        }
        const std::string version = (*record)->version;
        EXPECT_TRUE(version == "1.0.0" || version == "1.1.0") << version;
        // The files must hash exactly to the build the record names, not a mix of both.
        EXPECT_EQ(installed(game_), hashed(version == "1.0.0" ? v1_ : v2_)) << version;
        EXPECT_EQ((*record)->manifest_sha256,
                  crypto::sha256_hex(fs::read_file(out_ / "releases" / kSku / version / "manifest.json").value()));
        auto verify = run_child({CORVANTIS_PATCHER_BIN, "verify", game_.string(),
                                 (out_ / "sigs" / kSku / (version + ".pws")).string()});
        EXPECT_EQ(verify.status, 0) << version << ": " << verify.err;
        return version;
    }

    HttpServer server_;
};

TEST_P(KillMatrix, TheFolderIsOneReleaseAndTheRerunEndsAtTheNew) {
    const KillPoint& row = GetParam();
    publish("1.0.0");
    serve();
    if (row.update) {
        ASSERT_EQ(invoke("start_install", R"({"sku":"moonharbor"})").out, "\"1.0.0\"\n");
        publish("1.1.0", {"--prev", "1.0.0", "--slice-size", "1048576"});
        serve();
    }
    // A first install has no old version. The empty string is compared with value_or("") below.
    const std::string old_version = row.update ? "1.0.0" : "";
    const std::string new_version = row.update ? "1.1.0" : "1.0.0";
    const std::string held = row.held.empty() ? "" : held_path(row);
    // The held request is stalled, so the runner waits on it until it is killed.
    if (!held.empty()) server_.stall(held);

    int err_fd = -1;
    const int pid = corvantis::testing::spawn_child({CORVANTIS_INVOKE_BIN, "start_install", R"({"sku":"moonharbor"})"},
                                                    nullptr, &err_fd);
    ASSERT_GT(pid, 0);
    std::string err;
    if (held.empty()) {
        const std::string want = R"("phase":")" + row.phase + "\"";
        for (char ch; err.find(want) == std::string::npos && ::read(err_fd, &ch, 1) == 1;) err += ch;
        EXPECT_NE(err.find(want), std::string::npos) << err;
    } else {
        // The server is polled every 10 ms, for up to 60 seconds, until the held request has
        // arrived.
        const bool reached = [&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline) {
                if (server_.request_count(held) > 0) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
        }();
        EXPECT_TRUE(reached) << held;
    }
    // The runner is killed whether or not the step was reached, and the checks report which.
    corvantis::testing::kill_child(pid);
    ::close(err_fd);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!patchers_left().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto killed_at = settled_version();
    EXPECT_TRUE(killed_at.value_or("") == old_version || killed_at == new_version) << killed_at.value_or("none");
    if (!held.empty()) {
        // While a request is held the run is still downloading, so the folder must still be the
        // old release, or empty for a first install.
        EXPECT_EQ(killed_at.value_or(""), old_version) << "nothing moves while " << held << " is held";
    }

    // Re-serving replaces the stall with the real files.
    serve();  // the held request answers again
    auto rerun = invoke("start_install", R"({"sku":"moonharbor"})");
    EXPECT_EQ(rerun.out, "\"" + new_version + "\"\n") << rerun.err;
    EXPECT_EQ(settled_version(), new_version);
    // After the rerun, none of the three sibling folders may remain.
    for (const char* sibling : {"Game.patch", "Game.staging", "Game.old"}) {
        EXPECT_FALSE(stdfs::exists(tmp_ / sibling)) << sibling;
    }
}

// Each row is named after its name field, so a failing step shows in the test name.
INSTANTIATE_TEST_SUITE_P(
    EachStep, KillMatrix,
    ::testing::Values(KillPoint{"InstallManifest", false, "manifest", ""},
                      KillPoint{"InstallChunks", false, "chunk", ""},
                      KillPoint{"InstallFinalizing", false, "", "finalizing"},
                      KillPoint{"UpdateManifest", true, "manifest", ""},
                      KillPoint{"UpdateSlices", true, "slice", ""},
                      KillPoint{"UpdateFinalizing", true, "", "finalizing"}),
    [](const ::testing::TestParamInfo<KillPoint>& point) { return std::string(point.param.name); });

}  // namespace
