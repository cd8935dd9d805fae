#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "cmd/commands.hpp"

namespace {

struct PatcherRun {
    int status;
    std::string out;
};

// Runs the real binary; stderr is folded away so stdout alone is compared.
PatcherRun run_patcher(const std::string& args) {
    std::string command = std::string(CORVANTIS_PATCHER_BIN) + " " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    int status = pclose(pipe);
    return {WEXITSTATUS(status), out};
}

TEST(PatcherCli, UsageTextIsExact) {
    const std::string text = pelto::cmd::usage_text();
    // The template is 595 bytes; its "%s" (2 bytes) becomes the 9-byte version.
    EXPECT_EQ(text.size(), 595u - 2u + 9u);
    EXPECT_TRUE(text.starts_with("corvantis-patcher 0.0.0-dev \xE2\x80\x94 pelto wrapper sidecar\n"));
    EXPECT_TRUE(text.ends_with("\n\n"));
}

TEST(PatcherCli, VersionAndHelp) {
    for (const char* word : {"version", "-v", "--version"}) {
        PatcherRun r = run_patcher(word);
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "0.0.0-dev\n") << word;
    }
    for (const char* word : {"help", "-h", "--help"}) {
        PatcherRun r = run_patcher(word);
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "") << word;
    }
    EXPECT_EQ(run_patcher("").status, 2);
    EXPECT_EQ(run_patcher("-help").status, 2);
    EXPECT_EQ(run_patcher("Sign").status, 2);
}

}  // namespace
