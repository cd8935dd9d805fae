// start_install's clean road against releases that tools/publish wrote, served by a
// loopback HTTPS content network: the tree that lands, what it reports, how it
// fails, and how an interrupted run resumes.
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include "commands/install/mod.hpp"
#include "commands/mod.hpp"
#include "install/downloader.hpp"
#include "install/full_download.hpp"
#include "state/install_state.hpp"
#include "state/pending.hpp"
#include "support/child.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/http_server.hpp"
#include "support/published_release.hpp"
#include "support/release_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_state.hpp"
#include "telemetry/mod.hpp"

using namespace corvantis;
using corvantis::testing::HttpServer;
using corvantis::testing::kill_child;
using corvantis::testing::run_child;
using corvantis::testing::spawn_child;
using corvantis::testing::telemetry_names;
namespace stdfs = std::filesystem;

namespace {

using corvantis::testing::Tree;
using corvantis::testing::tree_of;

// Chunks are stored by hash: the first two characters name a folder and the rest name the file,
// with a .zst suffix. A hash "ab12…" maps to /chunks/ab/12….zst.
std::string chunk_path(const std::string& hash) { return "/chunks/" + hash.substr(0, 2) + "/" + hash.substr(2) + ".zst"; }

// Builds one zstd frame at level 1: the buffer is first sized to ZSTD_compressBound, the worst
// case, then cut down to the length ZSTD_compress reports.
std::string zstd_frame(std::string_view bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1));
    return out;
}

using corvantis::testing::ScopedEnv;

// Fixture that publishes a small game with the publish tool and serves the output over loopback
// TLS. Each test starts from release 1.1.0 of kSku, with no install folder yet, and installs
// through the command dispatcher just as the launcher would.
class CleanInstall : public ::testing::Test {
protected:
    // The test CA is trusted once for the whole suite, so the client accepts the server's
    // certificate; it is withdrawn after the last test.
    static void SetUpTestSuite() { corvantis::testing::trust_test_ca(); }
    static void TearDownTestSuite() { corvantis::testing::distrust_test_ca(); }

    void SetUp() override {
        // Telemetry is switched on, and any names already queued are read and discarded, so later
        // checks see only events from this test.
        telemetry::set_telemetry_enabled(true);
        (void)telemetry_names();
        // The game: several folders, a file of many chunks, an empty file.
        const std::string big = corvantis::testing::noise(40'000, 1);
        source_ = {{"bin/game", "#!/bin/sh\necho moonharbor\n"},
                   {"data/big.bin", big},
                   {"data/levels/one.txt", "level one"},
                   {"empty.txt", ""}};
        // The publisher reads the game from src/; the installer writes it to Game/.
        for (const auto& [rel, bytes] : source_) tmp_.write("src/" + rel, bytes);
        // A failing ASSERT in SetUp stops the test before its body runs.
        ASSERT_EQ(publish(kSku, "1.1.0"), 0);
        serve();
    }

    // Publishes src/ as `version` of `sku` on the stable channel, in 8 KiB chunks.
    int publish(const std::string& sku, const std::string& version, std::vector<std::string> extra = {}) {
        // Extra arguments are inserted ahead of the two positional paths, the source folder and
        // the output folder, which must come last.
        std::vector<std::string> argv{CORVANTIS_PUBLISH_BIN, "--key", CORVANTIS_TEST_PROD_KEY_PEM, "--sku", sku,
                                      "--version", version, "--channel", "stable", "--entrypoint", "bin/game",
                                      "--chunk-size", "8192"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back((tmp_ / "src").string());
        argv.push_back(out_.string());
        auto run = run_child(argv);
        // On failure, the child's stderr is shown next to the status.
        EXPECT_EQ(run.status, 0) << run.err;
        return run.status;
    }

    // Routes every published file: the lookups, content under /cdn/, chunks at /chunks/.
    void serve() { corvantis::testing::serve_published(server_, out_); }

    // Published manifests live at out/releases/<sku>/<version>/manifest.json.
    stdfs::path manifest_file(const std::string& sku = kSku, const std::string& version = "1.1.0") const {
        return out_ / "releases" / sku / version / "manifest.json";
    }
    json::Value manifest(const std::string& sku = kSku) const {
        return json::parse(fs::read_file(manifest_file(sku)).value()).value();
    }
    // Rewrites the published manifest and signs it again, as a publisher could.
    void edit_manifest(const std::function<void(json::Value&)>& edit, const std::string& sku = kSku) {
        // The server is set up again afterwards, so its routes reflect the rewritten, re-signed
        // manifest.
        corvantis::testing::edit_signed_manifest(manifest_file(sku), CORVANTIS_TEST_PROD_KEY_PEM, edit);
        serve();
    }
    // The manifest is re-read on every call, so edits show up. The hashes come back in manifest
    // order for the file whose path matches, or empty if no file matches.
    std::vector<std::string> chunk_hashes(const std::string& path) const {
        std::vector<std::string> hashes;
        const auto m = manifest();
        for (const auto& file : m["files"]) {
            if (file["path"] != path) continue;
            for (const auto& chunk : file["chunks"]) hashes.push_back(chunk["hash"]);
        }
        return hashes;
    }
    std::size_t chunk_requests() const {
        std::size_t n = 0;
        // Counts every recorded request whose path starts with /chunks/, so a test compares counts
        // before and after a call rather than absolute numbers.
        for (const auto& r : server_.requests()) n += r.path.starts_with("/chunks/");
        return n;
    }

    // Sends start_install with {"sku": sku} through the dispatcher and main loop, and returns the
    // reply.
    CommandReply install(const std::string& sku = kSku) {
        json::Value args = json::Value::object();
        args["sku"] = sku;
        return call_command(dispatcher_, loop_, "start_install", args);
    }
    // Expected replies: success carries the version as a JSON string, so ok("1.1.0") is {true,
    // "\"1.1.0\""}. Failure carries the compact JSON of the serialized error.
    static CommandReply ok(std::string_view version) { return {true, "\"" + std::string(version) + "\""}; }
    static CommandReply err(const InstallError& e) { return {false, json::write_compact(serialize_install_error(e))}; }

    // An earlier release in place, with its record.
    void old_install() {
        tmp_.write("Game/bin/game", "old game");
        tmp_.write("Game/old.txt", "from 1.0.0");
        tmp_.write("Game/.corvantis-sig.pws", "old sig");
        tmp_.write("Game/.corvantis-install.json",
                   R"({"version":"1.0.0","sku":"moonharbor","channel":"stable","manifest_sha256":"00",)"
                   R"("installed_at":"2026-01-01T00:00:00Z","min_launcher_version":""})");
    }
    Tree old_tree() const { return {{"bin/game", "old game"}, {"old.txt", "from 1.0.0"}}; }
    Tree new_tree() const { return Tree(source_.begin(), source_.end()); }

    static constexpr const char* kSku = "moonharbor";
    corvantis::testing::TempDir tmp_;
    // These paths are built from tmp_, which is declared first and so is initialised before them.
    // The staging folder is the install folder's sibling, Game.staging.
    stdfs::path out_ = tmp_ / "out";
    stdfs::path game_ = tmp_ / "Game";
    stdfs::path staging_ = tmp_ / "Game.staging";
    std::map<std::string, std::string> source_;
    ScopedEnv install_dir_{"CORVANTIS_INSTALL_DIR", game_.string()};
    // With one download at a time, chunk requests go out in a fixed order, which the request-order
    // checks below rely on.
    ScopedEnv parallelism_{"CORVANTIS_DOWNLOAD_PARALLELISM", "1"};
    HttpServer server_{HttpServer::Tls::on};
    // server_ is declared before state_, so its URLs already exist here. Backend lookups use the
    // root, and content uses /cdn/.
    std::shared_ptr<AppState> state_ = [this] {
        auto state = corvantis::testing::test_app_state(server_.url("/"));
        state->cdn_url = Url::parse(server_.url("/cdn/")).value();
        return state;
    }();
    Runtime runtime_{Runtime::Options{2, 8}};
    PlainMainLoop loop_;
    corvantis::testing::PhaseRecorder sink_;
    // The dispatcher reports phases to sink_, which records them for the phase checks.
    Dispatcher dispatcher_{builtin_command_bodies().value(), state_, AppHandle{&loop_, &sink_}, runtime_};
};

TEST_F(CleanInstall, InstallsTheReleaseAsPublished) {
    EXPECT_EQ(install(), ok("1.1.0"));

    // The installed tree matches the source exactly, and no staging folder is left behind.
    EXPECT_EQ(tree_of(game_), new_tree());
    EXPECT_FALSE(stdfs::exists(staging_));
    auto record = read_install_record(game_);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->version, "1.1.0");
    EXPECT_EQ((*record)->channel, "stable");
    // The record pins the SHA-256 of the exact manifest bytes that were published.
    EXPECT_EQ((*record)->manifest_sha256, crypto::sha256_hex(fs::read_file(manifest_file()).value()));
    EXPECT_EQ(fs::read_file(game_ / ".corvantis-sig.pws"), fs::read_file(out_ / "sigs/moonharbor/1.1.0.pws"));
    // The patcher tool checks the installed tree against the signature file copied in beside it.
    auto verify = run_child({CORVANTIS_PATCHER_BIN, "verify", game_.string(), (game_ / ".corvantis-sig.pws").string()});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_TRUE(stdfs::status(game_ / "bin/game").permissions() != stdfs::perms::none);

    // Every phase of a clean install is reported, in this order.
    EXPECT_EQ(sink_.phases(), (std::vector<std::string>{"fetching_manifest", "verifying_manifest",
                                                        "downloading_chunks", "finalizing", "done"}));
    const auto events = telemetry::take_launcher_batch(1000);
    // Exactly one started and one completed event are expected, and the completed event carries a
    // value.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "install.started");
    EXPECT_EQ(events[1].name, "install.completed");
    EXPECT_TRUE(events[1].value.has_value());
    EXPECT_EQ(events[1].props, telemetry::sku_props(kSku));

    // The same release again is up to date: nothing fetched, nothing recorded.
    const std::size_t requests = chunk_requests();
    EXPECT_EQ(install(), ok("1.1.0"));
    EXPECT_EQ(chunk_requests(), requests);
    EXPECT_TRUE(telemetry_names().empty());
    // The slot was free again for each call.
    EXPECT_FALSE(state_->install_slot.lock().value()->has_value());
}

TEST_F(CleanInstall, DemoRecordsItsOwnEvents) {
    // A second SKU is published into the same output folder, so the server needs setting up again.
    ASSERT_EQ(publish("moonharbor.demo", "1.1.0"), 0);
    serve();
    EXPECT_EQ(install("moonharbor.demo"), ok("1.1.0"));
    // A demo SKU records its demo.download.* events after each matching install.* event.
    EXPECT_EQ(telemetry_names(), (std::vector<std::string>{"install.started", "demo.download.started",
                                                           "install.completed", "demo.download.completed"}));

    // A failure: the reason goes with install.failed only.
    stdfs::remove_all(game_);
    // bin/game has a single chunk; a 404 on it fails the install as a backend error.
    server_.reply(chunk_path(chunk_hashes("bin/game").at(0)), 404, "gone");
    EXPECT_EQ(install("moonharbor.demo"), err(InstallError::Backend{404, "gone"}));
    const auto events = telemetry::take_launcher_batch(1000);
    // Events 0 and 1 are from the successful install; events 2 and 3 are from the failure.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].name, "install.failed");
    EXPECT_EQ(events[2].props["reason"], "backend");
    EXPECT_EQ(events[3].name, "demo.download.failed");
    EXPECT_EQ(events[3].props, telemetry::sku_props("moonharbor.demo"));
}

// A frame that decodes to far more than any chunk may be.
std::string bomb() { return zstd_frame(std::string(64u << 20, '\0')); }

// A skippable frame: the decoder reads it all and produces nothing.
std::string endless_body() {
    // Skippable-frame header, followed by the frame size.
    std::string body = "\x50\x2a\x4d\x18";
    // 16u << 20 is 16,777,216 bytes.
    const std::uint32_t size = 16u << 20;
    // The size is written low byte first: byte i is (size >> 8·i) & 0xff.
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    // Megabytes of payload that decode to nothing, so only a cap on bytes read can end the chunk.
    body.append(size, '\0');
    return body;
}

TEST_F(CleanInstall, FailuresAndWhatTheyLeave) {
    // Errors name a chunk by the first 12 characters of its hash, so the expected messages are
    // built from this prefix.
    const std::string big_first = chunk_hashes("data/big.bin").at(0);
    const std::string prefix = big_first.substr(0, 12);
    // Checked as: kept means the staging folder survives with a pending record. Absent and removed
    // are checked alike, as the folder must not exist afterwards.
    enum class Staging { absent, kept, removed };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Built lazily, because out_ is republished inside the loop and the sig-hash case reads
        // the new signature file.
        std::function<InstallError()> expected;
        Staging staging;
        std::string_view reason;
    };
    // Each case breaks the first chunk of data/big.bin or the manifest. Network and decode
    // failures keep the staging folder for a rerun; failures found after download remove it; the
    // disk check stops before staging exists.
    const Case cases[] = {
        {"chunk 401", [&] { server_.reply(chunk_path(big_first), 401, "no"); }, [] { return InstallError{InstallError::Unauthorized{}}; },
         Staging::kept, "auth"},
        {"chunk 403", [&] { server_.reply(chunk_path(big_first), 403, R"({"error":"not_entitled"})"); },
         [] { return InstallError{InstallError::Unauthorized{}}; }, Staging::kept, "auth"},
        {"chunk 404", [&] { server_.reply(chunk_path(big_first), 404, "missing"); },
         [] { return InstallError{InstallError::Backend{404, "missing"}}; }, Staging::kept, "backend"},
        {"corrupt frame", [&] { server_.reply(chunk_path(big_first), 200, "not a zstd frame at all"); },
         [] { return InstallError{InstallError::ZstdError{"Unknown frame descriptor"}}; }, Staging::kept, "decompress"},
        {"wrong digest", [&] { server_.reply(chunk_path(big_first), 200, zstd_frame(std::string(8192, 'x'))); },
         [&] { return InstallError{InstallError::ChunkHashMismatch{prefix}}; }, Staging::kept, "verify"},
        {"size lie",
         [&] { edit_manifest([](json::Value& m) { m["files"][1]["chunks"][0]["size"] = 8193; }); },
         [&] { return InstallError{InstallError::ChunkHashMismatch{prefix + "(size)"}}; }, Staging::kept, "verify"},
        {"bomb", [&] { server_.reply(chunk_path(big_first), 200, bomb()); },
         [&] { return InstallError{InstallError::ChunkHashMismatch{prefix + "(size)"}}; }, Staging::kept, "verify"},
        {"endless body", [&] { server_.reply(chunk_path(big_first), 200, endless_body()); },
         [&] { return InstallError{InstallError::ChunkHashMismatch{prefix + "(size)"}}; }, Staging::kept, "verify"},
        {"pin mismatch",
         [&] { edit_manifest([](json::Value& m) { m["pelto_sig_sha256"] = std::string(64, '0'); }); },
         [&] {
             // The pinned hash is 64 zeros, while the real one is the SHA-256 of the published
             // signature.
             return InstallError{InstallError::SigHashMismatch{
                 std::string(64, '0'), crypto::sha256_hex(fs::read_file(out_ / "sigs/moonharbor/1.1.0.pws").value())}};
         },
         Staging::removed, "verify"},
        {"missing entry point",
         [&] { edit_manifest([](json::Value& m) { m["entrypoint"] = "bin/nothing"; }); },
         [] {
             // Downloads complete, but the entry point names a file that is not among them.
             return InstallError{InstallError::BadPlan{
                 "entrypoint bin/nothing not found in the installed files; the release is misconfigured"}};
         },
         Staging::removed, "config"},
        {"too little space",
         [&] { edit_manifest([](json::Value& m) { m["total_size"] = std::uint64_t{1} << 62; }); },
         [] { return InstallError{InstallError::InsufficientDiskSpace{std::uint64_t{1} << 62, 0}}; }, Staging::absent,
         "disk"},
    };
    // Every case starts from scratch: all three folders are removed, the release is republished
    // and served, and the old install is laid down. Only then is the case arranged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(game_);
        stdfs::remove_all(staging_);
        stdfs::remove_all(out_);
        ASSERT_EQ(publish(kSku, "1.1.0"), 0);
        serve();
        old_install();
        c.arrange();
        // The snapshot is taken after arranging, so it is the tree the install must leave as it
        // found it.
        const Tree before = tree_of(game_);
        (void)telemetry_names();

        auto reply = install();
        const InstallError expected = c.expected();
        // 1 << 62 is 4,611,686,018,427,387,904 bytes. Only the code and the required bytes are
        // checked.
        if (expected.is<InstallError::InsufficientDiskSpace>()) {
            // The free space is whatever the volume has.
            EXPECT_NE(reply.json.find(R"("code":"insufficient_disk_space")"), std::string::npos) << reply.json;
            EXPECT_NE(reply.json.find(R"("required_bytes":4611686018427387904)"), std::string::npos) << reply.json;
        } else {
            EXPECT_EQ(reply, err(expected));
        }
        // Whatever fails, the earlier release stays in place untouched.
        EXPECT_EQ(tree_of(game_), before) << "the install folder is left as it was";
        EXPECT_EQ(stdfs::exists(staging_), c.staging == Staging::kept);
        if (c.staging == Staging::kept) EXPECT_TRUE(read_pending_record(staging_).has_value());
        const auto events = telemetry::take_launcher_batch(1000);
        // Each failure records exactly two events, started and failed, with the reason on the
        // second.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].name, "install.failed");
        EXPECT_EQ(events[1].props["reason"], c.reason);
    }
}

TEST_F(CleanInstall, RefusalsTakeNothing) {
    (void)state_->game_session.lock().value()->running.emplace();
    // A running game session refuses the install before anything else happens.
    EXPECT_EQ(install(), err(InstallError::GameRunning{}));
    // The session is cleared so the next refusals happen for their own reasons.
    state_->game_session.lock().value()->running.reset();

    {
        // A heal holds the single install slot until the end of this block. start_install names
        // the holder's kind rather than waiting.
        auto held = acquire_install_slot(state_->install_slot, OperationKind::heal, "");
        ASSERT_TRUE(held);
        EXPECT_EQ(install(), err(InstallError::InstallInProgress{"heal"}));
    }
    // Someone's own folder at the install path.
    tmp_.write("Game/thesis.txt", "mine");
    // A folder at the install path without an install record is someone's own, so it is refused
    // and left alone.
    EXPECT_EQ(install(), err(InstallError::BadPlan{"install path " + game_.string() +
                                                   " holds files that are not a game install; refusing to replace "
                                                   "or delete it"}));
    EXPECT_EQ(tree_of(game_), (Tree{{"thesis.txt", "mine"}}));
    EXPECT_FALSE(stdfs::exists(staging_));
    // None of the refusals above reach a phase, send a request or record an event.
    EXPECT_TRUE(sink_.phases().empty());
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_TRUE(telemetry_names().empty());
    // Cleared so the next part starts with no install folder at all.
    stdfs::remove_all(game_);

    // A release for a newer launcher is refused after the manifest check, untouched.
    edit_manifest([](json::Value& m) { m["min_launcher_version"] = "0.16.7"; });
    // Here the launcher reports itself as 0.16.6, one patch below the floor the manifest demands.
    EXPECT_EQ(install(), err(InstallError::LauncherTooOld{"0.16.7", "0.16.6"}));
    // The refusal comes after the manifest is fetched and verified, before any chunk.
    EXPECT_EQ(sink_.phases(), (std::vector<std::string>{"fetching_manifest", "verifying_manifest"}));
    EXPECT_TRUE(telemetry_names().empty());
    EXPECT_EQ(chunk_requests(), 0u);
}

TEST_F(CleanInstall, TokenGoesWithContentAndAnUnreadableStoreStopsFirst) {
    // In-memory session store whose get either fails or returns the token; the other operations do
    // nothing.
    struct Store final : SessionStore {
        std::optional<std::string> token;
        bool broken = false;
        std::expected<std::optional<std::string>, std::string> get() const override {
            if (broken) return std::unexpected("keyring locked");
            return token;
        }
        std::expected<void, std::string> set(std::string_view) const override { return {}; }
        std::expected<void, std::string> remove() const override { return {}; }
        std::expected<bool, std::string> remove_if(std::string_view) const override { return false; }
    };
    auto store = std::make_shared<Store>();
    state_->session_store = store;

    store->broken = true;
    // A store that cannot be read stops the install before any phase or request.
    EXPECT_EQ(install(), err(InstallError::Io{"OS keystore: keyring locked"}));
    EXPECT_TRUE(sink_.phases().empty());
    EXPECT_EQ(server_.request_count(), 0u);

    store->broken = false;
    store->token = "tok-9";
    EXPECT_EQ(install(), ok("1.1.0"));
    // The token goes only to content, chunks and /cdn/, never to the backend's lookups.
    for (const auto& r : server_.requests()) {
        const bool content = r.path.starts_with("/chunks/") || r.path.starts_with("/cdn/");
        EXPECT_EQ(r.header("Authorization"), content ? std::optional<std::string>("Bearer tok-9") : std::nullopt)
            << r.path;
    }
}

TEST_F(CleanInstall, CancelStopsBeforeTheNextChunkAndRemovesStaging) {
    const auto hashes = chunk_hashes("data/big.bin");
    const std::string first = chunk_path(hashes.at(0));
    // The leading slash is dropped because operator/ with an absolute right-hand side would
    // replace out_ entirely.
    const std::string bytes = fs::read_file(out_ / first.substr(1)).value();
    // The user cancels while the first chunk of the big file is on its way.
    server_.get(first, [this, bytes](const httplib::Request&, httplib::Response& res) {
        // The slot holds a value only while an install is running, so the flag is set only if one
        // is.
        auto slot = state_->install_slot.lock().value();
        if (slot->has_value()) (*slot)->cancel_flag->store(true);
        res.set_content(bytes, "application/zstd");
    });
    EXPECT_EQ(install(), err(InstallError::Cancelled{}));
    EXPECT_EQ(server_.request_count(first), 1u);
    // The cancel is seen before the second chunk is requested.
    EXPECT_EQ(server_.request_count(chunk_path(hashes.at(1))), 0u);
    EXPECT_FALSE(stdfs::exists(staging_));
    // With no earlier release, nothing remains at either path.
    EXPECT_FALSE(stdfs::exists(game_));
    EXPECT_EQ(telemetry_names(), (std::vector<std::string>{"install.started", "install.cancelled"}));
}

TEST_F(CleanInstall, RerunFetchesOnlyChunksThatDidNotVerify) {
    const auto hashes = chunk_hashes("data/big.bin");
    // 40,000 bytes in 8192-byte chunks gives 5.
    ASSERT_EQ(hashes.size(), 5u);
    // The third chunk of the big file fails: the files before it and its first two
    // chunks are on disk.
    server_.reply(chunk_path(hashes[2]), 503, "busy");
    // bin/game and chunks 0 and 1 of data/big.bin are written before the 503 on chunk 2.
    EXPECT_EQ(install(), err(InstallError::Backend{503, "busy"}));
    ASSERT_TRUE(read_pending_record(staging_).has_value());
    // A chunk whose bytes were damaged on disk does not verify.
    {
        // Overwriting one byte in the staged copy makes that chunk fail its check on the rerun.
        auto f = fs::read_file(staging_ / "bin/game").value();
        f[0] = 'X';
        tmp_.write("Game.staging/bin/game", f);
    }

    // Serving again drops the 503 override.
    serve();
    const std::size_t before = chunk_requests();
    EXPECT_EQ(install(), ok("1.1.0"));
    std::vector<std::string> fetched;
    const auto all = server_.requests();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].path.starts_with("/chunks/")) fetched.push_back(all[i].path);
    }
    // The first `before` chunk requests belong to the first run, so only the rerun's requests
    // remain.
    fetched.erase(fetched.begin(), fetched.begin() + static_cast<std::ptrdiff_t>(before));
    // Re-fetched: the damaged bin/game chunk, chunks 2 to 4 of the big file, and one.txt's only
    // chunk. Chunks 0 and 1 are reused.
    const std::string game_chunk = chunk_path(chunk_hashes("bin/game").at(0));
    // data/levels/one.txt never started the first time.
    EXPECT_EQ(fetched, (std::vector<std::string>{game_chunk, chunk_path(hashes[2]), chunk_path(hashes[3]),
                                                 chunk_path(hashes[4]),
                                                 chunk_path(chunk_hashes("data/levels/one.txt").at(0))}));
    EXPECT_EQ(tree_of(game_), new_tree());
}

TEST_F(CleanInstall, ForeignPendingRecordStartsAfresh) {
    // Staging from another manifest, with a stray file in it.
    tmp_.write("Game.staging/stray.bin", "left over");
    // A pending record for version 1.0.9 with a different manifest hash does not match this
    // release.
    ASSERT_TRUE(write_pending_record(staging_, PendingInstall{kSku, "stable", InstallKind::clean_install, "1.0.9",
                                                              std::string(64, 'a'), time::now()}));
    EXPECT_EQ(install(), ok("1.1.0"));
    EXPECT_EQ(tree_of(game_), new_tree());
    // Nothing is reused: all 7 chunks are fetched, and the stray file does not reach the tree.
    EXPECT_EQ(chunk_requests(), 7u);
}

// The pipeline refuses on its own what a heal reaches without planning.
TEST_F(CleanInstall, FullRoadChecksFolderAndLauncherFloorFirst) {
    // Runs the download pipeline directly on the runtime, skipping start_install and its planning.
    auto run = [&](std::string bytes, stdfs::path dir) {
        InstallJob job{std::move(dir),
                       &sink_,
                       state_,
                       kSku,
                       "stable",
                       std::make_shared<std::atomic<bool>>(false),
                       std::make_shared<ProgressCell>()};
        return runtime_.block_on(run_full_download_install(std::move(bytes), std::nullopt, std::move(job)));
    };
    const std::string bytes = fs::read_file(manifest_file()).value();
    // A top-level folder is refused before anything is staged.
    EXPECT_EQ(run(bytes, "/games").error(),
              InstallError::BadPlan{"refusing to treat a top-level dir as an install dir: /games"});
    auto newer = manifest();
    newer["min_launcher_version"] = "1.0.0";
    // 1.0.0 is above the launcher's 0.16.6.
    EXPECT_EQ(run(json::write_compact(newer), game_).error(), (InstallError::LauncherTooOld{"1.0.0", "0.16.6"}));
    EXPECT_FALSE(stdfs::exists(staging_));
    // Neither refusal creates a staging folder or sends a request.
    EXPECT_EQ(server_.request_count(), 0u);
}

// A server that accepts the chunk request and never answers ends the phase through
// the client's read time-out rather than holding the operation.
TEST_F(CleanInstall, SilentChunkServerTimesOut) {
    const auto hashes = chunk_hashes("data/big.bin");
    // The server accepts the first chunk request and never replies.
    server_.stall(chunk_path(hashes[0]));
    auto plan = std::make_shared<DownloadPlan>(build_download_plan(parse_manifest(fs::read_file(manifest_file()).value()).value()));
    ChunkDownloadSettings settings{state_->cdn_url, std::nullopt, 4, false};
    // A 2-second read timeout ends the stall quickly.
    settings.client.read_timeout = std::chrono::seconds(2);
    auto counters = std::make_shared<DownloadCounters>(plan->total_chunks, plan->total_bytes);
    auto result = runtime_.block_on(download_chunks(staging_, plan, settings, counters,
                                                    std::make_shared<std::atomic<bool>>(false)));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<InstallError::Network>()) << result.error();
    // The default timeout is positive as well, so the defaults do not wait forever.
    EXPECT_TRUE(ChunkDownloadSettings{}.client.read_timeout.count() > 0);
}

// start_install in a child process, as the launcher's own task would run it.
class InstallProcess : public CleanInstall {
protected:
    // The child process reads the backend and CDN addresses from the environment. They are set
    // after the base SetUp, once server_ exists.
    void SetUp() override {
        CleanInstall::SetUp();
        // The child resolves, downloads and installs from the test's servers, with the
        // build's manifest keys; its session lives in memory.
        backend_.emplace("CORVANTIS_BACKEND_URL", server_.url("/"));
        cdn_.emplace("CORVANTIS_CDN_URL", server_.url("/cdn/"));
    }
    std::vector<std::string> invoke_argv() const {
        return {CORVANTIS_INVOKE_BIN, "start_install", R"({"sku":"moonharbor"})"};
    }
    // Where a swap moves the old tree aside; it must be gone after a finished rerun.
    stdfs::path old_ = tmp_ / "Game.old";
    ScopedEnv settings_{"CORVANTIS_SETTINGS_DIR", (tmp_ / "settings").string()};
    ScopedEnv log_{"CORVANTIS_LOG_DISABLE", "1"};
    std::optional<ScopedEnv> backend_, cdn_;
};

TEST_F(InstallProcess, KilledAtAStallTheRerunFetchesOnlyWhatDidNotVerify) {
    const auto big = chunk_hashes("data/big.bin");
    struct Case {
        const char* name;
        std::string stall;
        // Killed at the manifest, nothing was written, so all 7 chunks are refetched. At chunk 2
        // of the big file: chunks 2 to 4 plus one.txt make 4. At the signature, every chunk is
        // already verified, so 0 are refetched.
        std::size_t refetched;  // of 7 chunks
    } cases[] = {
        {"manifest", "/cdn/releases/moonharbor/1.1.0/manifest.json", 7},
        // bin/game and the first two chunks of the big file are written.
        {"third chunk of the big file", chunk_path(big.at(2)), 4},
        {"build signature", "/cdn/sigs/moonharbor/1.1.0.pws", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(game_);
        stdfs::remove_all(staging_);
        old_install();
        serve();
        server_.stall(c.stall);
        // The count is taken first, so the wait below looks for a new request to the stalled path.
        const std::size_t stalled_before = server_.request_count(c.stall);
        const int pid = spawn_child(invoke_argv());
        ASSERT_GT(pid, 0);
        // Polls every 20 ms for up to 120 s until the child reaches the stall.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (server_.request_count(c.stall) == stalled_before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GT(server_.request_count(c.stall), stalled_before);
        // The child is killed while blocked on the stalled request.
        kill_child(pid);
        // A kill at any of these points leaves the earlier release in place.
        EXPECT_EQ(tree_of(game_), old_tree());

        // Serving again drops the stall for the rerun.
        serve();
        const std::size_t before = chunk_requests();
        auto rerun = run_child(invoke_argv());
        EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        EXPECT_EQ(rerun.out, "\"1.1.0\"\n");
        EXPECT_EQ(chunk_requests() - before, c.refetched);
        EXPECT_EQ(tree_of(game_), new_tree());
        EXPECT_FALSE(stdfs::exists(staging_));
        EXPECT_FALSE(stdfs::exists(old_));
    }
}

// The swap is two renames: a kill can leave the old tree aside with the new one
// still staged, or the new tree in place before its record.
TEST_F(InstallProcess, KilledBetweenTheSwapsRenamesTheRerunEndsWithTheNewTree) {
    // Stages the new tree as a finished download would: the game files plus the release's
    // signature.
    const auto stage_new_tree = [&](const stdfs::path& where) {
        stdfs::copy(tmp_ / "src", where, stdfs::copy_options::recursive);
        stdfs::copy_file(out_ / "sigs/moonharbor/1.1.0.pws", where / ".corvantis-sig.pws");
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"old tree moved aside",
         [&] {
             stdfs::rename(game_, old_);
             stage_new_tree(staging_);
         }},
        {"new tree in place without its record",
         [&] {
             stdfs::rename(game_, old_);
             stage_new_tree(game_);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(game_);
        stdfs::remove_all(old_);
        stdfs::remove_all(staging_);
        old_install();
        c.arrange();
        const Tree left = tree_of(game_);
        // In the first case nothing is at Game/; in the second the new tree is already there.
        EXPECT_TRUE(left.empty() || left == new_tree());

        auto rerun = run_child(invoke_argv());
        EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        EXPECT_EQ(tree_of(game_), new_tree());
        auto record = read_install_record(game_);
        ASSERT_TRUE(record && *record);
        EXPECT_EQ((*record)->version, "1.1.0");
        EXPECT_FALSE(stdfs::exists(old_));
        EXPECT_FALSE(stdfs::exists(staging_));
    }
}

// The development server's product, installed by the command-line runner, passes the
// patcher's own check.
TEST_F(InstallProcess, InstallsTheDevserversProductAndThePatcherVerifiesIt) {
    int out_fd = -1;
    // Port 0 lets the dev server pick a free port; the server's first output line is read as its
    // base URL.
    const int pid = spawn_child({CORVANTIS_DEVSERVER_BIN, "--data", out_.string(), "--port", "0"}, &out_fd);
    ASSERT_GT(pid, 0);
    std::string base;
    // Reads one byte at a time up to the newline, so nothing past the first line is consumed.
    for (char ch; ::read(out_fd, &ch, 1) == 1 && ch != '\n';) base += ch;
    ::close(out_fd);
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

    // These override the fixture's addresses only for this test, pointing the child at the dev
    // server.
    ScopedEnv backend("CORVANTIS_BACKEND_URL", base + "/");
    ScopedEnv cdn("CORVANTIS_CDN_URL", base + "/cdn/");
    auto run = run_child(invoke_argv());
    kill_child(pid);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "\"1.1.0\"\n");
    // The child reports its progress events on stderr, ending with the done phase.
    EXPECT_NE(run.err.find(R"(event install://progress {"phase":"done","version":"1.1.0"})"), std::string::npos)
        << run.err;

    auto verify = run_child({CORVANTIS_PATCHER_BIN, "verify", game_.string(), (game_ / ".corvantis-sig.pws").string()});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(tree_of(game_), new_tree());
    // The fixture's TLS server saw no requests, so everything came from the dev server.
    EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
