/*
 * Tests the two per-install JSON records kept in a game directory: the install record, whose I/O
 * and parse failures surface as StateFile errors, and the pending-operation record, whose failures
 * are Io errors and whose bad contents read as absent. Both writers are expected to write a ".tmp"
 * sibling and then move it onto the final name. The tests pin this through what remains on disk
 * after success and failure. Golden strings fix the exact bytes: two-space indentation, key order
 * as declared, JSON escapes for control characters and quotes, and RFC 3339 times normalized to
 * UTC with "Z". Reads are checked for missing files, unknown and optional keys, time offsets, and
 * each malformed-input message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "state/install_state.hpp"
#include "state/pending.hpp"
#include "support/fs.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;
using namespace std::chrono;
namespace stdfs = std::filesystem;

namespace {

// This dereferences the parse result without a check, so it is only used with literal times known
// to be valid.
time::Instant at(std::string_view text) { return *time::parse_rfc3339(text); }

// The fields follow InstallState's order. The 64-character hash, the quarter-second fraction and
// the entrypoint's tab, quotes and 0x01 byte exercise padding and escaping.
InstallState sample_state() {
    return {"1.4.0",
            "moonharbor",
            "beta",
            std::string(64, 'a'),
            at("2025-03-01T09:30:00.25Z"),
            "0.16.0",
            "Bin/Moon\t\"harbor\"\x01.exe"};
}

constexpr const char* kSampleRecord = R"({
  "version": "1.4.0",
  "sku": "moonharbor",
  "channel": "beta",
  "manifest_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "installed_at": "2025-03-01T09:30:00.250Z",
  "min_launcher_version": "0.16.0",
  "entrypoint": "Bin/Moon\t\"harbor\"\u0001.exe"
})";

}  // namespace

// Write, compare the bytes, read back, then rewrite with changed fields to show that the second
// write replaces rather than merges.
TEST(InstallRecord, WriteGoldenBytesAndReadBack) {
    corvantis::testing::TempDir dir;
    ASSERT_TRUE(write_install_record(dir.path(), sample_state()));
    EXPECT_EQ(fs::read_file(dir / ".corvantis-install.json").value(), kSampleRecord);
    // A successful write must not leave its temporary file behind.
    EXPECT_FALSE(stdfs::exists(dir / ".corvantis-install.json.tmp"));

    // The result is an expected holding an optional, so the check needs both a successful read and
    // a file that was present.
    const auto read = read_install_record(dir.path());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(serialize_install_state(**read), serialize_install_state(sample_state()));
    // The compact form keeps the declared key order, unlike the byte-ordered keys of error JSON,
    // and it uses the same escapes as the file.
    EXPECT_EQ(serialize_install_state(**read),
              R"({"version":"1.4.0","sku":"moonharbor","channel":"beta","manifest_sha256":")" + std::string(64, 'a') +
                  R"(","installed_at":"2025-03-01T09:30:00.250Z","min_launcher_version":"0.16.0",)"
                  R"("entrypoint":"Bin/Moon\t\"harbor\"\u0001.exe"})");

    // A rewrite replaces the whole record.
    InstallState next = sample_state();
    next.version = "1.5.0";
    next.entrypoint.reset();
    // Whole seconds are written with no fraction, so the expected text is "09:30:00Z", not
    // "09:30:00.000Z".
    next.installed_at = at("2025-03-01T09:30:00Z");
    ASSERT_TRUE(write_install_record(dir.path(), next));
    const std::string text = fs::read_file(dir / ".corvantis-install.json").value();
    EXPECT_NE(text.find("\"installed_at\": \"2025-03-01T09:30:00Z\""), std::string::npos);
    EXPECT_TRUE(text.ends_with("\"entrypoint\": null\n}")) << text;
}

// A record's time may be any RFC 3339 date, however far from today.
TEST(InstallRecord, DatesFarFromTodayLoadAndWriteBack) {
    corvantis::testing::TempDir dir;
    struct Case { const char* read; const char* written; };
    // An explicit +00:00 offset is normalized to "Z", and the half-second fraction is padded to
    // ".500".
    for (const Case c : {Case{"1601-01-01T00:00:00Z", "1601-01-01T00:00:00Z"},
                         Case{"9999-12-31T23:59:59.5+00:00", "9999-12-31T23:59:59.500Z"}}) {
        // The minimal record leaves out sku and entrypoint, which shows they are optional on read.
        dir.write(".corvantis-install.json",
                  std::string(R"({"version":"1","channel":"c","manifest_sha256":"m","min_launcher_version":"0.1.0",)") +
                      R"("installed_at":")" + c.read + R"("})");
        auto read = read_install_record(dir.path());
        ASSERT_TRUE(read && *read) << c.read << ": " << display_install_error(read.error());
        ASSERT_TRUE(write_install_record(dir.path(), **read));
        const std::string again = fs::read_file(dir / ".corvantis-install.json").value();
        EXPECT_NE(again.find(std::string(R"("installed_at": ")") + c.written + "\""), std::string::npos) << again;
    }
}

TEST(InstallRecord, ReadRules) {
    corvantis::testing::TempDir dir;
    // No record file reads as an empty optional, not as an error.
    EXPECT_EQ(read_install_record(dir.path()), std::nullopt);

    const std::string base = R"("version":"1","channel":"c","manifest_sha256":"m","min_launcher_version":"0.1.0")";
    // Optional keys, unknown keys and a foreign offset.
    dir.write(".corvantis-install.json", "{" + base + R"(,"installed_at":"2025-03-01T11:30:00.000250+02:00","x":[1]})");
    auto read = read_install_record(dir.path());
    ASSERT_TRUE(read && *read) << display_install_error(read.error());
    // A missing sku reads as the empty string, while a missing entrypoint stays absent.
    EXPECT_EQ((*read)->sku, "");
    EXPECT_EQ((*read)->entrypoint, std::nullopt);
    EXPECT_EQ((*read)->installed_at, at("2025-03-01T09:30:00.000250Z"));
    EXPECT_NE(serialize_install_state(**read).find(R"("installed_at":"2025-03-01T09:30:00.000250Z")"),
              std::string::npos);
    EXPECT_NE(serialize_install_state(**read).find(R"("entrypoint":null)"), std::string::npos);

    // Failures carry the reader's text alone, without the path.
    const std::pair<std::string, std::string> bad[] = {
        {R"({"version":"1","manifest_sha256":"m","min_launcher_version":"0","installed_at":"2025-03-01T00:00:00Z"})",
         "missing field `channel` at line 1 column "},
        {"{" + base + R"(,"installed_at":"2025-03-01T00:00:00Z","sku":"a","sku":"b"})", "duplicate field `sku`"},
        {"{" + base + R"(,"installed_at":"2025-03-01T00:00:00Z"}})", "trailing characters"},
        {"{" + base + R"(,"installed_at":"yesterday"})", "invalid value: string \"yesterday\""},
        {"{" + base + R"(,"installed_at":"2025-03-01T00:00:00Z","entrypoint":7})", "invalid type: integer `7`"},
    };
    for (const auto& [text, start] : bad) {
        dir.write(".corvantis-install.json", text);
        read = read_install_record(dir.path());
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().code(), "state_file");
        // The message is taken from the serialized error, the same form the interface sees.
        const std::string message = serialize_install_error(read.error())["message"];
        EXPECT_TRUE(message.starts_with(start)) << message;
        EXPECT_NE(message.find(" at line "), std::string::npos) << message;
    }

    stdfs::remove(dir / ".corvantis-install.json");
    // A directory in the record's place turns the read itself into an I/O failure. Unlike parse
    // failures, that message does name the path, with a "read " prefix.
    stdfs::create_directory(dir / ".corvantis-install.json");
    EXPECT_EQ(read_install_record(dir.path()).error(),
              InstallError(InstallError::StateFile{"read " + (dir / ".corvantis-install.json").string() +
                                                   ": Is a directory (os error 21)"}));
}

// Once the temporary name is blocked, a failed write must leave the earlier record byte-for-byte
// intact.
TEST(InstallRecord, FailedWriteKeepsThePreviousRecord) {
    corvantis::testing::TempDir dir;
    ASSERT_TRUE(write_install_record(dir.path(), sample_state()));
    // The temporary name is taken by a folder: the write fails before touching the record.
    stdfs::create_directory(dir / ".corvantis-install.json.tmp");
    // An empty InstallState differs from the sample, so any partial write would show in the byte
    // comparison below.
    const auto failed = write_install_record(dir.path(), InstallState{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              InstallError(InstallError::StateFile{"write " + (dir / ".corvantis-install.json.tmp").string() +
                                                   ": Is a directory (os error 21)"}));
    EXPECT_EQ(fs::read_file(dir / ".corvantis-install.json").value(), kSampleRecord);

    // Writing into a directory that does not exist is also reported under the state_file code.
    EXPECT_EQ(write_install_record(dir / "missing", sample_state()).error().code(), "state_file");
}

// The pending record goes through a full cycle: golden bytes, read-back, replace and remove,
// including a second remove with nothing left.
TEST(PendingRecord, WriteReadReplaceRemove) {
    corvantis::testing::TempDir dir;
    // The nine-digit fraction tests that nanosecond precision survives the write and the read.
    const PendingInstall record{"moonharbor", "stable", InstallKind::delta_apply, "2.0.0", std::string(64, 'b'),
                                at("2025-03-01T09:30:00.123456789Z")};
    ASSERT_TRUE(write_pending_record(dir.path(), record));
    EXPECT_EQ(fs::read_file(dir / ".corvantis-pending.json").value(), R"({
  "sku": "moonharbor",
  "channel": "stable",
  "kind": "delta_apply",
  "target_version": "2.0.0",
  "manifest_sha256": ")" + std::string(64, 'b') + R"(",
  "started_at": "2025-03-01T09:30:00.123456789Z"
})");
    auto read = read_pending_record(dir.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->started_at, record.started_at);
    // The summary keeps only sku, channel, kind and target_version, dropping the hash and start
    // time.
    EXPECT_EQ(serialize_pending_summary(PendingInstallSummary::of(*read)),
              R"({"sku":"moonharbor","channel":"stable","kind":"delta_apply","target_version":"2.0.0"})");

    PendingInstall second = record;
    second.kind = InstallKind::clean_install;
    second.target_version = "2.0.1";
    ASSERT_TRUE(write_pending_record(dir.path(), second));
    EXPECT_EQ(read_pending_record(dir.path())->target_version, "2.0.1");
    EXPECT_EQ(read_pending_record(dir.path())->kind, InstallKind::clean_install);

    // A stray temporary file from an interrupted write is removed along with the record.
    dir.write(".corvantis-pending.json.tmp", "left over");
    ASSERT_TRUE(remove_pending_record(dir.path()));
    EXPECT_FALSE(stdfs::exists(dir / ".corvantis-pending.json"));
    EXPECT_FALSE(stdfs::exists(dir / ".corvantis-pending.json.tmp"));
    EXPECT_TRUE(remove_pending_record(dir.path()));  // nothing to remove
}

// Any pending record that cannot be parsed completely reads as "no pending operation" rather than
// as an error.
TEST(PendingRecord, MalformedReadsAsNone) {
    corvantis::testing::TempDir dir;
    EXPECT_EQ(read_pending_record(dir.path()), std::nullopt);
    const std::string rest = R"(,"sku":"s","channel":"c","target_version":"1","manifest_sha256":"m",)"
                             R"("started_at":"2025-03-01T00:00:00Z"})";
    // The kind must match a known lowercase name exactly: wrong case, an unknown name, a number
    // and null are all rejected.
    for (const std::string kind : {"\"Delta_Apply\"", "\"patch\"", "1", "null"}) {
        dir.write(".corvantis-pending.json", "{\"kind\":" + kind + rest);
        EXPECT_EQ(read_pending_record(dir.path()), std::nullopt) << kind;
    }
    dir.write(".corvantis-pending.json", "{\"kind\":\"clean_install\"" + rest);
    EXPECT_TRUE(read_pending_record(dir.path()));
    // A valid kind alone is not enough, because the other fields are required.
    dir.write(".corvantis-pending.json", R"({"kind":"clean_install"})");
    EXPECT_EQ(read_pending_record(dir.path()), std::nullopt);
}

TEST(PendingRecord, Failures) {
    corvantis::testing::TempDir dir;
    const PendingInstall record{"s", "c", InstallKind::clean_install, "1", "m", at("2025-03-01T00:00:00Z")};
    // The staging directory is never created, so the temporary write fails first, and the message
    // names the temporary path.
    const auto missing = dir / "Game.staging";
    const auto written = write_pending_record(missing, record);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              InstallError(InstallError::Io{"write pending record " + (missing / ".corvantis-pending.json.tmp").string() +
                                            ": No such file or directory (os error 2)"}));
    // The writer must not create the missing directory as a side effect.
    EXPECT_FALSE(stdfs::exists(missing));

    // A folder in the record's place: the rename fails and names the final path.
    stdfs::create_directories(dir / ".corvantis-pending.json" / "x");
    EXPECT_EQ(write_pending_record(dir.path(), record).error(),
              InstallError(InstallError::Io{"commit pending record " + (dir / ".corvantis-pending.json").string() +
                                            ": Is a directory (os error 21)"}));
    // Removal names the bare file and leaves the temporary file alone.
    const auto removed = remove_pending_record(dir.path());
    ASSERT_FALSE(removed);
    EXPECT_TRUE(display_install_error(removed.error())
                    .starts_with("filesystem error: remove pending record .corvantis-pending.json: "))
        << display_install_error(removed.error());
    EXPECT_TRUE(stdfs::exists(dir / ".corvantis-pending.json.tmp"));
}
