/*
 * Checks the text forms of the two error sum types against fixed strings: compact JSON for the
 * interface, a display message for people and, for CommandError, a debug form. Each EveryVariant
 * test walks a table kept in variant-index order. It first requires the table to be as long as the
 * variant, so a variant added without a row fails. It then checks every alternative's forms in one
 * loop. The Conversions tests pin down how HTTP, OS, keystore, keyring, signature and JSON-reader
 * failures map to specific alternatives, and the exact message text each one gets.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_error.hpp"
#include "commands/install/install_error.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

using namespace corvantis;

namespace {

// One expected pair per InstallError alternative: the serializer's compact output and the display
// text.
struct Row {
    const char* json;  // compact, as the interface receives it
    // Expected result of display_install_error; it is usually a fixed prefix followed by the
    // payload, as in "network error: " + message.
    const char* text;
};

}  // namespace

// Every variant in index order: its sorted JSON object and its message text.
TEST(InstallErrorForms, EveryVariant) {
    using E = InstallError;
    // Row k must hold alternative k, because the loop compares error.index() with k. In the
    // expected JSON the keys are in byte order, not field order: Backend{503,"down"} gives code,
    // message, status, and ManifestCoordinateMismatch gives actual, code, expected, field.
    const std::vector<std::pair<InstallError, Row>> rows = {
        {E::Network{"error sending request"},
         {R"({"code":"network","message":"error sending request"})", "network error: error sending request"}},
        {E::Unauthorized{}, {R"({"code":"unauthorized"})", "unauthorized"}},
        {E::EntitlementRequired{}, {R"({"code":"entitlement_required"})", "entitlement required"}},
        {E::Backend{503, "down"}, {R"({"code":"backend","message":"down","status":503})", "backend error: 503 down"}},
        {E::ChannelNotFound{"beta"}, {R"({"channel":"beta","code":"channel_not_found"})", "channel 'beta' not found"}},
        {E::ManifestVerifyFailed{"bad sig"},
         {R"({"code":"manifest_verify_failed","detail":"bad sig"})", "manifest signature did not verify: bad sig"}},
        {E::ChunkHashMismatch{"0123456789ab"},
         {R"({"code":"chunk_hash_mismatch","hash_prefix":"0123456789ab"})",
          "chunk hash mismatch at /chunks/0123456789ab: downloaded bytes do not match the URL hash"}},
        {E::SigHashMismatch{"aa", "bb"},
         {R"({"actual":"bb","code":"sig_hash_mismatch","expected":"aa"})",
          "pelto signature hash mismatch: the fetched .pws does not match the signed manifest's pelto_sig_sha256 "
          "(expected aa, got bb)"}},
        // The message names the manifest's value before the requested one.
        {E::ManifestCoordinateMismatch{"version", "1.2.0", "1.3.0"},
         {R"({"actual":"1.3.0","code":"manifest_coordinate_mismatch","expected":"1.2.0","field":"version"})",
          "manifest version mismatch: the signed manifest says 1.3.0, but the requested release is 1.2.0"}},
        {E::ZstdError{"corrupt"}, {R"({"code":"zstd_error","message":"corrupt"})", "zstd decompression failed: corrupt"}},
        {E::Io{"disk"}, {R"({"code":"io","message":"disk"})", "filesystem error: disk"}},
        {E::StateFile{"bad"},
         {R"({"code":"state_file","message":"bad"})", "install state file is corrupt or unreadable: bad"}},
        {E::LauncherTooOld{"0.17.0", "0.16.6"},
         {R"({"code":"launcher_too_old","current":"0.16.6","required":"0.17.0"})",
          "launcher too old: this manifest requires version 0.17.0, you have 0.16.6"}},
        {E::SidecarFailed{-1, ""},
         {R"({"code":"sidecar_failed","exit_code":-1,"stderr":""})", "patcher sidecar failed (exit -1): "}},
        {E::SidecarMissing{"not found"},
         {R"({"code":"sidecar_missing","message":"not found"})",
          "patcher sidecar binary missing or unspawnable: not found"}},
        {E::Cancelled{}, {R"({"code":"cancelled"})", "install was cancelled by the user"}},
        {E::InstallInProgress{"uninstall"},
         {R"({"code":"install_in_progress","kind":"uninstall"})", "another uninstall operation is already in progress"}},
        {E::GameRunning{},
         {R"({"code":"game_running"})", "the game is running; stop it before installing, updating, or repairing"}},
        {E::InsufficientDiskSpace{10000000000, 1234},
         {R"({"available_bytes":1234,"code":"insufficient_disk_space","required_bytes":10000000000})",
          "not enough disk space: need 10000000000 bytes, only 1234 available"}},
        {E::BadPlan{"install slot lock poisoned"},
         {R"({"code":"bad_plan","message":"install slot lock poisoned"})",
          "install is malformed: install slot lock poisoned"}},
        {E::PrereqInstallFailed{1603},
         {R"({"code":"prereq_install_failed","exit_code":1603})", "prerequisite runtime installer failed (exit 1603)"}},
        {E::PrereqDeclined{},
         {R"({"code":"prereq_declined"})", "prerequisite runtime install was declined at the elevation prompt"}},
        {E::PrereqMissing{},
         {R"({"code":"prereq_missing"})", "the Visual C++ runtime is missing; repair the install before playing"}},
    };
    // This stops before the index checks when the table and the variant have drifted apart, so a
    // new variant shows up as a plain size mismatch.
    ASSERT_EQ(rows.size(), std::variant_size_v<InstallError::Variant>);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto& [error, row] = rows[k];
        // The index check ties each row to its position, so reordering the variant's alternatives
        // or the table is caught here.
        EXPECT_EQ(error.index(), k);
        EXPECT_EQ(json::write_compact(serialize_install_error(error)), row.json);
        EXPECT_EQ(display_install_error(error), row.text);
        // The "code" key is read from the golden JSON, not from the serializer's output, so code()
        // is checked on its own against the same expectation.
        EXPECT_EQ(json::parse(row.json)->at("code"), std::string(error.code()));
    }
}

// Each conversion helper must choose one alternative and a fixed text; equality below compares the
// payload too.
TEST(InstallErrorForms, Conversions) {
    // Only the kind and URL are set; a request-kind failure becomes Network with the URL wrapped
    // as "error sending request for url (<url>)".
    http::Error failure;
    failure.kind = http::ErrorKind::request;
    failure.url = "https://cdn.example/m.json";
    EXPECT_EQ(install_error_from_http(failure),
              InstallError(InstallError::Network{"error sending request for url (https://cdn.example/m.json)"}));

    // Keystore failures are filed under Io with an "OS keystore: " prefix, so the user sees
    // "filesystem error: OS keystore: ...".
    const InstallError keystore = keystore_install_error("no secret service");
    EXPECT_EQ(keystore, InstallError(InstallError::Io{"OS keystore: no secret service"}));
    EXPECT_EQ(display_install_error(keystore), "filesystem error: OS keystore: no secret service");

    // The OS message is followed by "(os error N)", where N is the raw value the error_code
    // carries.
    EXPECT_EQ(install_error_from_io(std::make_error_code(std::errc::no_space_on_device)),
              InstallError(InstallError::Io{"No space left on device (os error 28)"}));
    EXPECT_EQ(state_file_error(json::Error{"missing field `channel`", 3, 1}),
              InstallError(InstallError::StateFile{"missing field `channel` at line 3 column 1"}));
    // The signature detail passes through unchanged as ManifestVerifyFailed's detail.
    EXPECT_EQ(install_error_from_signature("no key"), InstallError(InstallError::ManifestVerifyFailed{"no key"}));

    // Equality looks at the fields, not only the variant.
    EXPECT_NE(InstallError(InstallError::Io{"a"}), InstallError(InstallError::Io{"b"}));
    // The same payload under a different alternative must also compare unequal.
    EXPECT_NE(InstallError(InstallError::Io{"a"}), InstallError(InstallError::ZstdError{"a"}));
}

// Same table approach as the InstallError test, plus a debug form. The debug form is "Name {
// field: \"value\" }" with quotes inside strings escaped; a variant with no fields prints its bare
// name.
TEST(CommandErrorForms, EveryVariant) {
    using E = CommandError;
    // Expected compact JSON, display text and debug text for one CommandError alternative.
    struct Forms {
        const char* json;
        const char* text;
        const char* debug;
    };
    // The order must follow CommandError's alternatives, as the index check below requires.
    // InvalidInput's payload holds quotes to show they are escaped in the JSON and the debug form
    // but not in the display text.
    const std::vector<std::pair<CommandError, Forms>> rows = {
        {E::Network{"error sending request"},
         {R"({"code":"network","message":"error sending request"})", "network error: error sending request",
          R"(Network { message: "error sending request" })"}},
        {E::Unauthorized{}, {R"({"code":"unauthorized"})", "unauthorized", "Unauthorized"}},
        {E::InvalidInput{"bad \"sku\""},
         {R"({"code":"invalid_input","message":"bad \"sku\""})", "invalid input: bad \"sku\"",
          R"(InvalidInput { message: "bad \"sku\"" })"}},
        // An empty message leaves the text ending in a blank.
        {E::Backend{500, ""},
         {R"({"code":"backend","message":"","status":500})", "backend error: 500 ",
          R"(Backend { status: 500, message: "" })"}},
        {E::Storage{"keyring error: locked"},
         {R"({"code":"storage","message":"keyring error: locked"})", "storage error: keyring error: locked",
          R"(Storage { message: "keyring error: locked" })"}},
        {E::InstallInProgress{"heal"},
         {R"({"code":"install_in_progress","kind":"heal"})", "an install operation (heal) is in progress",
          R"(InstallInProgress { kind: "heal" })"}},
        {E::BrowserLogin{"timed out"},
         {R"({"code":"browser_login","message":"timed out"})", "browser sign-in failed: timed out",
          R"(BrowserLogin { message: "timed out" })"}},
    };
    // A CommandError alternative added without a row fails here before any per-row check.
    ASSERT_EQ(rows.size(), std::variant_size_v<CommandError::Variant>);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto& [error, forms] = rows[k];
        EXPECT_EQ(error.index(), k);
        EXPECT_EQ(json::write_compact(serialize_command_error(error)), forms.json);
        EXPECT_EQ(display_command_error(error), forms.text);
        // Debug output lists fields in declaration order (status before message), unlike the
        // byte-ordered JSON keys.
        EXPECT_EQ(debug_command_error(error), forms.debug);
    }
}

// Keyring failures become Storage with a "keyring error: " prefix, so the display text carries
// both "storage error: " and "keyring error: ".
TEST(CommandErrorForms, Conversions) {
    const CommandError storage = command_error_from_keyring("no such object");
    EXPECT_EQ(storage, CommandError(CommandError::Storage{"keyring error: no such object"}));
    EXPECT_EQ(display_command_error(storage), "storage error: keyring error: no such object");

    // The HTTP conversion for commands builds the same Network text as the install-side
    // conversion, for the same kind of failure.
    http::Error failure;
    failure.kind = http::ErrorKind::request;
    failure.url = "https://api.example/api/user";
    EXPECT_EQ(command_error_from_http(failure),
              CommandError(CommandError::Network{"error sending request for url (https://api.example/api/user)"}));
}
