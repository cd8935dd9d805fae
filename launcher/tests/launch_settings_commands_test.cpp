/*
 * Drives the launcher's settings commands through the real command dispatcher. The
 * CORVANTIS_SETTINGS_DIR environment variable points at a fresh temporary folder in every test, so
 * reads and writes go to launcher-settings.json there. Each test sends a command name with JSON
 * arguments and compares the whole CommandReply: a success flag plus the JSON text of the answer
 * or of an error string. Many tests then check the saved file's raw bytes to see what was written,
 * or that nothing was.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/mod.hpp"
#include "storage/memory_store.hpp"
#include "support/fs.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

using namespace corvantis;
namespace stdfs = std::filesystem;

namespace {

// The six settings commands through the real dispatch, against a settings folder
// of their own.
class LaunchSettings : public ::testing::Test {
protected:
    // Accepts and drops every event, so commands that emit events succeed without any listener
    // attached.
    struct NullSink final : EventSink {
        std::expected<void, std::string> emit(std::string_view, json::Value) override { return {}; }
    };

    // Keeps the variable's earlier value so TearDown can put it back; the final argument 1
    // overwrites any value already set.
    void SetUp() override {
        if (const char* v = std::getenv("CORVANTIS_SETTINGS_DIR")) saved_ = v;
        ::setenv("CORVANTIS_SETTINGS_DIR", tmp_.path().c_str(), 1);
    }
    // Unsets the variable when it had no earlier value, so the temporary path does not leak into
    // later tests.
    void TearDown() override {
        if (saved_) ::setenv("CORVANTIS_SETTINGS_DIR", saved_->c_str(), 1);
        else ::unsetenv("CORVANTIS_SETTINGS_DIR");
    }

    // Arguments are parsed before dispatch, so each command receives a JSON value; the default
    // "{}" stands for no arguments.
    CommandReply call(std::string_view name, std::string_view args = "{}") {
        return call_command(dispatcher_, loop_, name, json::parse(args).value());
    }
    static CommandReply answer(std::string json) { return {true, std::move(json)}; }

    stdfs::path file() const { return tmp_ / "launcher-settings.json"; }
    // Returns nullopt when the file cannot be read; tests use this to check that a command saved
    // nothing.
    std::optional<std::string> bytes() const {
        auto read = fs::read_file(file());
        return read ? std::optional(*read) : std::nullopt;
    }
    void put(std::string_view text) const { tmp_.write("launcher-settings.json", text); }

    corvantis::testing::TempDir tmp_;
    Runtime runtime_{Runtime::Options{1, 1}};
    PlainMainLoop loop_;
    NullSink sink_;
    Dispatcher dispatcher_{builtin_command_bodies().value(),
                           corvantis::testing::test_app_state(),
                           AppHandle{&loop_, &sink_}, runtime_};

private:
    std::optional<std::string> saved_;
};

// A truncated object used as an unparseable settings file. Its 16 characters make the reader's EOF
// error report column 16.
constexpr const char* kBroken = "{\"launch_args\": ";

// An SKU with no stored entry reads as an empty string, and a successful set answers null.
TEST_F(LaunchSettings, LaunchArgsPerSku) {
    EXPECT_EQ(call("get_launch_args", R"({"sku":"moonharbor.base"})"), answer(R"("")"));

    EXPECT_EQ(call("set_launch_args", R"({"sku":"moonharbor.base","args":"-windowed -fps 60"})"), answer("null"));
    EXPECT_EQ(call("set_launch_args", R"({"sku":"moonharbor.dlc","args":"   "})"), answer("null"));
    EXPECT_EQ(call("get_launch_args", R"({"sku":"moonharbor.base"})"), answer(R"("-windowed -fps 60")"));
    // Stored as given, spaces and all; SKUs match exactly.
    EXPECT_EQ(call("get_launch_args", R"({"sku":"moonharbor.dlc"})"), answer(R"("   ")"));
    EXPECT_EQ(call("get_launch_args", R"({"sku":"MOONHARBOR.BASE"})"), answer(R"("")"));

    // Empty args remove the entry.
    EXPECT_EQ(call("set_launch_args", R"({"sku":"moonharbor.base","args":""})"), answer("null"));
    EXPECT_EQ(call("get_launch_args", R"({"sku":"moonharbor.base"})"), answer(R"("")"));
    // The saved file is pretty-printed, so the search text includes the ": " spacing.
    EXPECT_NE(bytes()->find(R"("moonharbor.dlc": "   ")"), std::string::npos);
    EXPECT_EQ(bytes()->find("moonharbor.base"), std::string::npos);
}

// Removing args that were never stored still writes the file, leaving an empty launch_args map.
TEST_F(LaunchSettings, EmptyArgsForAnSkuWithoutEntryStillWriteTheFile) {
    EXPECT_EQ(call("set_launch_args", R"({"sku":"moonharbor.base","args":""})"), answer("null"));
    ASSERT_TRUE(bytes().has_value());
    EXPECT_NE(bytes()->find(R"("launch_args": {})"), std::string::npos);
    EXPECT_EQ(call("get_launch_args", R"({"sku":"moonharbor.base"})"), answer(R"("")"));
}

TEST_F(LaunchSettings, SafeModeChoice) {
    EXPECT_EQ(call("get_safe_mode_rhi"), answer("null"));
    EXPECT_EQ(call("set_safe_mode_rhi", R"({"rhi":"vulkan"})"), answer("null"));
    EXPECT_EQ(call("get_safe_mode_rhi"), answer(R"("vulkan")"));
    EXPECT_EQ(call("set_safe_mode_rhi", R"({"rhi":"dx11"})"), answer("null"));
    EXPECT_EQ(call("get_safe_mode_rhi"), answer(R"("dx11")"));
    EXPECT_EQ(call("set_safe_mode_rhi", R"({"rhi":null})"), answer("null"));
    EXPECT_EQ(call("get_safe_mode_rhi"), answer("null"));
    // Clearing the choice is stored as an explicit null rather than by dropping the key.
    EXPECT_NE(bytes()->find(R"("safe_mode_rhi": null)"), std::string::npos);
    EXPECT_EQ(call("set_safe_mode_rhi", R"({"rhi":"vulkan"})"), answer("null"));
    EXPECT_EQ(call("set_safe_mode_rhi"), answer("null"));  // a missing rhi clears it too
    EXPECT_EQ(call("get_safe_mode_rhi"), answer("null"));
}

// Each of these is refused while the arguments are checked, before the settings file is touched. A
// missing key gets its own message shape, while wrong values quote the reader's error text.
TEST_F(LaunchSettings, RefusedArgumentsWriteNothing) {
    EXPECT_EQ(call("set_safe_mode_rhi", R"({"rhi":"dx12"})"),
              (CommandReply{false, R"("invalid args `rhi` for command `set_safe_mode_rhi`: unknown variant `dx12`, )"
                                   R"(expected `dx11` or `vulkan`")"}));
    EXPECT_EQ(call("set_launch_args", R"({"sku":"a"})"),
              (CommandReply{false, R"("command set_launch_args missing required key args")"}));
    EXPECT_EQ(call("set_launch_args", R"({"sku":"a","args":["-w"]})"),
              (CommandReply{false, R"("invalid args `args` for command `set_launch_args`: invalid type: sequence, )"
                                   R"(expected a string")"}));
    EXPECT_FALSE(bytes().has_value());
}

// An offer is pending only when last_startup_crashed is true and no safe_mode_rhi is chosen. A
// missing file or an unreadable one gives false.
TEST_F(LaunchSettings, SafeModeOffer) {
    struct Case {
        const char* file;  // null: no settings file
        const char* pending;
    };
    const Case cases[] = {
        {nullptr, "false"},
        {R"({"last_startup_crashed": true})", "true"},
        {R"({"last_startup_crashed": true, "safe_mode_rhi": "vulkan"})", "false"},
        {R"({"last_startup_crashed": false})", "false"},
        {R"({"last_startup_crashed": null, "safe_mode_rhi": null})", "false"},
        {kBroken, "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        // Removing the file first keeps each case from seeing the previous one's file.
        std::filesystem::remove(file());
        if (c.file) put(c.file);
        EXPECT_EQ(call("safe_mode_offer_pending"), answer(c.pending));
    }

    // Declining: the marker goes, the offer with it.
    put(R"({"last_startup_crashed": true})");
    EXPECT_EQ(call("clear_safe_mode_offer"), answer("null"));
    EXPECT_EQ(call("safe_mode_offer_pending"), answer("false"));
    EXPECT_NE(bytes()->find(R"("last_startup_crashed": null)"), std::string::npos);

    // Accepting: a choice, then the marker cleared.
    put(R"({"last_startup_crashed": true})");
    // Choosing an RHI alone already ends the offer; clearing the marker afterwards keeps that
    // choice.
    EXPECT_EQ(call("set_safe_mode_rhi", R"({"rhi":"dx11"})"), answer("null"));
    EXPECT_EQ(call("safe_mode_offer_pending"), answer("false"));
    EXPECT_EQ(call("clear_safe_mode_offer"), answer("null"));
    EXPECT_EQ(call("get_safe_mode_rhi"), answer(R"("dx11")"));
}

// With no marker to clear there is nothing to change, so no file is created.
TEST_F(LaunchSettings, ClearingWithoutMarkerDoesNotSave) {
    EXPECT_EQ(call("clear_safe_mode_offer"), answer("null"));
    EXPECT_FALSE(bytes().has_value());
}

// Reads of a corrupt file fall back to neutral answers. Each write instead fails with the file's
// path and the parse error, and leaves the broken bytes exactly as they were.
TEST_F(LaunchSettings, UnreadableSettingsGiveNeutralReadsAndErrorTextsThatLeaveTheFile) {
    put(kBroken);
    EXPECT_EQ(call("get_launch_args", R"({"sku":"moonharbor.base"})"), answer(R"("")"));
    EXPECT_EQ(call("get_safe_mode_rhi"), answer("null"));

    const std::string error = "\"install state file is corrupt or unreadable: parse " + file().string() +
                              ": EOF while parsing a value at line 1 column 16\"";
    EXPECT_EQ(call("clear_safe_mode_offer"), (CommandReply{false, error}));
    EXPECT_EQ(call("set_launch_args", R"({"sku":"a","args":"-w"})"), (CommandReply{false, error}));
    EXPECT_EQ(call("set_safe_mode_rhi", R"({"rhi":"dx11"})"), (CommandReply{false, error}));
    EXPECT_EQ(bytes(), kBroken);
}

}  // namespace
