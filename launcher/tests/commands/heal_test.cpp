// verify_install and heal_game through the dispatch, on a tree that start_install
// put in place from a release tools/publish wrote, served over loopback HTTPS, with
// the real patcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/heal.hpp"
#include "commands/mod.hpp"
#include "state/install_state.hpp"
#include "state/op_slot.hpp"
#include "support/child.hpp"
#include "support/command_harness.hpp"
#include "support/error_text.hpp"
#include "support/fs.hpp"
#include "support/http_server.hpp"
#include "support/published_release.hpp"
#include "support/scoped_env.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_state.hpp"
#include "telemetry/mod.hpp"

using namespace corvantis;
using corvantis::testing::HttpServer;
using corvantis::testing::run_child;
using corvantis::testing::ScopedEnv;
namespace stdfs = std::filesystem;

namespace {

using corvantis::testing::Tree;
using corvantis::testing::tree_of;

// Name and props of each recorded launcher event.
std::vector<std::pair<std::string, std::string>> telemetry_events() {
    // Drains up to 1000 recorded launcher events, so each call sees only the events since the
    // previous drain; no heal event may carry a value.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : telemetry::take_launcher_batch(1000)) {
        EXPECT_FALSE(e.value.has_value()) << e.name;
        out.emplace_back(e.name, json::write_compact(e.props));
    }
    return out;
}

// The two events a refused or failed heal records: a start, then a failure carrying the given
// reason.
std::vector<std::pair<std::string, std::string>> failed_with(std::string_view reason) {
    return {{"heal.started", "{}"}, {"heal.failed", R"({"reason":")" + std::string(reason) + R"("})"}};
}

// The output verify reports, together with exit code 1, once damage() has flipped a byte just past
// the first 64 KiB of data/a.bin.
constexpr std::string_view kWound = "error: verify: validate: ~64.00 KiB wound 64.00 KiB into data/a.bin\n";

class Heal : public ::testing::Test {
protected:
    // Makes the loopback HTTPS server's certificate trusted for the whole suite, and withdraws
    // that trust when the suite ends.
    static void SetUpTestSuite() { corvantis::testing::trust_test_ca(); }
    static void TearDownTestSuite() { corvantis::testing::distrust_test_ca(); }

    // Every test starts from a healthy tree: release 1.1.0 is published and installed through
    // start_install. The install's telemetry is then drained and the event sink replaced, so tests
    // see only what verify and heal produce.
    void SetUp() override {
        telemetry::set_telemetry_enabled(true);
        // 192 KiB of bytes, each the top byte of a 64-bit linear congruential step seeded with 3.
        // Every run gets the same content, and with 8192-byte chunks the file spans 24 chunks.
        std::string big(192 * 1024, '\0');
        std::uint64_t x = 3;
        for (char& c : big) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            c = static_cast<char>(x >> 56);
        }
        source_ = {{"bin/game", "#!/bin/sh\necho moonharbor\n"}, {"data/a.bin", big}, {"data/one.txt", "level one"}};
        write_source();
        ASSERT_EQ(publish("1.1.0"), 0);
        json::Value args = json::Value::object();
        args["sku"] = kSku;
        ASSERT_EQ(call("start_install", app_, args), (CommandReply{true, "\"1.1.0\""}));
        (void)telemetry::take_launcher_batch(1000);
        // What the commands under test send, without the install's events.
        events_ = std::make_unique<corvantis::testing::RecordingEventSink>();
        // app_ keeps the sink pointer it was built with, so it must point at the new sink.
        app_.events = events_.get();
    }

    void write_source() {
        // Clearing the folder first means a file removed from source_ is also absent from the next
        // release.
        stdfs::remove_all(tmp_ / "src");
        for (const auto& [rel, bytes] : source_) tmp_.write("src/" + rel, bytes);
    }
    // Runs the publish tool with the production test key, the stable channel and 8192-byte chunks,
    // writing into out_, then serves out_ over server_. It returns the exit status so callers can
    // ASSERT on it.
    int publish(const std::string& version) {
        auto run = run_child({CORVANTIS_PUBLISH_BIN, "--key", CORVANTIS_TEST_PROD_KEY_PEM, "--sku", kSku, "--version",
                              version, "--channel", "stable", "--entrypoint", "bin/game", "--chunk-size", "8192",
                              (tmp_ / "src").string(), out_.string()});
        EXPECT_EQ(run.status, 0) << run.err;
        corvantis::testing::serve_published(server_, out_);
        return run.status;
    }
    stdfs::path manifest_file(const std::string& version) const {
        return out_ / "releases" / kSku / version / "manifest.json";
    }

    // A fresh Dispatcher is built for each call so a different AppHandle, such as one without the
    // patcher, can be used. state_ is shared, so the install slot and game session carry over
    // between calls.
    CommandReply call(std::string_view name, const AppHandle& app, const json::Value& args = json::Value::object()) {
        Dispatcher dispatcher(builtin_command_bodies().value(), state_, app, runtime_);
        return call_command(dispatcher, loop_, name, args);
    }
    CommandReply verify(const AppHandle& app) { return call("verify_install", app); }
    CommandReply heal(const AppHandle& app) { return call("heal_game", app); }
    CommandReply verify() { return verify(app_); }
    CommandReply heal() { return heal(app_); }

    static CommandReply err(const InstallError& e) { return {false, json::write_compact(serialize_install_error(e))}; }
    static CommandReply answer(std::string_view text) { return {true, std::string(text)}; }

    // XOR with 0x20 at offset 65546: a second call restores the original byte, which
    // RefusalsBeforeAnyRepair relies on.
    void damage() {
        auto bytes = fs::read_file(game_ / "data/a.bin").value();
        bytes[64 * 1024 + 10] ^= 0x20;
        tmp_.write("Game/data/a.bin", bytes);
    }
    std::size_t chunk_requests() const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += r.path.starts_with("/chunks/");
        return n;
    }
    // Collapses runs of equal phases from the progress events; for example verifying, verifying,
    // done becomes verifying, done.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events_->sent()) {
            const std::string phase = json::parse(payload).value()["phase"];
            if (out.empty() || out.back() != phase) out.push_back(phase);
        }
        return out;
    }
    // True when the install slot holds no operation.
    bool slot_free() { return !state_->install_slot.lock().value()->has_value(); }

    static constexpr const char* kSku = "moonharbor";
    corvantis::testing::TempDir tmp_;
    stdfs::path out_ = tmp_ / "out";
    stdfs::path game_ = tmp_ / "Game";
    Tree source_;
    // tmp_ is declared before out_ and game_, so it exists when their paths are built from it.
    ScopedEnv install_dir_{"CORVANTIS_INSTALL_DIR", game_.string()};
    ScopedEnv parallelism_{"CORVANTIS_DOWNLOAD_PARALLELISM", "1"};
    HttpServer server_{HttpServer::Tls::on};
    std::shared_ptr<corvantis::testing::FakeSessionStore> store_ =
        std::make_shared<corvantis::testing::FakeSessionStore>();
    // The backend is the server root and the content network is /cdn/ on the same server; store_
    // supplies the session token.
    std::shared_ptr<AppState> state_ = [this] {
        auto state = corvantis::testing::test_app_state(server_.url("/"), store_);
        state->cdn_url = Url::parse(server_.url("/cdn/")).value();
        return state;
    }();
    Runtime runtime_{Runtime::Options{2, 8}};
    PlainMainLoop loop_;
    std::unique_ptr<corvantis::testing::RecordingEventSink> events_ =
        std::make_unique<corvantis::testing::RecordingEventSink>();
    // The sidecar folder is the real patcher's folder, so verify and heal run the actual binary.
    AppHandle app_ = [this] {
        AppHandle app;
        app.main_loop = &loop_;
        app.events = events_.get();
        app.sidecar_dir = stdfs::path(CORVANTIS_PATCHER_BIN).parent_path();
        return app;
    }();
};

// A healthy tree is checked locally: no request is made and the failing store is never read. Each
// command sends one verifying progress event.
TEST_F(Heal, AMatchingTreeIsHealthyWithoutTheNetwork) {
    // A healthy tree needs no token: a broken store is never asked.
    store_->get_failure = "keyring locked";
    const std::size_t requests = server_.request_count();
    EXPECT_EQ(verify(), answer("null"));
    EXPECT_EQ(heal(), answer("\"already_healthy\""));
    EXPECT_EQ(server_.request_count(), requests);
    EXPECT_TRUE(slot_free());
    EXPECT_EQ(events_->sent(), (std::vector<std::pair<std::string, std::string>>{
                                   {"install://progress", R"({"phase":"verifying"})"},
                                   {"install://progress", R"({"phase":"verifying"})"}}));
    EXPECT_EQ(telemetry_events(),
              (std::vector<std::pair<std::string, std::string>>{{"heal.started", "{}"}, {"heal.healthy", "{}"}}));
}

// After damage, heal reinstalls the channel's current release 1.2.0, not the installed 1.1.0. One
// file is changed and one added, so the final tree, the install record and the signature file must
// all match the new release.
TEST_F(Heal, ADamagedTreeIsReinstalledAtTheChannelsCurrentRelease) {
    damage();
    EXPECT_EQ(verify(), err(InstallError::SidecarFailed{1, std::string(kWound)}));

    // The channel has moved on since the install.
    source_["data/one.txt"] = "level one, revised";
    source_["data/two.txt"] = "level two";
    write_source();
    ASSERT_EQ(publish("1.2.0"), 0);
    store_->put("tok-1");
    const std::size_t before = server_.request_count();

    EXPECT_EQ(heal(), answer("\"repaired\""));
    EXPECT_TRUE(slot_free());
    EXPECT_EQ(tree_of(game_), source_);
    auto record = read_install_record(game_);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->version, "1.2.0");
    EXPECT_EQ((*record)->sku, kSku);
    // The signature file left in the tree is the published .pws file of 1.2.0.
    EXPECT_EQ(fs::read_file(game_ / ".corvantis-sig.pws"), fs::read_file(out_ / "sigs" / kSku / "1.2.0.pws"));
    const auto seen = phases();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "verifying");
    EXPECT_EQ(seen.back(), "done");
    // The repair downloads with the session's token.
    const auto requests = server_.requests();
    std::size_t chunks = 0;
    // Only requests made by heal are counted, and each chunk request must carry the bearer token
    // from the store.
    for (std::size_t i = before; i < requests.size(); ++i) {
        if (!requests[i].path.starts_with("/chunks/")) continue;
        ++chunks;
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer tok-1");
    }
    EXPECT_GT(chunks, 0u);
    EXPECT_EQ(telemetry_events(),
              (std::vector<std::pair<std::string, std::string>>{{"heal.started", "{}"}, {"heal.repaired", "{}"}}));

    // After the repair, both commands find the tree healthy.
    EXPECT_EQ(verify(), answer("null"));
    EXPECT_EQ(heal(), answer("\"already_healthy\""));
}

// The cases run in order and share state: the second clears the running game set by the first, and
// the third releases the slot the second holds. A verify_error of none means verify still succeeds
// for that case.
TEST_F(Heal, RefusalsBeforeAnyRepair) {
    std::optional<InstallSlotGuard> held;
    const InstallError no_record = InstallError::BadPlan{"no install state; nothing to verify/repair"};
    const InstallError no_sig = InstallError::BadPlan{".corvantis-sig.pws missing at " +
                                                      display_path(game_ / ".corvantis-sig.pws") +
                                                      " \u2014 reinstall to recreate it"};
    // Spawning the patcher from an empty folder fails with the system's ENOENT text.
    const InstallError missing = InstallError::SidecarMissing{"spawn sidecar: " + os_error_text(ENOENT)};
    AppHandle no_patcher = app_;
    no_patcher.sidecar_dir = tmp_ / "empty";
    stdfs::create_directories(no_patcher.sidecar_dir);
    // The original record text is kept so the empty-sku case edits a copy of the record as
    // installed.
    const std::string record_text = fs::read_file(game_ / ".corvantis-install.json").value();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const AppHandle* app;
        std::optional<InstallError> verify_error;  // none: it verifies
        InstallError heal_error;
        std::string_view reason;
    };
    // Each case damages the tree, so any repair would show as requests.
    const Case cases[] = {
        {"game running", [&] { (void)state_->game_session.lock().value()->running.emplace(); }, &app_, std::nullopt,
         InstallError::GameRunning{}, "busy"},
        {"slot held",
         [&] {
             state_->game_session.lock().value()->running.reset();
             // Takes the install slot for an install operation, so heal is refused as busy while
             // it is held.
             held.emplace(std::move(*acquire_install_slot(state_->install_slot, OperationKind::install, kSku)));
         },
         &app_, std::nullopt, InstallError::InstallInProgress{"install"}, "busy"},
        {"patcher missing", [&] { held.reset(); }, &no_patcher, missing, missing, "sidecar"},
        {"empty sku",
         [&] {
             auto record = json::parse(record_text).value();
             record["sku"] = "";
             tmp_.write("Game/.corvantis-install.json", json::write_compact(record));
         },
         &app_, std::nullopt, InstallError::BadPlan{"install state predates the SKU axis; reinstall to repair"},
         "config"},
        {"no signature", [&] { stdfs::remove(game_ / ".corvantis-sig.pws"); }, &app_, no_sig, no_sig, "config"},
        {"no record", [&] { stdfs::remove(game_ / ".corvantis-install.json"); }, &app_, no_record, no_record,
         "config"},
    };
    // Per case: prepare, verify, damage, heal (refused), then damage again to undo the first
    // damage. No requests may be made, telemetry must show the failure reason, and the slot may be
    // held only by the test's own guard.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::size_t requests = server_.request_count();
        if (c.verify_error) {
            EXPECT_EQ(verify(*c.app), err(*c.verify_error));
        } else {
            // The tree is intact: verify answers, whatever else holds.
            EXPECT_EQ(verify(*c.app), answer("null"));
        }
        damage();
        EXPECT_EQ(heal(*c.app), err(c.heal_error));
        damage();  // back as it was
        EXPECT_EQ(server_.request_count(), requests);
        EXPECT_EQ(telemetry_events(), failed_with(c.reason));
        // Only the held slot stays taken, by its holder.
        EXPECT_EQ(slot_free(), !held.has_value());
    }
}

TEST_F(Heal, ARepairThatFailsKeepsTheTreeAndFreesTheSlot) {
    damage();
    const Tree damaged = tree_of(game_);
    const auto manifest = json::parse(fs::read_file(manifest_file("1.1.0")).value()).value();

    // The session store fails once a repair needs the token.
    store_->get_failure = "keyring locked";
    // The token is read only once a repair starts; the store's failure comes back as Io, with "OS
    // keystore: " put in front of its message.
    EXPECT_EQ(heal(), err(InstallError::Io{"OS keystore: keyring locked"}));
    EXPECT_EQ(telemetry_events(), failed_with("io"));
    store_->get_failure.reset();

    // The user cancels while the first chunk is on its way.
    const std::string first_hash = manifest["files"][0]["chunks"][0]["hash"];
    // Chunk URLs split the hash after two characters: a hash "ab12…" is fetched as
    // "/chunks/ab/12….zst".
    const std::string first = "/chunks/" + first_hash.substr(0, 2) + "/" + first_hash.substr(2) + ".zst";
    const std::string bytes = fs::read_file(out_ / first.substr(1)).value();
    // Sets the running operation's cancel flag while the first chunk is being served, so
    // cancellation arrives during the download.
    server_.get(first, [this, bytes](const httplib::Request&, httplib::Response& res) {
        auto slot = state_->install_slot.lock().value();
        if (slot->has_value()) (*slot)->cancel_flag->store(true);
        res.set_content(bytes, "application/zstd");
    });
    EXPECT_EQ(heal(), err(InstallError::Cancelled{}));
    EXPECT_TRUE(slot_free());
    // A cancelled repair leaves the damaged tree as it was.
    EXPECT_EQ(tree_of(game_), damaged);
    EXPECT_EQ(telemetry_events(), failed_with("cancelled"));

    // A release that needs a newer launcher is refused before any chunk.
    auto newer = manifest;
    // The manifest is re-signed with the same key, so its signature still verifies and only the
    // launcher version check can refuse it.
    newer["min_launcher_version"] = "9.0.0";
    const std::string newer_bytes = json::write_compact(newer);
    const auto key = corvantis::testing::SigningKey::from_pem(CORVANTIS_TEST_PROD_KEY_PEM);
    tmp_.write(stdfs::relative(manifest_file("1.1.0"), tmp_.path()), newer_bytes);
    tmp_.write(stdfs::relative(manifest_file("1.1.0"), tmp_.path()).string() + ".sig", key.sign_hex(newer_bytes) + "\n");
    // Serves out_ again so the rewritten manifest and signature are what heal fetches.
    corvantis::testing::serve_published(server_, out_);
    const std::size_t chunks = chunk_requests();
    EXPECT_EQ(heal(), err(InstallError::LauncherTooOld{"9.0.0", CORVANTIS_VERSION}));
    EXPECT_EQ(chunk_requests(), chunks);
    EXPECT_TRUE(slot_free());
    EXPECT_EQ(tree_of(game_), damaged);
    EXPECT_EQ(telemetry_events(), failed_with("launcher_outdated"));
}

}  // namespace
