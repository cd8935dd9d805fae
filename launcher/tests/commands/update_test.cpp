/*
 * Tests the launcher self-update commands: building the feed and floor URLs, serializing errors,
 * parsing the floor document and comparing versions, then check_launcher_update,
 * check_forced_launcher_update, check_launcher_floor and install_launcher_update run through the
 * real dispatcher. A loopback HTTPS server stands in for the content network, and a minisign key
 * made in the test signs the installers. The LauncherUpdate fixture trusts a test CA for the whole
 * suite. It serves the feed, floor and installer at fixed paths under the server's "/cdn/" base,
 * and it replaces the process exit with a hook that records the status and checks the cached
 * installer's permissions. The install tests check that each refusal leaves the install slot and
 * the cache as they were and never exits. The last test spawns the update driver so the real exit
 * and the detached installer can be seen.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/mod.hpp"
#include "commands/update.hpp"
#include "support/fs.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_state.hpp"

// Passed to posix_spawn so the driver inherits this process's environment, including the
// XDG_CACHE_HOME set just before the spawn.
extern char** environ;

using namespace corvantis;
namespace stdfs = std::filesystem;
using corvantis::testing::HttpServer;
using corvantis::testing::MinisignSigner;
using corvantis::testing::TempDir;

namespace {

// Builds a fresh test state whose content base is `cdn_url`. The URL must parse, because value()
// is taken without a check.
std::shared_ptr<AppState> state_on(const std::string& cdn_url) {
    auto state = corvantis::testing::test_app_state();
    state->cdn_url = Url::parse(cdn_url).value();
    return state;
}

// These are the paths the commands request when the base is the fixture's "/cdn/". The installer
// sits outside "/cdn/" because the feed names it by an absolute URL.
constexpr const char* kFeedPath = "/cdn/launcher/stable/linux-x86_64/latest.json";
constexpr const char* kFloorPath = "/cdn/launcher/stable/linux-x86_64/floor.json";
constexpr const char* kInstallerPath = "/files/installer";

// The feed URL comes back with target and arch placeholders still in it. Filling them lets the
// test compare it as text, while the floor URL is compared as it stands.
std::string fill(const Url& url) { return platform::fill_feed_placeholders(url.str()); }

TEST(LauncherUpdateUrls, FeedAndFloorAgainstTheContentBase) {
    struct Case { const char* base; const char* feed; const char* floor; };
    const Case cases[] = {
        {"https://cdn.example/base/", "https://cdn.example/base/launcher/beta/linux-x86_64/latest.json",
         "https://cdn.example/base/launcher/beta/linux-x86_64/floor.json"},
        // Without the trailing "/" the last segment gives way.
        {"https://cdn.example/base", "https://cdn.example/launcher/beta/linux-x86_64/latest.json",
         "https://cdn.example/launcher/beta/linux-x86_64/floor.json"},
    };
    for (const auto& c : cases) {
        const Url base = Url::parse(c.base).value();
        auto feed = launcher_feed_url(base, "beta");
        ASSERT_TRUE(feed) << c.base;
        EXPECT_EQ(fill(*feed), c.feed);
        auto floor = launcher_floor_url(base, "beta");
        ASSERT_TRUE(floor) << c.base;
        EXPECT_EQ(floor->str(), c.floor);
    }
    // Only paired double braces are replaced, and percent-encoded braces count in either letter
    // case. So "%7b%7Barch%7D%7d" becomes "x86_64", while the lone "%7B" before the last
    // "{{target}}" stays.
    EXPECT_EQ(platform::fill_feed_placeholders("/{{target}}-%7b%7Barch%7D%7d/%7B{{target}}"),
              "/linux-x86_64/%7B" "linux");
    // Single braces and "{{arch}" with only one closing brace are not placeholders and pass
    // through unchanged.
    EXPECT_EQ(platform::fill_feed_placeholders("/{target}-{{arch}/"), "/{target}-{{arch}/");
}

TEST(LauncherUpdateErrors, SortedObjectAndSlotTexts) {
    EXPECT_EQ(json::write_sorted(serialize_launcher_update_error(LauncherUpdateError::bad_endpoint("bad"))),
              R"({"code":"bad_endpoint","message":"bad"})");
    // A slot held by a game operation becomes an update-specific message that names the operation
    // kind, here "heal". Any other slot error keeps its ordinary display text.
    EXPECT_EQ(slot_error_to_update_error(InstallError::InstallInProgress{"heal"}).message,
              "a game heal is in progress; finish or cancel it before updating the launcher");
    EXPECT_EQ(slot_error_to_update_error(InstallError::BadPlan{"install slot lock poisoned"}).message,
              display_install_error(InstallError::BadPlan{"install slot lock poisoned"}));
}

TEST(LauncherFloor, DocumentAndComparison) {
    // Surrounding whitespace, unknown keys and a null message are accepted. The rejected list
    // covers empty text, a missing or non-string version, trailing text, duplicate keys and a
    // non-string message.
    EXPECT_TRUE(parse_floor_doc(R"( {"minimum_version":"1.0.0","message":null,"x":[1]} )"));
    for (const char* bad : {"", "{}", "17", R"({"minimum_version":17})", R"({"minimum_version":"1.0.0"} x)",
                            R"({"minimum_version":"1.0.0","minimum_version":"1.0.0"})",
                            R"({"minimum_version":"1.0.0","message":5})"}) {
        EXPECT_FALSE(parse_floor_doc(bad)) << bad;
    }
    // The first argument is the minimum and the second is the current version. Build metadata "+1"
    // ranks above the bare version, so it blocks. "0.17" is not semver and cannot be compared.
    EXPECT_EQ(floor_blocks("0.16.7", "0.16.6"), FloorVerdict::blocks);
    EXPECT_EQ(floor_blocks("0.16.6+1", "0.16.6"), FloorVerdict::blocks);
    EXPECT_EQ(floor_blocks("0.16.6", "0.16.6"), FloorVerdict::does_not_block);
    EXPECT_EQ(floor_blocks("0.17", "0.16.6"), FloorVerdict::cannot_compare);
}

// The four commands through the real dispatch against a loopback HTTPS content
// network, with an update key made here.
class LauncherUpdate : public ::testing::Test {
protected:
    // Discards every event, so commands that emit progress succeed without a listening UI.
    struct NullSink final : EventSink {
        std::expected<void, std::string> emit(std::string_view, json::Value) override { return {}; }
    };

    // The CA is trusted for the whole suite so the loopback server's certificate verifies for
    // every test. It is withdrawn afterwards.
    static void SetUpTestSuite() { corvantis::testing::trust_test_ca(); }
    static void TearDownTestSuite() { corvantis::testing::distrust_test_ca(); }

    // The key comes from `signer_`, so the fixture's signatures verify. Every version comparison
    // below is against 0.16.6, and the cache sits under `tmp_` so that installer_file can find the
    // download.
    LauncherUpdate() {
        settings_.public_key = signer_.carried_key();
        settings_.current_version = "0.16.6";
        settings_.cache_dir = tmp_ / "cache";
    }

    AppHandle app() {
        AppHandle a{&loop_, &sink_};
        a.updater_settings = &settings_;
        // Stands in for the real exit so the test process survives. An ASSERT failing here returns
        // only from this lambda. The checks require the installer file and its folder to be mode
        // 0700 at the moment of exit.
        a.exit_process = [this](int status) {
            // The installer has started by now and its private copy is in place.
            exits_.push_back(status);
            const auto file = installer_file();
            ASSERT_TRUE(file);
            struct stat st{};
            ASSERT_EQ(::stat(file->c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        };
        return a;
    }

    CommandReply call(std::string_view name, std::string_view args = "{}") {
        return call_command(dispatcher_, loop_, name, json::parse(args).value());
    }

    static json::Value feed_json(std::string_view version, const std::string& url, const std::string& signature) {
        // Only the linux-x86_64 entry carries a signature. The windows entry shows that the
        // command picks the entry by platform key.
        json::Value entry = {{"url", url}, {"signature", signature}};
        return {{"version", std::string(version)},
                {"notes", "Faster starts"},
                {"pub_date", "2025-03-01T09:30:00Z"},
                {"platforms", {{"windows-x86_64", {{"url", "https://elsewhere.example/setup.exe"}}},
                               {"linux-x86_64", entry}}}};
    }
    void serve_feed(const json::Value& feed) { server_.reply(kFeedPath, 200, json::write_compact(feed), "application/json"); }
    // A feed offering `version`, whose installer is `installer` signed by `signer`.
    void offer(std::string_view version, const std::string& installer, const MinisignSigner* signer = nullptr) {
        // The installer is served first, then the feed that points at it. Its signature comes from
        // `signer` when given, otherwise from the fixture's own key. A foreign signer gives a
        // signature the configured key must reject.
        server_.reply(kInstallerPath, 200, installer, "application/octet-stream");
        serve_feed(feed_json(version, server_.url(kInstallerPath),
                             (signer != nullptr ? *signer : signer_).feed_signature(installer)));
    }

    // Answers the first file in the first folder under the cache, or nothing when the cache is
    // missing or holds no file.
    std::optional<stdfs::path> installer_file() const {
        std::error_code ec;
        if (!stdfs::exists(tmp_ / "cache", ec)) return std::nullopt;
        for (const auto& dir : stdfs::directory_iterator(tmp_ / "cache")) {
            for (const auto& file : stdfs::directory_iterator(dir.path())) return file.path();
        }
        return std::nullopt;
    }
    bool cache_empty() const {
        std::error_code ec;
        // A missing cache counts as empty. The error_code keeps exists() from throwing.
        return !stdfs::exists(tmp_ / "cache", ec) || stdfs::is_empty(tmp_ / "cache");
    }
    // Waits a few seconds for a file a child process writes.
    static std::optional<std::string> await_file(const stdfs::path& path) {
        // 100 tries 50 ms apart wait about 5 s. An empty file counts as not yet written, since a
        // shell redirect creates the file before it writes to it.
        for (int i = 0; i < 100; ++i) {
            if (auto text = fs::read_file(path); text && !text->empty()) return *text;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    bool slot_free() {
        auto slot = state_->install_slot.lock();
        // This also answers false when the slot lock cannot be taken.
        return slot && !(*slot)->has_value();
    }

    // Members are built in this order: `server_` must exist before `state_` asks it for a URL, and
    // `settings_`, `loop_` and `sink_` before `dispatcher_` calls app(). The constructor body
    // fills `settings_` after the dispatcher exists, which works because app() keeps only a
    // pointer to it.
    TempDir tmp_;
    HttpServer server_{HttpServer::Tls::on};
    MinisignSigner signer_;
    platform::UpdaterSettings settings_;
    std::vector<int> exits_;
    Runtime runtime_{Runtime::Options{1, 2}};
    PlainMainLoop loop_;
    NullSink sink_;
    std::shared_ptr<AppState> state_ = state_on(server_.url("/cdn/"));
    Dispatcher dispatcher_{builtin_command_bodies().value(), state_, app(), runtime_};
};

CommandReply ok(std::string json) { return {true, std::move(json)}; }
CommandReply updater_error(std::string message) {
    // Uses write_sorted so the expected text has its keys in sorted order, code before message.
    return {false, json::write_sorted(serialize_launcher_update_error(LauncherUpdateError::updater(std::move(message))))};
}

// The feed's pub_date "2025-03-01T09:30:00Z" comes back in the command's own date rendering.
const std::string kInfo017 =
    R"({"version":"0.17.0","current_version":"0.16.6","notes":"Faster starts","pub_date":"2025-03-01 9:30:00.0 +00:00:00"})";

// check_launcher_update answers null unless the feed is newer than 0.16.6. The forced check
// answers "available" only when an update exists and meets `required`, and otherwise
// "unsatisfiable". Its available field is null when the feed is not newer than the current
// version, as in the 0.16.5 row even though 0.16.5 meets 0.16.0. A non-semver required "0.17" is
// an error only when there is an update to compare it with, and is otherwise echoed back.
TEST_F(LauncherUpdate, VersionTableForBothChecks) {
    struct Case {
        const char* feed;
        const char* required;
        std::string check;   // the answer of check_launcher_update
        CommandReply forced;
    };
    const std::string semver_error =
        "required launcher version 0.17 is not valid semver: " + semver::Version::parse("0.17").error();
    const Case cases[] = {
        {"0.16.6", "0.17.0", "null", ok(R"({"kind":"unsatisfiable","required":"0.17.0","available":null})")},
        {"0.16.5", "0.16.0", "null", ok(R"({"kind":"unsatisfiable","required":"0.16.0","available":null})")},
        {"0.17.0", "0.17.0", kInfo017, ok(R"({"kind":"available","update":)" + kInfo017 + "}")},
        {"0.17.0", "0.17.1", kInfo017, ok(R"({"kind":"unsatisfiable","required":"0.17.1","available":"0.17.0"})")},
        {"0.17.0", "0.17.0-rc.1", kInfo017, ok(R"({"kind":"available","update":)" + kInfo017 + "}")},
        {"0.17.0-rc.2", "0.17.0", "", ok(R"({"kind":"unsatisfiable","required":"0.17.0","available":"0.17.0-rc.2"})")},
        {"0.17.0", "0.17", kInfo017, updater_error(semver_error)},
        {"0.16.6", "0.17", "null", ok(R"({"kind":"unsatisfiable","required":"0.17","available":null})")},
        // Build metadata breaks the tie.
        {"0.16.6+1", "0.16.6+1", "", ok(R"({"kind":"available","update":{"version":"0.16.6+1","current_version":)"
                                        R"("0.16.6","notes":"Faster starts","pub_date":"2025-03-01 9:30:00.0 +00:00:00"}})")},
    };
    for (const auto& c : cases) {
        offer(c.feed, "#!/bin/sh\n");
        const CommandReply check = call("check_launcher_update");
        ASSERT_TRUE(check.ok) << c.feed << " " << check.json;
        // An empty expected answer only requires that some update is reported.
        if (!c.check.empty()) EXPECT_EQ(check.json, c.check) << c.feed;
        else EXPECT_NE(check.json, "null") << c.feed;
        EXPECT_EQ(call("check_forced_launcher_update", R"({"required":")" + std::string(c.required) + "\"}"), c.forced)
            << c.feed << " / " << c.required;
    }
    // A missing argument fails in the dispatcher with a bare JSON string, not an error object.
    EXPECT_EQ(call("check_forced_launcher_update", "{}"),
              (CommandReply{false, "\"command check_forced_launcher_update missing required key required\""}));
}

// A missing notes or date becomes null. A feed without "platforms" is read from its top-level url
// and signature, and the offset date keeps its "+02:00" as "+02:00:00".
TEST_F(LauncherUpdate, FeedShapes) {
    const std::string sig = signer_.feed_signature("x");
    const std::string url = server_.url(kInstallerPath);
    struct Case { const char* name; json::Value feed; CommandReply answer; };
    const Case cases[] = {
        {"no notes or date", {{"version", "0.17.0"}, {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}}}}},
         ok(R"({"version":"0.17.0","current_version":"0.16.6","notes":null,"pub_date":null})")},
        {"offset date and top-level entry",
         {{"version", "0.17.0"}, {"pub_date", "2025-03-01T14:05:07.25+02:00"}, {"url", url}, {"signature", sig}},
         ok(R"({"version":"0.17.0","current_version":"0.16.6","notes":null,"pub_date":"2025-03-01 14:05:07.25 +02:00:00"})")},
        {"no entry for this platform",
         {{"version", "0.17.0"}, {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", sig}}}}}},
         updater_error("the update feed has no download for linux-x86_64")},
        {"version not semver", {{"version", "v0.17.0"}, {"url", url}, {"signature", sig}}, CommandReply{}},
    };
    for (const auto& c : cases) {
        serve_feed(c.feed);
        const CommandReply reply = call("check_launcher_update");
        // The feed with a non-semver version has an empty expected reply, so only the updater
        // error code is checked for it.
        if (c.answer.json.empty()) {
            EXPECT_FALSE(reply.ok) << c.name;
            EXPECT_NE(reply.json.find("\"code\":\"updater\""), std::string::npos) << reply.json;
        } else {
            EXPECT_EQ(reply, c.answer) << c.name;
        }
    }
    // A failing feed request fails both the plain and the forced check with the HTTP status.
    server_.reply(kFeedPath, 404, "gone");
    EXPECT_EQ(call("check_launcher_update"), updater_error("update feed request failed with status: 404"));
    EXPECT_EQ(call("check_forced_launcher_update", R"({"required":"1.0.0"})"),
              updater_error("update feed request failed with status: 404"));
}

TEST_F(LauncherUpdate, FloorTable) {
    // The feed offers 0.17.0, so every blocked answer carries that update.
    offer("0.17.0", "#!/bin/sh\n");
    struct Case { int status; std::string body; std::string answer; };
    const std::string ok_answer = R"({"kind":"ok"})";
    const std::string blocked_017 = R"({"kind":"blocked","minimum":"0.16.7","current":"0.16.6","message":null,)"
                                    R"("update":{"kind":"available","update":)" + kInfo017 + "}}";
    // Every floor that cannot be fetched or read answers "ok", so a broken floor never blocks.
    // That covers non-200 status, empty or malformed text, duplicate keys and oversized bodies. A
    // minimum of "0.17" cannot be compared and does not block either, while "0.16.6-rc.1" lies
    // below the current version.
    const Case cases[] = {
        {200, R"({"minimum_version":"0.16.6"})", ok_answer},
        {200, R"({"minimum_version":"0.16.7"})", blocked_017},
        {200, R"({"minimum_version":"0.16.7","message":null})", blocked_017},
        {200, R"({"minimum_version":"0.16.6-rc.1"})", ok_answer},
        {200, R"({"minimum_version":"0.17"})", ok_answer},
        {200, R"({"minimum_version":"0.16.6+1","message":"Update now"})",
         R"({"kind":"blocked","minimum":"0.16.6+1","current":"0.16.6","message":"Update now",)"
         R"("update":{"kind":"available","update":)" + kInfo017 + "}}"},
        {404, R"({"minimum_version":"9.0.0"})", ok_answer},
        {500, R"({"minimum_version":"9.0.0"})", ok_answer},
        {304, "", ok_answer},
        {200, "", ok_answer},
        {200, "{}", ok_answer},
        {200, R"({"minimum_version":17})", ok_answer},
        {200, R"({"minimum_version":"9.0.0"} trailing)", ok_answer},
        {200, R"({"minimum_version":"9.0.0","minimum_version":"9.0.0"})", ok_answer},
        // Beyond 64 KiB the document is not read at all.
        {200, R"({"minimum_version":"9.0.0","message":")" + std::string(70 * 1024, 'a') + "\"}", ok_answer},
    };
    for (const auto& c : cases) {
        server_.reply(kFloorPath, c.status, c.body, "application/json");
        // substr keeps the failure message short for the 70 KiB body.
        EXPECT_EQ(call("check_launcher_floor"), ok(c.answer)) << c.status << " " << c.body.substr(0, 60);
    }
}

TEST_F(LauncherUpdate, BlockedFloorWithEachFeed) {
    server_.reply(kFloorPath, 200, R"({"minimum_version":"0.17.0"})", "application/json");
    // A blocked floor embeds the forced-update answer, with the floor's minimum as the required
    // version.
    const std::string prefix = R"({"kind":"blocked","minimum":"0.17.0","current":"0.16.6","message":null,"update":)";
    // No feed at all: the update is out of reach, the block stands.
    EXPECT_EQ(call("check_launcher_floor"),
              ok(prefix + R"({"kind":"unsatisfiable","required":"0.17.0","available":null}})"));
    offer("0.16.9", "#!/bin/sh\n");
    EXPECT_EQ(call("check_launcher_floor"),
              ok(prefix + R"({"kind":"unsatisfiable","required":"0.17.0","available":"0.16.9"}})"));
    offer("0.17.0", "#!/bin/sh\n");
    EXPECT_EQ(call("check_launcher_floor"), ok(prefix + R"({"kind":"available","update":)" + kInfo017 + "}}"));
}

TEST_F(LauncherUpdate, FloorFailsOpenOnSilenceAndBadBases) {
    // The server accepts the request but never answers. The command must give up within 7 s and
    // fail open.
    server_.stall(kFloorPath);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("check_launcher_floor"), ok(R"({"kind":"ok"})"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));

    // Nothing listens there.
    corvantis::testing::SilentListener silent;
    auto state = state_on(silent.url("/cdn/"));
    // The command is called directly here, not through dispatch, with a state whose base nobody
    // serves.
    EXPECT_TRUE(std::holds_alternative<floor_status::Ok>(runtime_.block_on(check_launcher_floor(app(), state))));
}

TEST_F(LauncherUpdate, InstallRefusalsLeaveTheSlotAsTheyFoundIt) {
    {
        auto held = acquire_install_slot(state_->install_slot, OperationKind::install, "moonharbor");
        ASSERT_TRUE(held);
        // Refused while a game install holds the slot, and the slot stays held by that same
        // install.
        EXPECT_EQ(call("install_launcher_update"),
                  updater_error("a game install is in progress; finish or cancel it before updating the launcher"));
        auto slot = state_->install_slot.lock();
        ASSERT_TRUE(slot && (*slot)->has_value());
        EXPECT_EQ((**slot)->kind, OperationKind::install);
    }

    (*state_->game_session.lock())->running.emplace();
    EXPECT_EQ(call("install_launcher_update"), updater_error("quit the game to finish updating the launcher"));
    EXPECT_TRUE(slot_free());
    (*state_->game_session.lock())->running.reset();

    offer("0.16.6", "#!/bin/sh\n");
    // The feed offers the current version, so there is nothing to install.
    EXPECT_EQ(call("install_launcher_update"), updater_error("no launcher update available"));
    EXPECT_TRUE(slot_free());

    // Throwing while the game_session guard is alive leaves that lock unusable. The command then
    // answers that launcher state is unavailable.
    try {
        auto session = state_->game_session.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(call("install_launcher_update"), updater_error("launcher state is unavailable; restart the launcher"));
    EXPECT_TRUE(slot_free());
    // No refusal above reached the exit hook.
    EXPECT_TRUE(exits_.empty());
}

TEST_F(LauncherUpdate, InstallersThatMustNotRun) {
    const stdfs::path record = tmp_ / "ran";
    const std::string script = "#!/bin/sh\necho ran > '" + record.native() + "'\n";
    MinisignSigner stranger;
    struct Case { const char* name; std::string installer; const MinisignSigner* signer; std::string error_start; };
    // None of these installers may run. After each one the cache must be emptied again and the
    // slot freed.
    const Case cases[] = {
        {"foreign signature", script, &stranger, "the installer's signature is not valid: "},
        {"unknown format", "MZ\x90\x00 windows installer", nullptr,
         "the installer is neither an ELF program nor a \"#!\" script"},
        // The exec fails: the launcher must not leave without an installer running.
        {"interpreter missing", "#!/nonexistent/interpreter\n", nullptr, "cannot start the installer "},
    };
    for (const auto& c : cases) {
        offer("0.17.0", c.installer, c.signer);
        const CommandReply reply = call("install_launcher_update");
        EXPECT_FALSE(reply.ok) << c.name;
        auto error = json::parse(reply.json).value();
        EXPECT_EQ(error["code"], "updater") << c.name;
        EXPECT_TRUE(error["message"].get<std::string>().starts_with(c.error_start)) << c.name << ": " << reply.json;
        EXPECT_TRUE(cache_empty()) << c.name;
        EXPECT_TRUE(slot_free()) << c.name;
    }
    EXPECT_TRUE(exits_.empty());
    // Gives a wrongly started script time to write its record before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stdfs::exists(record));

    // A failed installer download is reported with its HTTP status.
    server_.reply(kInstallerPath, 404, "gone");
    EXPECT_EQ(call("install_launcher_update"), updater_error("Download request failed with status: 404"));
}

TEST_F(LauncherUpdate, InstallStartsTheVerifiedInstallerThenExits) {
    const stdfs::path record = tmp_ / "argument";
    offer("0.17.0", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.native() + "'\n");
    // On success the reply is null, exit_process runs once with status 0, and the installer
    // receives the launcher's executable as $1. Here that executable is the test binary itself.
    EXPECT_EQ(call("install_launcher_update"), ok("null"));
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_EQ(await_file(record), stdfs::read_symlink("/proc/self/exe").native());
    EXPECT_TRUE(slot_free());
}

// The real exit: the driver leaves with status 0 and the installer, started in its
// own session, outlives it and is handed the driver's executable.
TEST_F(LauncherUpdate, DriverExitsAndTheInstallerOutlivesIt) {
    const stdfs::path record = tmp_ / "argument";
    // The installer is told the driver's pid through a file rather than by $PPID:
    // a driver that leaves before the shell has started makes $PPID 1, which
    // never goes away.
    const stdfs::path driver_pid = tmp_ / "driver-pid";
    // The script waits for the pid file, then waits until that process is gone, and only then
    // writes $1. So the record exists only if the installer outlived the driver.
    offer("0.17.0", "#!/bin/sh\nwhile [ ! -s '" + driver_pid.native() +
                        "' ]; do sleep 0.05; done\nwhile kill -0 \"$(cat '" + driver_pid.native() +
                        "')\" 2>/dev/null; do sleep 0.05; done\nprintf '%s' \"$1\" > '" + record.native() + "'\n");
    ::setenv("XDG_CACHE_HOME", (tmp_ / "cache").c_str(), 1);
    std::string bin = CORVANTIS_UPDATE_DRIVER_BIN;
    std::string cdn = server_.url("/cdn/");
    std::string key = signer_.carried_key();
    char* argv[] = {bin.data(), cdn.data(), key.data(), nullptr};
    pid_t pid = -1;
    // Spawned with the XDG_CACHE_HOME set above, which is unset again once the driver has exited.
    ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, environ), 0);
    // Renamed into place, so that the installer never reads half of it.
    ASSERT_TRUE(fs::write_file(tmp_ / "driver-pid.part", std::to_string(pid)));
    stdfs::rename(tmp_ / "driver-pid.part", driver_pid);
    int status = 0;
    // Reaping is needed: kill -0 still succeeds on an unreaped zombie, so the installer's second
    // loop ends only after this waitpid.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::unsetenv("XDG_CACHE_HOME");
    ASSERT_TRUE(WIFEXITED(status));
    // Status 0 means the update's own exit ended the driver. The driver's own returns are 1 for an
    // error and 3 for returning without exiting.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Compared against the canonical path, since the installer's $1 is expected to be the driver's
    // resolved executable.
    EXPECT_EQ(await_file(record), stdfs::canonical(bin).native());
}

}  // namespace
