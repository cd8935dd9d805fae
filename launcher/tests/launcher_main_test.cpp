/*
 * Runs the built launcher through a shell pipe and expects a zero exit status and the version line
 * as its only output.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

TEST(LauncherMain, PrintsVersion) {
    FILE* pipe = popen(CORVANTIS_LAUNCHER_BIN, "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 256> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 0);
    EXPECT_EQ(out, "0.16.6\n");
}
