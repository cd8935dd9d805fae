// What `make run` sets up, without a window: scripts/sample-backend publishes the
// sample game and starts the devserver; the launcher's install (through the invoke
// tool) takes it from there. Once more with the content on nginx, as static files.
// And `make run` without a display says so at once.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "support/child.hpp"
#include "support/fs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;
using corvantis::testing::run_child;
using corvantis::testing::ScopedEnv;
namespace stdfs = std::filesystem;

namespace {

const std::string kRepo = CORVANTIS_SOURCE_DIR;

// A loopback port nobody listens on right now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// nginx started by root hands its workers to an unprivileged user, who could not
// read the test's private folder; they stay with the test's user instead.
std::string worker_user() {
    if (::geteuid() != 0) return "";
    const passwd* user = ::getpwuid(::geteuid());
    const group* grp = ::getgrgid(::getegid());
    if (user == nullptr || grp == nullptr) return "";
    return std::string("user ") + user->pw_name + " " + grp->gr_name + ";\n";
}

class SampleBackend : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = run_child({"/bin/bash", kRepo + "/scripts/sample-backend", CORVANTIS_BINARY_DIR,
                                  (tmp_ / "work").string()});
        ASSERT_EQ(started.status, 0) << started.err;
        std::istringstream words(started.out);
        words >> url_ >> devserver_;
        ASSERT_TRUE(url_.starts_with("http://127.0.0.1:")) << started.out;
        ASSERT_GT(devserver_, 0);
    }
    void TearDown() override {
        if (devserver_ > 0) ::kill(devserver_, SIGTERM);
    }

    // Installs the sample with the launcher's own install road, its content from `cdn`,
    // and checks the tree against the build signature that publish made.
    // Answers the install's standard error (its progress events).
    std::string install_and_verify(const std::string& cdn, const std::string& version) {
        ScopedEnv backend("CORVANTIS_BACKEND_URL", url_ + "/");
        ScopedEnv content("CORVANTIS_CDN_URL", cdn);
        auto run = run_child({CORVANTIS_INVOKE_BIN, "start_install", R"({"sku":"moonharbor.demo"})"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "\"" + version + "\"\n");
        const auto sig = tmp_ / "work/content/sigs/moonharbor.demo" / (version + ".pws");
        auto verified = run_child({CORVANTIS_PATCHER_BIN, "verify", game_.string(), sig.string()});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        EXPECT_TRUE((stdfs::status(game_ / "bin/moonharbor").permissions() & stdfs::perms::owner_exec) !=
                    stdfs::perms::none);
        return run.err;
    }

    corvantis::testing::TempDir tmp_;
    stdfs::path game_ = tmp_ / "Moonharbor/Game";
    ScopedEnv install_dir_{"CORVANTIS_INSTALL_DIR", game_.string()};
    ScopedEnv settings_{"CORVANTIS_SETTINGS_DIR", (tmp_ / "settings").string()};
    ScopedEnv log_{"CORVANTIS_LOG_DISABLE", "1"};
    std::string url_;
    int devserver_ = -1;
};

TEST_F(SampleBackend, TheSampleInstallsFromTheDevserverAndUpdatesByItsPatch) {
    install_and_verify(url_ + "/cdn/", "1.0.0");

    auto update = run_child({"/bin/bash", kRepo + "/scripts/sample-backend", "--update", CORVANTIS_BINARY_DIR,
                             (tmp_ / "work").string()});
    ASSERT_EQ(update.status, 0) << update.err;
    ScopedEnv backend("CORVANTIS_BACKEND_URL", url_ + "/");
    auto current = run_child({CORVANTIS_INVOKE_BIN, "channel_current", R"({"sku":"moonharbor.demo","channel":"stable"})"});
    EXPECT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(current.out, R"({"version":"1.1.0","isPublic":false,"requiresLogin":true})"
                           "\n");
    // The update arrives as the patch from 1.0.0.
    EXPECT_NE(install_and_verify(url_ + "/cdn/", "1.1.0").find(R"("phase":"applying_patch")"), std::string::npos);
}

// The content network is plain static hosting: nginx, with nothing but a root and
// a loopback port, serves what publish wrote, and the install takes it from there.
TEST_F(SampleBackend, TheSampleInstallsFromNginxServingTheContentAsStaticFiles) {
    const auto prefix = tmp_ / "nginx";
    stdfs::create_directories(prefix / "logs");
    const std::string port = std::to_string(free_port());
    tmp_.write("nginx/nginx.conf",
               worker_user() + "daemon off;\nworker_processes 1;\npid " + (prefix / "nginx.pid").string() + ";\nerror_log " +
                   (prefix / "logs/error.log").string() + ";\nevents { worker_connections 64; }\nhttp {\n"
                   "  access_log " + (prefix / "logs/access.log").string() + ";\n"
                   "  client_body_temp_path " + (prefix / "body").string() + ";\n"
                   "  proxy_temp_path " + (prefix / "proxy").string() + ";\n"
                   "  fastcgi_temp_path " + (prefix / "fastcgi").string() + ";\n"
                   "  uwsgi_temp_path " + (prefix / "uwsgi").string() + ";\n"
                   "  scgi_temp_path " + (prefix / "scgi").string() + ";\n"
                   "  server {\n    listen 127.0.0.1:" + port + ";\n    root " +
                   (tmp_ / "work/content").string() + ";\n  }\n}\n");
    const int nginx = corvantis::testing::spawn_child({"/usr/sbin/nginx", "-p", prefix.string(), "-c",
                                            (prefix / "nginx.conf").string()});
    ASSERT_GT(nginx, 0);
    // A killed master leaves its worker behind, still holding the port; asked to
    // stop, the master ends its workers before it exits. Also on a failed assert.
    struct StopNginx {
        int pid;
        ~StopNginx() {
            ::kill(pid, SIGTERM);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    } stop{nginx};
    // Up once it answers on its port (a bounded wait for a loaded machine).
    const std::string base = "http://127.0.0.1:" + port + "/";
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = run_child({"/usr/bin/curl", "-sf", "-o", "/dev/null", base + "channels.json"}).status == 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << fs::read_file(prefix / "logs/error.log").value_or("");

    install_and_verify(base, "1.0.0");
    const auto served = fs::read_file(prefix / "logs/access.log").value_or("");
    EXPECT_NE(served.find("GET /releases/moonharbor.demo/1.0.0/manifest.json "), std::string::npos);
    EXPECT_NE(served.find("GET /chunks/"), std::string::npos);
}

TEST(RunLauncher, WithoutADisplaySaysSoInOneLineAndFails) {
    ScopedEnv x("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    auto run = run_child({"/bin/bash", kRepo + "/scripts/run-launcher"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("no display"), std::string::npos) << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
