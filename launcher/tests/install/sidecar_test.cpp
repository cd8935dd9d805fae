// The patcher bridge: the real corvantis-patcher on real trees, and small shell
// scripts in its place for the ways a child can end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/mod.hpp"
#include "install/sidecar.hpp"
#include "platform/child_process.hpp"
#include "support/child.hpp"
#include "support/error_text.hpp"
#include "support/fs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;
using corvantis::testing::run_child;
using corvantis::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

using Result = std::expected<void, InstallError>;

// Builds the SidecarFailed error with the given exit code and collected stderr text.
InstallError failed(std::int32_t code, std::string text) { return InstallError::SidecarFailed{code, std::move(text)}; }

// What the bridge makes of a stream that the patcher wrote in one go: each line
// is a piece, and pieces are joined with "\n".
std::string joined_lines(const std::string& raw) {
    // Trace: "a\nb\n" becomes "a\n\nb\n", since every newline except a final one gains a second
    // newline from the join.
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        out.push_back(raw[i]);
        if (raw[i] == '\n' && i + 1 < raw.size()) out.push_back('\n');
    }
    return out;
}

class PatcherBridge : public ::testing::Test {
protected:
    void SetUp() override {
        // One file of three 64 KiB blocks, and a small one.
        std::string bytes(192 * 1024, '\0');
        // A multiply-and-add recurrence from a fixed seed, keeping the top byte of each state,
        // gives bytes that differ across the blocks yet are the same on every run.
        std::uint64_t x = 7;
        for (char& c : bytes) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            c = static_cast<char>(x >> 56);
        }
        tmp_.write("game/data/a.bin", bytes);
        tmp_.write("game/readme.txt", "moonharbor\n");
        // Writes sig_, which every verify in this fixture checks against; signing failure stops
        // the test at once.
        auto sign = run_child({CORVANTIS_PATCHER_BIN, "sign", game_.string(), sig_.string()});
        ASSERT_EQ(sign.status, 0) << sign.err;
    }

    Result run(const AppHandle& app, std::vector<std::string> args) {
        return runtime_.block_on(run_patcher_sidecar(app, std::move(args)));
    }
    Result verify(const AppHandle& app) { return runtime_.block_on(run_sidecar_verify(app, game_, sig_)); }

    // Only sidecar_dir is set, so the patcher is looked up by name in that folder.
    static AppHandle in(const stdfs::path& dir) {
        AppHandle app;
        app.sidecar_dir = dir;
        return app;
    }
    // A shell script as the patcher, in its own folder.
    AppHandle script(const std::string& body) {
        // The pre-increment numbers the folders script1, script2, and so on, one per call.
        const auto dir = tmp_ / ("script" + std::to_string(++scripts_));
        const auto file = tmp_.write(dir / "corvantis-patcher", "#!/bin/sh\n" + body);
        // owner_all includes execute; without it, spawning fails as in the EACCES case.
        stdfs::permissions(file, stdfs::perms::owner_all);
        return in(dir);
    }

    TempDir tmp_;
    stdfs::path game_ = tmp_ / "game";
    stdfs::path sig_ = tmp_ / "game.pws";
    stdfs::path patcher_dir_ = stdfs::path(CORVANTIS_PATCHER_BIN).parent_path();
    Runtime runtime_{Runtime::Options{2, 4}};
    int scripts_ = 0;
};

TEST_F(PatcherBridge, RealPatcherVerifiesAndReportsTheWound) {
    EXPECT_EQ(verify(in(patcher_dir_)), Result{});
    // By default the patcher beside this program's own file is run: the build puts
    // one beside the launcher and its tests.
    EXPECT_EQ(verify(AppHandle{}), Result{});

    {
        auto bytes = fs::read_file(game_ / "data/a.bin").value();
        // Flips one bit 10 bytes into the second 64 KiB block; the patcher reports that block, and
        // its exit code and stderr come back verbatim.
        bytes[64 * 1024 + 10] ^= 0x01;
        tmp_.write("game/data/a.bin", bytes);
    }
    EXPECT_EQ(verify(in(patcher_dir_)),
              std::unexpected(failed(1, "error: verify: validate: ~64.00 KiB wound 64.00 KiB into data/a.bin\n")));
}

TEST_F(PatcherBridge, UsageErrorsComeBackPieceByPiece) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"apply", "-nope", "a", "b", "c"}, 2},
        {{"verify"}, 1},  // a usage line, then the error
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{CORVANTIS_PATCHER_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto direct = run_child(argv);
        SCOPED_TRACE(direct.err);
        ASSERT_EQ(direct.status, c.status);
        // The first and last newline differ only if there are at least two lines, so the joining
        // is really exercised.
        ASSERT_NE(direct.err.find('\n'), direct.err.rfind('\n'));  // several lines
        // The bridge's result must equal the direct run's status with its stderr split into pieces
        // and joined.
        EXPECT_EQ(run(in(patcher_dir_), c.args), std::unexpected(failed(c.status, joined_lines(direct.err))));
    }
}

TEST_F(PatcherBridge, PathsAreAbsolute) {
    const auto cwd = stdfs::current_path();
    // Relative paths are made absolute against the working directory, even ones shaped like a flag
    // or a URL; "-game" then no longer starts with '-'. Absolute paths pass through unchanged.
    EXPECT_EQ(sidecar_verify_args("-game", "https://x/sig.pws"),
              (std::vector<std::string>{"verify", (cwd / "-game").string(), (cwd / "https://x/sig.pws").string()}));
    EXPECT_EQ(sidecar_apply_args("/g/Game", "rel.pwr", "/g/Game.staging"),
              (std::vector<std::string>{"apply", "/g/Game", (cwd / "rel.pwr").string(), "/g/Game.staging"}));
}

TEST_F(PatcherBridge, AProgramThatCannotStartIsMissing) {
    stdfs::create_directories(tmp_ / "empty");
    // A failed spawn is SidecarMissing, not SidecarFailed: ENOENT for no file, EACCES for a file
    // without execute permission.
    EXPECT_EQ(verify(in(tmp_ / "empty")),
              std::unexpected(InstallError{InstallError::SidecarMissing{"spawn sidecar: " + os_error_text(ENOENT)}}));

    tmp_.write("plain/corvantis-patcher", "#!/bin/sh\nexit 0\n");
    stdfs::permissions(tmp_ / "plain/corvantis-patcher", stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(verify(in(tmp_ / "plain")),
              std::unexpected(InstallError{InstallError::SidecarMissing{"spawn sidecar: " + os_error_text(EACCES)}}));
}

TEST_F(PatcherBridge, HowAScriptEnds) {
    struct Case {
        const char* name;
        std::string body;
        Result expected;
    };
    // A kill by signal gives exit code -1 and an explanatory text with stderr appended. In the
    // pieces case, CRLF, a lone CR and LF each end a piece, so "two\r" joined to "three\n" reads
    // "two\r\nthree\n", and the stray byte comes back as the UTF-8 replacement character. The
    // stdin case shows that `read` hits end of input at once.
    const Case cases[] = {
        {"output only", "printf 'result line\\n'\nexit 0\n", Result{}},
        {"killed", "printf 'dying\\n' >&2\nkill -9 $$\n",
         std::unexpected(failed(-1, "sidecar exited without status; stderr: dying\n"))},
        {"killed silently", "kill -9 $$\n", std::unexpected(failed(-1, "sidecar exited without status; stderr: "))},
        {"pieces and bad UTF-8", "printf 'one\\r\\ntwo\\rthree\\n\\377bad\\nrest' >&2\nexit 3\n",
         std::unexpected(failed(3, "one\r\n\ntwo\r\nthree\n\n\xEF\xBF\xBD" "bad\n\nrest"))},
        {"silent failure", "exit 1\n", std::unexpected(failed(1, ""))},
        {"nothing on stdin", "read line\nexit $?\n", std::unexpected(failed(1, ""))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(script(c.body), {"verify"}), c.expected);
    }
}

TEST_F(PatcherBridge, TheChildGetsNoneOfTheLaunchersEnvironment) {
    corvantis::testing::ScopedEnv token("CORVANTIS_SESSION_TOKEN", "secret-session-token");
    corvantis::testing::ScopedEnv trace("PELTO_WIRE_TRACE", "1");
    // The child dumps its whole environment to stderr and fails, so the text can be checked name
    // by name.
    auto result = run(script("/usr/bin/env >&2\nexit 1\n"), {"verify"});
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<InstallError::SidecarFailed>());
    const std::string text = std::get<InstallError::SidecarFailed>(result.error().value).stderr_text;
    // The shell adds PWD itself; only the sanitizers' options come from us.
    const std::set<std::string> allowed = {"PWD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                           "MSAN_OPTIONS", "TSAN_OPTIONS", "HWASAN_OPTIONS"};
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (!line.empty()) {
            // The name is everything before the first '='; every non-empty line must name an
            // allowed variable.
            EXPECT_TRUE(allowed.contains(line.substr(0, line.find('=')))) << line;
        }
        // A final line with no newline is checked before the loop stops.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A direct check on the value itself, beyond the name filter.
    EXPECT_EQ(text.find("secret-session-token"), std::string::npos);
}

TEST_F(PatcherBridge, AFloodKeepsItsLast64KiB) {
    // 400000 lines of "line\n" make 2000000 bytes, far beyond the cap.
    auto result = run(script("/usr/bin/yes line | /usr/bin/head -n 400000 >&2\nprintf 'last\\n' >&2\nexit 4\n"),
                      {"verify"});
    ASSERT_FALSE(result);
    const auto& f = std::get<InstallError::SidecarFailed>(result.error().value);
    EXPECT_EQ(f.exit_code, 4);
    // The kept text is at most 64 KiB and no more than 16 bytes under it, so it is cut close to
    // the limit.
    EXPECT_LE(f.stderr_text.size(), 64u * 1024);
    EXPECT_GE(f.stderr_text.size(), 64u * 1024 - 16);
    // The tail survives and the head is dropped, with the pieces still joined by "\n".
    EXPECT_TRUE(f.stderr_text.ends_with("line\n\nline\n\nlast\n"));
}

TEST_F(PatcherBridge, ASleepingRunDoesNotHoldUpAnother) {
    const auto release = tmp_ / "release";
    // Called with "wait", the script polls every 0.05 s until the release file appears; any other
    // argument exits at once.
    const AppHandle app = script("if [ \"$1\" = wait ]; then\n  while [ ! -e '" + release.string() +
                                 "' ]; do sleep 0.05; done\nfi\nexit 0\n");
    auto slow = runtime_.spawn(run_patcher_sidecar(app, {"wait"}));
    auto quick = runtime_.spawn(run_patcher_sidecar(app, {"go"}));
    // The quick run must finish while the slow one is still blocked, which shows the two calls run
    // side by side.
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(quick.get(), Result{});
    // A zero timeout just probes whether the slow run is still pending.
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Creating the file lets the slow run end, so get() does not hang.
    tmp_.write(release, "");
    EXPECT_EQ(slow.get(), Result{});
}

// A launcher killed outright takes its patcher with it. Each test runs in its own
// process with no other thread here, so this one may fork a stand-in launcher.
TEST(CompanionProcess, DiesWithTheLauncher) {
    TempDir tmp;
    const auto pid_file = tmp / "pid";
    // The pid goes to a .part file that is then renamed, so the poller never reads a half-written
    // pid; exec keeps that pid for the sleep.
    const auto program = tmp.write("corvantis-patcher", "#!/bin/sh\necho $$ > '" + pid_file.string() + ".part'\nmv '" +
                                                            pid_file.string() + ".part' '" + pid_file.string() +
                                                            "'\nexec sleep 300\n");
    stdfs::permissions(program, stdfs::perms::owner_all);
    // The forked child stands in for the launcher running the companion; _exit skips the test
    // harness's exit handlers in that child.
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        (void)platform::run_companion(program, {});
        ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stdfs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(stdfs::exists(pid_file));
    // std::stoi stops at the trailing newline that echo wrote.
    const pid_t companion = std::stoi(fs::read_file(pid_file).value());
    ::kill(launcher, SIGKILL);
    ::waitpid(launcher, nullptr, 0);

    // Gone, or a zombie waiting for whoever adopted it.
    const auto ended = [companion] {
        // A missing /proc entry means the process is gone; otherwise the state letter follows the
        // ") " that closes the command name, and Z or X means it has ended.
        const auto stat = fs::read_file("/proc/" + std::to_string(companion) + "/stat");
        if (!stat) return true;
        const auto state = stat->find(") ");
        return state != std::string::npos && (stat->at(state + 2) == 'Z' || stat->at(state + 2) == 'X');
    };
    // Allows up to a further 60 s past the first deadline for the kill to take effect.
    while (!ended() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool gone = ended();
    // Kills a survivor so a failing run does not leave a sleep behind for 300 s.
    if (!gone) ::kill(companion, SIGKILL);
    EXPECT_TRUE(gone);
}

TEST(StderrPieces, CutsJoinsAndCaps) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string joined;
    };
    // A "\r\n" split across two reads is still one piece; a CR at the very end is kept without a
    // join; "\n\n" is two pieces "\n" and "\n", which join to "\n\n\n".
    const Case cases[] = {
        {"nothing", {}, ""},
        {"CRLF split across reads", {"a\r", "\nb"}, "a\r\n\nb"},
        {"lone CR", {"50%\r", "60%\r", "done\n"}, "50%\r\n60%\r\ndone\n"},
        {"CR at the very end", {"x\r"}, "x\r"},
        {"a line in many reads", {"ab", "cd", "ef\n"}, "abcdef\n"},
        {"empty lines", {"\n\n"}, "\n\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::StderrPieces pieces;
        for (const auto& r : c.reads) pieces.feed(r);
        EXPECT_EQ(pieces.finish(), c.joined);
    }

    // An endless line keeps its end, not cut inside a character.
    platform::StderrPieces pieces(8);
    for (int i = 0; i < 100; ++i) pieces.feed("\xC3\xA9\xC3\xA9");
    pieces.feed("z");
    EXPECT_EQ(pieces.finish(), "\xC3\xA9\xC3\xA9\xC3\xA9z");
}

}  // namespace
