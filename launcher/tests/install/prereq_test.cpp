/*
 * Tests the Visual C++ runtime prerequisite against FakeHost, which scripts the registry key, the
 * bundled resource path and the elevated process start, and records each start.
 * read_vc_runtime_version turns the key's values into a version, vc_runtime_satisfied and
 * vc_runtime_action judge it against the minimum, and install_vc_runtime resolves the bundled
 * installer, emits one progress event, starts the installer elevated and maps its start or exit
 * code onto InstallError. check_vc_runtime_for_launch is the gate used before launching. Logs are
 * captured, and those under the "prereq" target are checked by level. The last test calls the
 * host-less overloads, which on this platform report a fixed version.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "install/prereq.hpp"
#include "support/log_capture.hpp"

using namespace corvantis;
using platform::RegistryType;
using platform::RegistryValue;

namespace {

// Encodes a little-endian DWORD, so 14 becomes {14, 0, 0, 0}; be(14) becomes {0, 0, 0, 14} under
// the big-endian type.
RegistryValue le(std::uint32_t v) {
    return {RegistryType::dword,
            {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}};
}
RegistryValue be(std::uint32_t v) {
    return {RegistryType::dword_big_endian,
            {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}};
}
// The raw characters of the string are stored with no terminator.
RegistryValue text(std::string s) { return {RegistryType::string, {s.begin(), s.end()}}; }

// The registry and the shell as a test wants them; records what was started.
class FakeHost final : public platform::VcRuntimeHost {
public:
    // When false, open_runtime_key returns null, as when the key does not exist.
    bool key_opens = true;
    // Copied into each Key when it is opened, so changes made after opening do not show through
    // that key.
    std::map<std::string, RegistryValue, std::less<>> values;
    bool resource_found = true;
    // An error here is returned before anything is added to `started`.
    std::expected<std::uint32_t, std::uint32_t> start_result = 0u;  // error: start fails
    // Handed to the Process, whose wait() returns it unchanged.
    std::expected<std::uint32_t, std::uint32_t> exit_result = 0u;   // error: code unreadable
    // Holds the file and parameters of each successful start, in order.
    std::vector<std::pair<std::string, std::string>> started;

    std::unique_ptr<platform::RegistryKey> open_runtime_key() override {
        if (!key_opens) return nullptr;
        return std::make_unique<Key>(values);
    }
    std::expected<std::filesystem::path, std::string> resource_path(std::string_view rel) override {
        if (!resource_found) return std::unexpected("no resource dir");
        // A fixed base lets the tests assert the exact installer path.
        return std::filesystem::path("/opt/launcher") / rel;
    }
    std::expected<std::unique_ptr<platform::ElevatedProcess>, std::uint32_t> start_elevated(
        const std::filesystem::path& file, std::string_view params) override {
        if (!start_result) return std::unexpected(start_result.error());
        started.emplace_back(file.string(), std::string(params));
        return std::make_unique<Process>(exit_result);
    }

private:
    struct Key final : platform::RegistryKey {
        explicit Key(std::map<std::string, RegistryValue, std::less<>> v) : v_(std::move(v)) {}
        std::optional<RegistryValue> value(std::string_view name) const override {
            // The transparent comparator std::less<> lets find take the string_view without
            // building a std::string.
            auto it = v_.find(name);
            return it == v_.end() ? std::nullopt : std::optional(it->second);
        }
        std::map<std::string, RegistryValue, std::less<>> v_;
    };
    struct Process final : platform::ElevatedProcess {
        explicit Process(std::expected<std::uint32_t, std::uint32_t> r) : r_(r) {}
        std::expected<std::uint32_t, std::uint32_t> wait() override { return r_; }
        std::expected<std::uint32_t, std::uint32_t> r_;
    };
};

// Keeps each event's name and its compact JSON, and never reports a failure.
struct RecordingSink final : EventSink {
    std::vector<std::pair<std::string, std::string>> sent;
    std::expected<void, std::string> emit(std::string_view name, json::Value payload) override {
        sent.emplace_back(std::string(name), json::write_compact(payload));
        return {};
    }
};

// Clearing after enabling capture means a test sees only the events it logs itself.
void install_capture() {
    corvantis::testing::capture_logs();
    corvantis::testing::clear_logged_events();
}
// The messages logged at `level` under the "prereq" target, in order.
std::vector<std::string> logged(log::Level level) {
    std::vector<std::string> out;
    for (const auto& e : corvantis::testing::logged_events()) {
        if (e.level == level && e.target == "prereq") out.push_back(e.message);
    }
    return out;
}

}  // namespace

// Installed must be a 4-byte DWORD equal to 1; text, a fifth byte, 0 or a missing value all give
// no version. The parts accept either DWORD byte order; a part that is missing, text or a QWORD
// reads as 0. That is why Installed 1 with a QWORD Major still yields 0.0.0 rather than nothing.
TEST(VcRuntime, ReadsTheRegistryValues) {
    struct Case {
        const char* name;
        bool key_opens;
        std::map<std::string, RegistryValue, std::less<>> values;
        std::optional<VcRuntimeVersion> expected;
    };
    const Case cases[] = {
        {"current", true, {{"Installed", le(1)}, {"Major", le(14)}, {"Minor", le(44)}, {"Bld", le(35211)}},
         VcRuntimeVersion{14, 44, 35211}},
        {"key missing", false, {}, std::nullopt},
        {"Installed missing", true, {{"Major", le(14)}, {"Minor", le(44)}}, std::nullopt},
        {"Installed 0", true, {{"Installed", le(0)}, {"Major", le(14)}}, std::nullopt},
        {"Installed as text", true, {{"Installed", text("1")}, {"Major", le(14)}}, std::nullopt},
        {"Installed too long", true, {{"Installed", {RegistryType::dword, {1, 0, 0, 0, 0}}}}, std::nullopt},
        {"big-endian", true, {{"Installed", be(1)}, {"Major", be(14)}, {"Minor", be(50)}},
         VcRuntimeVersion{14, 50, 0}},
        {"minor as text", true, {{"Installed", le(1)}, {"Major", le(14)}, {"Minor", text("44")}},
         VcRuntimeVersion{14, 0, 0}},
        {"qword major", true, {{"Installed", le(1)}, {"Major", {RegistryType::qword, {14, 0, 0, 0, 0, 0, 0, 0}}}},
         VcRuntimeVersion{0, 0, 0}},
    };
    for (const auto& c : cases) {
        // A fresh host for each case keeps values from leaking between rows.
        FakeHost host;
        host.key_opens = c.key_opens;
        host.values = c.values;
        EXPECT_EQ(read_vc_runtime_version(host), c.expected) << c.name;
    }
}

TEST(VcRuntime, MinimumIsMajor14Minor44) {
    EXPECT_TRUE(vc_runtime_satisfied(VcRuntimeVersion{14, 44, 0}));
    EXPECT_FALSE(vc_runtime_satisfied(VcRuntimeVersion{14, 43, 99999}));
    EXPECT_TRUE(vc_runtime_satisfied(VcRuntimeVersion{15, 0, 0}));
    EXPECT_FALSE(vc_runtime_satisfied(VcRuntimeVersion{13, 99, 0}));
    EXPECT_FALSE(vc_runtime_satisfied(std::nullopt));
    EXPECT_EQ(prereq_action_name(vc_runtime_action(VcRuntimeVersion{14, 44, 0})), "SkipInstall");
    EXPECT_EQ(prereq_action_name(vc_runtime_action(std::nullopt)), "Install");
}

TEST(VcRuntime, InstallerExitCodesMapToOutcomes) {
    install_capture();
    struct Case {
        std::uint32_t code;
        std::optional<InstallError> error;
    };
    // Exit codes 0, 1638 and 3010 all count as success, 1223 as declined, and any other code fails
    // and carries that code.
    const Case cases[] = {
        {0, std::nullopt},
        {1638, std::nullopt},
        {3010, std::nullopt},
        {1223, InstallError::PrereqDeclined{}},
        {1603, InstallError::PrereqInstallFailed{1603}},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.exit_result = c.code;
        RecordingSink sink;
        // 14.30 is below the minimum, so every case really starts the installer.
        auto done = install_vc_runtime(VcRuntimeVersion{14, 30, 0}, sink, host);
        if (c.error) {
            ASSERT_FALSE(done) << c.code;
            EXPECT_EQ(done.error(), *c.error) << c.code;
        } else {
            EXPECT_TRUE(done) << c.code;
        }
        // Whatever the exit code, there is exactly one start, with the bundled path under
        // resources and these fixed arguments, after exactly one progress event.
        ASSERT_EQ(host.started.size(), 1u);
        EXPECT_EQ(host.started[0].first, "/opt/launcher/resources/vc_redist.x64.exe");
        EXPECT_EQ(host.started[0].second, "/install /passive /norestart");
        ASSERT_EQ(sink.sent.size(), 1u);
        EXPECT_EQ(sink.sent[0].first, "install://progress");
        EXPECT_EQ(sink.sent[0].second, R"({"phase":"installing_prerequisites"})");
    }
    // Capture was cleared only once, before the loop, so each message is counted once per case,
    // five times in all.
    const auto info = logged(log::Level::info);
    EXPECT_EQ(std::count(info.begin(), info.end(), "launching elevated VC++ installer (UAC prompt expected)"), 5);
    EXPECT_EQ(std::count(info.begin(), info.end(), "elevated VC++ installer exited"), 5);
}

TEST(VcRuntime, SatisfiedRuntimeStartsNothing) {
    FakeHost host;
    RecordingSink sink;
    // With a satisfied version, it returns success without resolving, starting or emitting
    // anything.
    EXPECT_TRUE(install_vc_runtime(VcRuntimeVersion{14, 44, 0}, sink, host));
    EXPECT_TRUE(host.started.empty());
    EXPECT_TRUE(sink.sent.empty());
}

TEST(VcRuntime, StartFailuresAndUnreadableExitCode) {
    install_capture();
    // The sink is shared by all four blocks and is never inspected here.
    RecordingSink sink;
    {
        // The prompt declined: nothing runs, the install is declined.
        FakeHost host;
        // A start failure with 1223 maps to declined, just as the same exit code would.
        host.start_result = std::unexpected(1223u);
        auto done = install_vc_runtime(std::nullopt, sink, host);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), InstallError{InstallError::PrereqDeclined{}});
        EXPECT_TRUE(host.started.empty());
        EXPECT_EQ(logged(log::Level::info).back(), "user declined the UAC prompt");
    }
    {
        // The installer file is not there: the start error is the failure's code.
        FakeHost host;
        host.start_result = std::unexpected(0x70002u);  // only the low 16 bits count
        auto done = install_vc_runtime(std::nullopt, sink, host);
        ASSERT_FALSE(done);
        // Trace: 0x70002 masked to its low 16 bits gives 2, hence PrereqInstallFailed{2}, logged
        // as a warning about the launch.
        EXPECT_EQ(done.error(), InstallError{InstallError::PrereqInstallFailed{2}});
        EXPECT_EQ(logged(log::Level::warn).back(),
                  "ShellExecuteExW failed to START the installer (this is a launch error, not an installer exit code)");
    }
    {
        FakeHost host;
        // When the exit code cannot be read, the error's value becomes the failure code.
        host.exit_result = std::unexpected(6u);
        auto done = install_vc_runtime(std::nullopt, sink, host);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), InstallError{InstallError::PrereqInstallFailed{6}});
    }
    {
        FakeHost host;
        host.resource_found = false;
        auto done = install_vc_runtime(std::nullopt, sink, host);
        ASSERT_FALSE(done);
        // The host's message is prefixed, and nothing is started.
        EXPECT_EQ(done.error(), InstallError{InstallError::Io{"resolve bundled prereq installer: no resource dir"}});
    }
}

TEST(VcRuntime, LaunchGate) {
    install_capture();
    FakeHost ok;
    // Bld is absent and reads as 0, which does not matter, since only major and minor are
    // compared.
    ok.values = {{"Installed", le(1)}, {"Major", le(14)}, {"Minor", le(44)}};
    EXPECT_TRUE(check_vc_runtime_for_launch(ok));
    FakeHost old;
    old.values = {{"Installed", le(1)}, {"Major", le(14)}, {"Minor", le(43)}};
    auto refused = check_vc_runtime_for_launch(old);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), InstallError{InstallError::PrereqMissing{}});
    // The gate only refuses; it never starts the installer itself.
    EXPECT_TRUE(old.started.empty());
    // Exactly one warning, since the capture was cleared at the start of this test.
    EXPECT_EQ(logged(log::Level::warn),
              std::vector<std::string>{"launch blocked: VC++ runtime missing or too old (Repair to restore)"});
}

// This platform has no Visual C++ runtime to check: the gate passes and an
// installer start fails as "file not found".
TEST(VcRuntime, LinuxLayer) {
    // Exactly the minimum, so the gate below passes.
    EXPECT_EQ(read_vc_runtime_version(), (VcRuntimeVersion{14, 44, 0}));
    EXPECT_TRUE(check_vc_runtime_for_launch());
    // A path that cannot exist keeps the result independent of the machine; the failure carries
    // code 2.
    auto started = run_elevated_installer("/nonexistent/vc_redist.x64.exe");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), InstallError{InstallError::PrereqInstallFailed{2}});
}
