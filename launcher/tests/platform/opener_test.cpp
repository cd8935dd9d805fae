#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/opener.hpp"
#include "support/fs.hpp"
#include "support/temp_dir.hpp"

namespace corvantis {
namespace {

// A desktop whose only application writes each argument it is started with into
// a file, registered as the default for web links and folders. GIO reads the XDG
// folders once per process, so they are set before its first use.
class GioOpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp = new testing::TempDir();
        const auto recorder = tmp->write("bin/recorder", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" +
                                                             (tmp->path() / "opened").string() + "\"\n");
        ::chmod(recorder.c_str(), 0755);
        tmp->write("data/applications/recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n");
        tmp->write("config/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                   "x-scheme-handler/https=recorder.desktop\ninode/directory=recorder.desktop\n");
        ::setenv("XDG_DATA_HOME", (tmp->path() / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (tmp->path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (tmp->path() / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (tmp->path() / "config").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete tmp;
        tmp = nullptr;
    }

    // The recorder's lines once `count` have arrived (it runs as a child, later).
    static std::string opened(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        while (std::chrono::steady_clock::now() < until) {
            text = fs::read_file(tmp->path() / "opened").value_or("");
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return text;
    }

    static inline testing::TempDir* tmp = nullptr;
    GioOpener opener;
};

TEST_F(GioOpenerTest, OpensUrlsUnchangedAndFoldersAsFileUris) {
    const std::string url = "https://example.com/news?id=7&x=a%20b#top";
    ASSERT_TRUE(opener.open_url(url));
    EXPECT_EQ(opened(1), url + "\n");

    const auto folder = tmp->path() / "a folder";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(opener.open_path(folder));
    const std::string text = opened(2);
    const std::string second = text.substr(url.size() + 1);
    // %u hands a local file over as a path or a file URI, as GIO sees fit.
    EXPECT_TRUE(second == folder.string() + "\n" || second == "file://" + tmp->path().string() + "/a%20folder\n")
        << second;
}

TEST_F(GioOpenerTest, NoHandlerIsTheDesktopsReason) {
    auto refused = opener.open_url("nohandler-scheme://thing");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace corvantis
