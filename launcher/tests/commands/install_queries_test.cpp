// The update check, channel summary and size commands through the real dispatch,
// against a loopback HTTPS backend and content network.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "commands/install/plan.hpp"
#include "commands/mod.hpp"
#include "storage/memory_store.hpp"
#include "support/crypto.hpp"
#include "support/http_server.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_state.hpp"

using namespace corvantis;
using corvantis::testing::HttpServer;
namespace stdfs = std::filesystem;

namespace {

// The backend path for the stable channel's current release; requests to it carry no token.
constexpr const char* kLookup = "/api/products/moonharbor/channels/stable/current";
constexpr const char* kManifestPath = "/cdn/releases/moonharbor/1.1.0/manifest.json";

// The backend's answer to a channel lookup. The version argument lets a test make the backend
// disagree with the manifest.
std::string release(std::string_view manifest_path, std::string_view version = "1.1.0") {
    return R"({"sku":"moonharbor","channel":"stable","version":")" + std::string(version) +
           R"(","buildId":"b1","manifestPath":")" + std::string(manifest_path) +
           R"(","createdAt":"2026-01-01T00:00:00Z","isPublic":true,"requiresLogin":false})";
}

class InstallQueries : public ::testing::Test {
protected:
    static void SetUpTestSuite() { corvantis::testing::trust_test_ca(); }
    static void TearDownTestSuite() { corvantis::testing::distrust_test_ca(); }

    // The install folder has no record at first, so the plan is a clean install. The manifest keys
    // come from the test signing keys, and the store holds the token tok-1.
    void SetUp() override {
        if (const char* v = std::getenv("CORVANTIS_INSTALL_DIR")) saved_ = v;
        ::setenv("CORVANTIS_INSTALL_DIR", (tmp_ / "Game").c_str(), 1);
        state_->cdn_url = Url::parse(server_.url("/cdn/")).value();
        state_->manifest_keys = keys_.keys();
        ASSERT_TRUE(store_->set("tok-1"));
        serve_release();
    }
    // Resets the lookup and the manifest to their defaults; ResolverFailures calls it before each
    // case to undo the previous one.
    void serve_release() {
        server_.reply(kLookup, 200, release("releases/moonharbor/1.1.0/manifest.json"), "application/json");
        publish(manifest());
    }
    void TearDown() override {
        if (saved_) ::setenv("CORVANTIS_INSTALL_DIR", saved_->c_str(), 1);
        else ::unsetenv("CORVANTIS_INSTALL_DIR");
    }

    // total_size is 2^54 + 1, so a double would lose its last digit. extra is inserted before the
    // files array.
    static std::string manifest(std::string_view extra = "", std::string_view version = "1.1.0") {
        return R"({"sku":"moonharbor","version":")" + std::string(version) +
               R"(","min_launcher_version":"0.16.0","prev_version":"1.0.0","total_size":18014398509481985)" +
               std::string(extra) + R"(,"files":[]})";
    }
    // Serves the manifest signed with the production key at `path`.
    void publish(const std::string& bytes, std::string path = kManifestPath) {
        // The served bytes are kept so tests can write an install record whose sha256 matches
        // them.
        manifest_ = bytes;
        server_.reply(path, 200, bytes, "application/json");
        server_.reply(path + ".sig", 200, keys_.production.sign_hex(bytes) + "\n");
    }
    // A record with the served version and the sha256 of manifest_ reads as up to date; any other
    // sha, such as "x", does not.
    void install_record(std::string_view version, std::string_view sha) {
        tmp_.write("Game/.corvantis-install.json",
                   R"({"version":")" + std::string(version) + R"(","sku":"moonharbor","channel":"stable",)" +
                       R"("manifest_sha256":")" + std::string(sha) +
                       R"(","installed_at":"2026-01-01T00:00:00Z","min_launcher_version":""})");
    }

    CommandReply call(std::string_view name, std::string_view args = R"({"sku":"moonharbor"})") {
        return call_command(dispatcher_, loop_, name, json::parse(args).value());
    }
    static CommandReply ok(std::string json) { return {true, std::move(json)}; }
    static CommandReply err(const InstallError& e) { return {false, json::write_compact(serialize_install_error(e))}; }
    std::optional<std::string> auth(std::string_view path) const {
        for (const auto& r : server_.requests()) {
            if (r.path == path) return r.header("Authorization").value_or("<none>");
        }
        return std::nullopt;
    }

    corvantis::testing::TempDir tmp_;
    corvantis::testing::SigningKeys keys_;
    HttpServer server_{HttpServer::Tls::on};
    std::shared_ptr<MemorySessionStore> store_ = std::make_shared<MemorySessionStore>();
    std::shared_ptr<AppState> state_ = corvantis::testing::test_app_state(server_.url("/"), store_);
    Runtime runtime_{Runtime::Options{2, 4}};
    PlainMainLoop loop_;
    struct NullSink final : EventSink {
        std::expected<void, std::string> emit(std::string_view, json::Value) override { return {}; }
    } sink_;
    // Declared after state_, loop_, sink_ and runtime_, so everything the dispatcher refers to is
    // already built.
    Dispatcher dispatcher_{builtin_command_bodies().value(), state_, AppHandle{&loop_, &sink_}, runtime_};
    std::string manifest_;

private:
    std::optional<std::string> saved_;
};

}  // namespace

// With no record the plan is a clean install. A 1.0.0 record gives a delta, and a null channel
// falls back to stable. A matching 1.1.0 record is up to date, and a manifest needing 0.17.0 asks
// for a launcher update from 0.16.6.
TEST_F(InstallQueries, CheckForUpdatesPlansFromTheVerifiedManifest) {
    EXPECT_EQ(call("check_for_updates"), ok(R"({"kind":"clean_install","target_version":"1.1.0"})"));
    EXPECT_EQ(auth(kLookup), "<none>");
    EXPECT_EQ(auth(kManifestPath), "Bearer tok-1");
    EXPECT_EQ(auth(std::string(kManifestPath) + ".sig"), "Bearer tok-1");

    install_record("1.0.0", "x");
    EXPECT_EQ(call("check_for_updates", R"({"sku":"moonharbor","channel":null})"),
              ok(R"({"kind":"delta_apply","from_version":"1.0.0","target_version":"1.1.0"})"));
    install_record("1.1.0", crypto::sha256_hex(std::string_view(manifest_)));
    EXPECT_EQ(call("check_for_updates"), ok(R"({"kind":"up_to_date","version":"1.1.0"})"));
    // find locates the first "0.16.0", which in this manifest is min_launcher_version.
    publish(manifest().replace(manifest().find("0.16.0"), 6, "0.17.0"));
    EXPECT_EQ(call("check_for_updates"), ok(R"({"kind":"needs_launcher_update","required":"0.17.0","current":"0.16.6"})"));
}

TEST_F(InstallQueries, TokenStaysOnTheContentOrigin) {
    // The same server under another name is another origin.
    const std::string elsewhere = server_.url_on("localhost", "/other/manifest.json");
    server_.reply(kLookup, 200, release(elsewhere), "application/json");
    publish(manifest(), "/other/manifest.json");
    EXPECT_EQ(call("check_for_updates"), ok(R"({"kind":"clean_install","target_version":"1.1.0"})"));
    EXPECT_EQ(auth("/other/manifest.json"), "<none>");
    EXPECT_EQ(auth("/other/manifest.json.sig"), "<none>");
}

TEST_F(InstallQueries, ResolverFailures) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        CommandReply expected;
    };
    // 128 'a' characters with byte 0xff at index 5, which is not valid UTF-8; the error names that
    // index.
    std::string bad_sig = std::string(128, 'a');
    bad_sig[5] = '\xff';
    // A 401 on the lookup becomes a Backend error with status 0, while a 401 on the manifest
    // becomes Unauthorized. A 404 on the lookup means an unknown channel, while a 404 on the
    // manifest is a Backend error carrying the body. A trailing space makes the served signature
    // cover other bytes.
    const Case cases[] = {
        {"lookup 401", [&] { server_.reply(kLookup, 401, "{}"); },
         err(InstallError::Backend{0, "unexpected channels error"})},
        {"lookup 404", [&] { server_.reply(kLookup, 404, R"({"error":"not_found"})"); },
         err(InstallError::ChannelNotFound{"stable"})},
        {"manifest 401", [&] { server_.reply(kManifestPath, 401, ""); }, err(InstallError::Unauthorized{})},
        {"manifest 404", [&] { server_.reply(kManifestPath, 404, "gone"); }, err(InstallError::Backend{404, "gone"})},
        {"sig not text", [&] { server_.reply(std::string(kManifestPath) + ".sig", 200, bad_sig); },
         err(InstallError::Backend{200, "sig is not utf-8: invalid utf-8 sequence from index 5"})},
        {"sig of other bytes", [&] { server_.reply(kManifestPath, 200, manifest_ + " "); },
         err(InstallError::ManifestVerifyFailed{"signature does not verify"})},
        {"version mismatch", [&] { server_.reply(kLookup, 200, release("releases/moonharbor/1.1.0/manifest.json", "1.2.0")); },
         err(InstallError::ManifestCoordinateMismatch{"version", "1.2.0", "1.1.0"})},
        {"unparsable manifest", [&] { publish("{}"); },
         err(InstallError::BadPlan{"manifest parse: missing field `version` at line 1 column 2"})},
    };
    for (const auto& c : cases) {
        serve_release();
        c.arrange();
        EXPECT_EQ(call("check_for_updates"), c.expected) << c.name;
    }
    // A channel no key belongs to is refused once the backend has answered for it.
    server_.reply("/api/products/moonharbor/channels/lts-v/current", 200,
                  release("releases/moonharbor/1.1.0/manifest.json"), "application/json");
    // The backend answers for lts-v, but no manifest key belongs to that channel, so the manifest
    // is refused.
    EXPECT_EQ(call("check_for_updates", R"({"sku":"moonharbor","channel":"lts-v"})"),
              err(InstallError::ManifestVerifyFailed{"unknown channel: lts-v"}));
    // The empty channel is used as given.
    server_.reply("/api/products/moonharbor/channels//current", 404, "");
    EXPECT_EQ(call("download_size_bytes", R"({"sku":"moonharbor","channel":""})"),
              err(InstallError::ChannelNotFound{""}));
}

// A manifest that never ends ends the request instead of filling memory. (The
// exact cap and its message are checked on the request itself; over loopback TLS
// on a busy machine the server may give up first, which is a `network` error too.)
TEST_F(InstallQueries, EndlessManifestEndsTheRequest) {
    // Each call of the provider writes 1 MiB of spaces; it returns false once stop is set or a
    // write fails, so the server stops after the test has its reply.
    std::atomic<bool> stop = false;
    server_.get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
            const std::string block(1024 * 1024, ' ');
            return !stop && sink.write(block.data(), block.size());
        });
    });
    const CommandReply reply = call("download_size_bytes");
    stop = true;
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.json.starts_with(R"({"code":"network","message":")")) << reply.json;
    // The network error names the full manifest URL.
    EXPECT_NE(reply.json.find("for url (" + server_.url(kManifestPath) + ")"), std::string::npos) << reply.json;
}

// channel_current sends no token, maps a 404 to ChannelNotFound, and uses the body's message field
// as the Backend error text.
TEST_F(InstallQueries, ChannelSummary) {
    EXPECT_EQ(call("channel_current"), ok(R"({"version":"1.1.0","isPublic":true,"requiresLogin":false})"));
    EXPECT_EQ(auth(kLookup), "<none>");
    server_.reply("/api/products/moonharbor/channels/beta/current", 404, "");
    EXPECT_EQ(call("channel_current", R"({"sku":"moonharbor","channel":"beta"})"),
              err(InstallError::ChannelNotFound{"beta"}));
    server_.reply(kLookup, 503, R"({"error":"down","message":"maintenance"})");
    EXPECT_EQ(call("channel_current"), err(InstallError::Backend{503, "maintenance"}));
}

// total_size comes back as exact digits. Without a record the update size is the full size; with a
// matching record it is 0, while the full size is unchanged.
TEST_F(InstallQueries, DownloadSizes) {
    // Above 2^53: written in full digits.
    EXPECT_EQ(call("download_size_bytes"), ok("18014398509481985"));
    EXPECT_EQ(call("update_download_size_bytes"), ok("18014398509481985"));
    install_record("1.1.0", crypto::sha256_hex(std::string_view(manifest_)));
    EXPECT_EQ(call("download_size_bytes"), ok("18014398509481985"));
    EXPECT_EQ(call("update_download_size_bytes"), ok("0"));

    // An update from the previous version needs the pinned patch.
    install_record("1.0.0", "x");
    EXPECT_EQ(call("update_download_size_bytes"),
              err(InstallError::BadPlan{"delta release 1.0.0\u21921.1.0 is not sliced/pinned (manifest lacks "
                                        "patch_pwr_sha256); re-publish it through the release umbrella"}));
    const std::string pin(64, 'e');
    publish(manifest(R"(,"patch_pwr_sha256":")" + pin + "\""));
    // The slice manifest's pwr_total_size is 2^53 + 1, and that is the update size reported; its
    // pwr_hash names the pinned value.
    const auto slices = [&](std::string_view from, std::string_view to) {
        return R"({"from_version":")" + std::string(from) + R"(","to_version":")" + std::string(to) +
               R"(","pwr_total_size":9007199254740993,"pwr_hash":"sha256:)" + pin +
               R"(","slice_size":0,"hash_algo":"sha256","slices":[{"index":0,"offset":0,"size":9007199254740993,"hash":"sha256:x"}]})";
    };
    const std::string slices_path = "/cdn/patches/moonharbor/1.0.0_1.1.0.slices.json";
    server_.reply(slices_path, 200, slices("1.0.0", "1.1.0"));
    EXPECT_EQ(call("update_download_size_bytes"), ok("9007199254740993"));
    EXPECT_EQ(auth(slices_path), "Bearer tok-1");

    // A slice manifest for other versions is refused, a JSON array cannot be parsed as a slice
    // manifest, and a 403 not_entitled becomes EntitlementRequired.
    server_.reply(slices_path, 200, slices("0.9.0", "1.1.0"));
    EXPECT_EQ(call("update_download_size_bytes"),
              err(InstallError::ManifestVerifyFailed{
                  "slice manifest is for 0.9.0\u21921.1.0, but this update is 1.0.0\u21921.1.0"}));
    server_.reply(slices_path, 200, "[]");
    const CommandReply unparsable = call("update_download_size_bytes");
    EXPECT_FALSE(unparsable.ok);
    EXPECT_NE(unparsable.json.find("slice manifest parse: invalid type"), std::string::npos) << unparsable.json;
    server_.reply(slices_path, 403, R"({"error":"not_entitled"})");
    EXPECT_EQ(call("update_download_size_bytes"), err(InstallError::EntitlementRequired{}));
}
