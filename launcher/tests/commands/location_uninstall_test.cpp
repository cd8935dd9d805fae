// The install location and uninstall commands through the real dispatch, with
// a scripted folder picker and real folders and settings files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/location.hpp"
#include "commands/mod.hpp"
#include "support/child.hpp"
#include "support/fs.hpp"
#include "support/recording_folder_picker.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

using namespace corvantis;
using corvantis::testing::ScopedEnv;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kMarkers[] = {".corvantis-install.json", ".corvantis-sig.pws"};

// An install at `game`: its record and signature, and `folders` folders of
// `files_each` empty files that a plain recursive removal reaches only after both
// markers (it follows the listing order), so a removal that does not keep the
// markers for last is seen to lose them. Answers the folders in listing order.
std::vector<stdfs::path> installed_tree(const stdfs::path& game, std::size_t folders, std::size_t files_each) {
    stdfs::create_directories(game);
    for (std::size_t i = 0; i < folders * 8 + 16; ++i) stdfs::create_directory(game / ("data" + std::to_string(i)));
    // Written last, so a file system that lists the newest first lists them first.
    for (const char* marker : kMarkers) EXPECT_TRUE(fs::write_file(game / marker, "{}"));
    std::vector<stdfs::path> listed, surplus;
    std::size_t markers_seen = 0;
    for (const auto& entry : stdfs::directory_iterator(game)) {
        const std::string name = entry.path().filename().string();
        if (name == kMarkers[0] || name == kMarkers[1]) {
            ++markers_seen;
        } else if (markers_seen == 2 && listed.size() < folders) {
            listed.push_back(entry.path());
        } else {
            surplus.push_back(entry.path());
        }
    }
    for (const auto& dir : surplus) stdfs::remove(dir);
    for (const auto& dir : listed) {
        for (std::size_t i = 0; i < files_each; ++i) {
            ::close(::open((dir / ("file-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
    }
    return listed;
}

// A file this process cannot remove until `unlock`: immutable for root (whom
// folder modes do not stop), in a read-only folder for anyone else.
class LockedFile {
public:
    explicit LockedFile(stdfs::path file) : file_(std::move(file)) { locked_ = set(true); }
    ~LockedFile() { unlock(); }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    bool locked() const { return locked_; }
    void unlock() {
        if (locked_) set(false);
        locked_ = false;
    }

private:
    bool set(bool on) const {
        if (::geteuid() != 0) return ::chmod(file_.parent_path().c_str(), on ? 0555 : 0755) == 0;
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    stdfs::path file_;
    bool locked_ = false;
};

class Location : public ::testing::Test {
protected:
    CommandReply call(std::string_view name, std::string_view args = "{}") {
        return call_command(dispatcher_, loop_, name, json::parse(args).value());
    }
    static CommandReply ok(std::string json) { return {true, std::move(json)}; }
    static CommandReply ok_path(const stdfs::path& p) { return {true, json::write_compact(json::Value(p.string()))}; }
    static CommandReply err(const InstallError& e) { return {false, json::write_compact(serialize_install_error(e))}; }
    std::string settings() const { return fs::read_file(tmp_ / "settings" / "launcher-settings.json").value_or(""); }
    void choose_setting(const stdfs::path& dir) {
        tmp_.write("settings/launcher-settings.json", json::write_compact(json::Value{{"install_dir", dir.string()}}));
    }

    corvantis::testing::TempDir tmp_;
    const stdfs::path local_ = tmp_ / "local";
    const stdfs::path default_dir_ = local_ / "Moonharbor" / "Game";
    ScopedEnv install_env_{"CORVANTIS_INSTALL_DIR", std::nullopt};
    ScopedEnv settings_env_{"CORVANTIS_SETTINGS_DIR", (tmp_ / "settings").native()};
    ScopedEnv local_env_{"LOCALAPPDATA", local_.native()};
    std::shared_ptr<AppState> state_ = corvantis::testing::test_app_state();
    Runtime runtime_{Runtime::Options{2, 4}};
    PlainMainLoop loop_;
    corvantis::testing::RecordingFolderPicker picker_{&loop_};
    Dispatcher dispatcher_{builtin_command_bodies().value(), state_,
                           AppHandle{.main_loop = &loop_, .folder_picker = &picker_}, runtime_};
};

}  // namespace

TEST_F(Location, InstallDirAndItsDefault) {
    EXPECT_EQ(call("get_install_dir"), ok(R"({"path":")" + default_dir_.string() + R"(","is_default":true})"));
    EXPECT_EQ(call("install_dir_exists"), ok("false"));
    tmp_.write("local/Moonharbor/Game", "a plain file counts");
    EXPECT_EQ(call("install_dir_exists"), ok("true"));

    const auto chosen = tmp_ / "Games" / "Moonharbor" / "Game";
    choose_setting(chosen);
    EXPECT_EQ(call("get_install_dir"), ok(R"({"path":")" + chosen.string() + R"(","is_default":false})"));
    {
        // The override wins; `is_default` only says whether the settings name a folder.
        ScopedEnv env("CORVANTIS_INSTALL_DIR", "/srv/override/Game");
        EXPECT_EQ(call("get_install_dir"), ok(R"({"path":"/srv/override/Game","is_default":false})"));
    }
    tmp_.write("settings/launcher-settings.json", "{broken");
    auto broken = call("get_install_dir");
    EXPECT_FALSE(broken.ok);
    EXPECT_NE(broken.json.find(R"("code":"state_file")"), std::string::npos) << broken.json;
}

TEST_F(Location, ChooseSavesThePickedFolderAndProbesIt) {
    picker_.cancel();
    EXPECT_EQ(call("choose_install_dir"), ok("null"));
    EXPECT_EQ(settings(), "");

    const auto picked = tmp_ / "New Folder";  // does not exist yet
    picker_.pick(picked);
    const auto dir = picked / "Moonharbor" / "Game";
    EXPECT_EQ(call("choose_install_dir"), ok_path(dir));
    EXPECT_TRUE(stdfs::is_directory(dir));
    EXPECT_FALSE(stdfs::exists(dir / ".corvantis-write-probe"));
    EXPECT_EQ(call("get_install_dir"), ok(R"({"path":")" + dir.string() + R"(","is_default":false})"));
    EXPECT_EQ(picker_.requests(), 2);
    EXPECT_EQ(picker_.off_loop_requests(), 0);
}

TEST_F(Location, ChooseFailures) {
    const auto before = tmp_ / "Before" / "Moonharbor" / "Game";
    choose_setting(before);
    const std::string saved = settings();
    struct Case {
        const char* name;
        std::optional<FolderPickAnswer> answer;  // none: the picker closes without one
        std::string expected;                    // a piece of the error
    };
    tmp_.write("plain-file", "x");
    // A picked folder whose install directory is the data folder itself, through a link.
    stdfs::create_directories(local_);
    stdfs::create_directories(tmp_ / "trick" / "Moonharbor");
    stdfs::create_directory_symlink(local_, tmp_ / "trick" / "Moonharbor" / "Game");
    const Case cases[] = {
        {"closed", std::nullopt, R"({"code":"io","message":"folder picker closed unexpectedly"})"},
        {"not a local path", folder_pick::Unconvertible{"not a file URI"},
         R"({"code":"io","message":"invalid folder selection: not a file URI"})"},
        {"the data folder", folder_pick::Picked{tmp_ / "trick"}, "refusing to treat the per-user data dir"},
        {"a plain file", folder_pick::Picked{tmp_ / "plain-file"}, "cannot create " + (tmp_ / "plain-file").string()},
    };
    for (const auto& c : cases) {
        if (c.answer) picker_.answer_next(*c.answer);
        auto reply = call("choose_install_dir");
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_NE(reply.json.find(c.expected), std::string::npos) << c.name << ": " << reply.json;
        EXPECT_EQ(settings(), saved) << c.name;
    }
    EXPECT_EQ(picker_.requests(), static_cast<int>(std::size(cases)));
}

TEST_F(Location, ProbeFailureKeepsWhatItCreated) {
    // A folder where the probe file would go: not even root can write it.
    const auto dir = tmp_ / "Drive" / "Moonharbor" / "Game";
    stdfs::create_directories(dir / ".corvantis-write-probe");
    picker_.pick(tmp_ / "Drive");
    EXPECT_EQ(call("choose_install_dir"),
              err(InstallError::Io{"install location is not writable (" + dir.string() + "): Is a directory (os error 21)"}));
    EXPECT_TRUE(stdfs::is_directory(dir));
    EXPECT_EQ(settings(), "");
}

// Moving the location is refused while the game runs, an operation holds the
// slot or a game is installed at the current location; the picker never opens.
TEST_F(Location, RefusalsComeBeforeThePicker) {
    const auto installed = tmp_ / "Old" / "Moonharbor" / "Game";
    choose_setting(installed);
    const std::string saved = settings();
    tmp_.write("Old/Moonharbor/Game/.corvantis-install.json",
               R"({"version":"1.0.0","sku":"moonharbor","channel":"stable","manifest_sha256":"ab",)"
               R"("installed_at":"2026-01-01T00:00:00Z","min_launcher_version":""})");
    const auto installed_err =
        err(InstallError::BadPlan{"a game is already installed; uninstall it before changing the install location"});
    EXPECT_EQ(call("choose_install_dir"), installed_err);
    EXPECT_EQ(call("reset_install_dir"), installed_err);

    {
        auto held = acquire_install_slot(state_->install_slot, OperationKind::repair, "");
        EXPECT_EQ(call("choose_install_dir"), err(InstallError::InstallInProgress{"repair"}));
        EXPECT_EQ(call("reset_install_dir"), err(InstallError::InstallInProgress{"repair"}));
        EXPECT_EQ(call("uninstall_game"), err(InstallError::InstallInProgress{"repair"}));
    }
    state_->game_session.lock().value()->running.emplace();
    EXPECT_EQ(call("choose_install_dir"), err(InstallError::GameRunning{}));
    EXPECT_EQ(call("reset_install_dir"), err(InstallError::GameRunning{}));
    EXPECT_EQ(call("uninstall_game"), err(InstallError::GameRunning{}));
    EXPECT_EQ(picker_.requests(), 0);
    EXPECT_EQ(settings(), saved);
    EXPECT_TRUE(stdfs::exists(installed / ".corvantis-install.json"));
}

TEST_F(Location, ResetAnswersTheLocationThatNowApplies) {
    choose_setting(tmp_ / "Games" / "Moonharbor" / "Game");
    EXPECT_EQ(call("reset_install_dir"), ok_path(default_dir_));
    EXPECT_EQ(call("get_install_dir"), ok(R"({"path":")" + default_dir_.string() + R"(","is_default":true})"));
    ScopedEnv env("CORVANTIS_INSTALL_DIR", "/srv/override/Game");
    EXPECT_EQ(call("reset_install_dir"), ok(R"("/srv/override/Game")"));
}

TEST_F(Location, DiskFigures) {
    auto free = call("disk_free_bytes", R"({"dir":")" + (tmp_ / "a" / "b" / "c").string() + R"("})");
    EXPECT_TRUE(free.ok);
    EXPECT_GT(std::stoull(free.json), 0u);
    auto total = call("disk_total_bytes", R"({"dir":")" + tmp_.path().string() + R"("})");
    EXPECT_TRUE(total.ok);
    EXPECT_GE(std::stoull(total.json), std::stoull(free.json));
    EXPECT_FALSE(call("disk_free_bytes").ok);  // `dir` is required
}

TEST_F(Location, UninstallRemovesTheArtifactsAndForgetsTheLocation) {
    const auto chosen = tmp_ / "Games" / "Moonharbor" / "Game";
    choose_setting(chosen);
    tmp_.write("Games/Moonharbor/Game/.corvantis-install.json", "{}");
    tmp_.write("Games/Moonharbor/Game/bin/game", std::string(300, 'g'));
    tmp_.write("Games/Moonharbor/Game.staging/a", "1");
    tmp_.write("Games/Moonharbor/Game.patch/.corvantis-pending.json", "{}");
    EXPECT_EQ(call("has_install_artifacts"), ok("true"));
    EXPECT_EQ(call("installed_size_bytes"), ok("302"));

    EXPECT_EQ(call("uninstall_game"), ok("null"));
    EXPECT_FALSE(stdfs::exists(chosen));
    EXPECT_FALSE(stdfs::exists(tmp_ / "Games" / "Moonharbor" / "Game.staging"));
    EXPECT_TRUE(stdfs::exists(tmp_ / "Games" / "Moonharbor" / "Game.patch" / ".corvantis-pending.json"));
    EXPECT_EQ(call("get_install_dir"), ok(R"({"path":")" + default_dir_.string() + R"(","is_default":true})"));
    EXPECT_EQ(call("has_install_artifacts"), ok("false"));  // `.patch` is no artifact
    EXPECT_EQ(call("installed_size_bytes"), ok("null"));
    EXPECT_EQ(call("get_install_progress"), ok("null"));  // the slot is free again

    // Nothing installed: still succeeds.
    EXPECT_EQ(call("uninstall_game"), ok("null"));
}

// A file the removal cannot take stops it, naming the install folder; the folder
// keeps its signature, so uninstalling again goes on with what is left, and ends
// the job once the file can go.
TEST_F(Location, UninstallAgainAfterALockedFile) {
    const auto chosen = tmp_ / "Games" / "Moonharbor" / "Game";
    choose_setting(chosen);
    const auto folders = installed_tree(chosen, 1, 3);
    ASSERT_EQ(folders.size(), 1u);
    tmp_.write("Games/Moonharbor/Game.staging/a", "1");
    tmp_.write("Games/Moonharbor/Game.old/a", "1");
    LockedFile locked(folders[0] / "file-1");
    if (!locked.locked()) GTEST_SKIP() << "no way to lock a file here";

    const auto first = call("uninstall_game");
    EXPECT_FALSE(first.ok);
    EXPECT_TRUE(first.json.starts_with(R"({"code":"io","message":"uninstall )" + chosen.string() + ": "))
        << first.json;
    // Nothing claims the half-removed tree is installed, and its signature still
    // marks it as ours.
    EXPECT_EQ(call("get_install_state"), ok("null"));
    EXPECT_TRUE(stdfs::exists(chosen / ".corvantis-sig.pws"));
    EXPECT_TRUE(stdfs::exists(tmp_ / "Games" / "Moonharbor" / "Game.staging"));
    EXPECT_TRUE(stdfs::exists(tmp_ / "Games" / "Moonharbor" / "Game.old"));
    EXPECT_EQ(call("get_install_dir"), ok(R"({"path":")" + chosen.string() + R"(","is_default":false})"));
    EXPECT_EQ(call("has_install_artifacts"), ok("true"));
    EXPECT_EQ(call("uninstall_game"), first);  // still locked: the same failure, not a refusal

    locked.unlock();
    EXPECT_EQ(call("uninstall_game"), ok("null"));
    EXPECT_EQ(call("has_install_artifacts"), ok("false"));
    EXPECT_EQ(call("get_install_dir"), ok(R"({"path":")" + default_dir_.string() + R"(","is_default":true})"));
}

// The runner killed while it removes a large install: uninstalling again removes
// what is left.
TEST_F(Location, UninstallKilledMidwayIsFinishedByTheNext) {
    const auto chosen = tmp_ / "Games" / "Moonharbor" / "Game";
    choose_setting(chosen);
    const auto folders = installed_tree(chosen, 20, 3000);
    ASSERT_EQ(folders.size(), 20u);
    ScopedEnv no_log("CORVANTIS_LOG_DISABLE", "1");
    const int pid = corvantis::testing::spawn_child({CORVANTIS_INVOKE_BIN, "uninstall_game"});
    ASSERT_GT(pid, 0);
    // Killed once the first folder is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stdfs::exists(folders.front()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    corvantis::testing::kill_child(pid);
    ASSERT_FALSE(stdfs::exists(folders.front())) << "the removal never started";
    ASSERT_TRUE(stdfs::exists(folders.back())) << "the removal ended before the kill";

    EXPECT_EQ(call("uninstall_game"), ok("null"));
    EXPECT_EQ(call("has_install_artifacts"), ok("false"));
    EXPECT_EQ(call("get_install_dir"), ok(R"({"path":")" + default_dir_.string() + R"(","is_default":true})"));
}

TEST_F(Location, UninstallRefusesTheDataFolderItself) {
    tmp_.write("local/keep.txt", "mine");
    choose_setting(local_);
    auto reply = call("uninstall_game");
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.json.find("refusing to treat the per-user data dir as an install dir"), std::string::npos)
        << reply.json;
    EXPECT_TRUE(stdfs::exists(local_ / "keep.txt"));
    EXPECT_NE(settings().find("install_dir"), std::string::npos);
}

// The picker request goes through the main loop and waits without holding a
// thread; a picker that drops the request answers `Closed`.
TEST(FolderPickRequest, AnswersThroughTheMainLoop) {
    Runtime runtime{Runtime::Options{1, 1}};
    PlainMainLoop loop;
    corvantis::testing::RecordingFolderPicker picker(&loop);
    const AppHandle app{.main_loop = &loop, .folder_picker = &picker};
    auto ask = [&] {
        auto answer = runtime.spawn(app.pick_folder());
        std::thread quit([&] {
            answer.wait();
            loop.quit();
        });
        loop.run();
        quit.join();
        return answer.get();
    };
    picker.pick("/media/games");
    auto picked = ask();
    ASSERT_TRUE(std::holds_alternative<folder_pick::Picked>(picked));
    EXPECT_EQ(std::get<folder_pick::Picked>(picked).folder, "/media/games");
    EXPECT_TRUE(std::holds_alternative<folder_pick::Closed>(ask()));
    EXPECT_EQ(picker.off_loop_requests(), 0);

    const AppHandle none{.main_loop = &loop};
    EXPECT_TRUE(std::holds_alternative<folder_pick::Closed>(runtime.block_on(none.pick_folder())));
}
