/*
 * Tests the install HTTP layer. fetch_bytes and download_to_file map response statuses onto
 * InstallError variants, attach a bearer token only when one is given and only for the content
 * origin, stop reading at a byte cap, and write downloads after creating missing parent folders. A
 * local HttpServer fixture serves canned replies and records the requests it gets. Further tests
 * build content URLs from a base URL and read the download parallelism from the environment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "install/downloader.hpp"
#include "install/http.hpp"
#include "support/fs.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;
using corvantis::testing::HttpServer;
using corvantis::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// Each test gets a client from install_http_client, a local server and a temp dir. The fetch
// helper defaults its cap to the manifest body cap.
class InstallHttp : public ::testing::Test {
protected:
    http::Client client = install_http_client().value();
    HttpServer server;
    TempDir tmp;

    std::expected<std::string, InstallError> fetch(std::string_view path, std::optional<std::string> token = {},
                                                   std::uint64_t cap = kManifestBodyCap) {
        return fetch_bytes(client, server.url(path), token, cap);
    }
};

}  // namespace

TEST_F(InstallHttp, StatusesBecomeInstallErrors) {
    struct Case {
        int status;
        std::string body;
        InstallError expected;
    };
    // 403 maps to EntitlementRequired only when the body is JSON whose error field is exactly
    // not_entitled; whitespace around the document and extra fields are allowed. A padded or
    // differently cased value, a bare string, trailing text or an empty body falls back to
    // Unauthorized. Other statuses, 204 included, become Backend with the status and body, and an
    // invalid byte in the body is replaced in the text.
    const Case cases[] = {
        {401, R"({"error":"not_entitled"})", InstallError::Unauthorized{}},
        {403, R"({"error":"not_entitled"})", InstallError::EntitlementRequired{}},
        {403, " {\"error\":\"not_entitled\",\"detail\":1}\n", InstallError::EntitlementRequired{}},
        {403, R"({"error":"not_entitled "})", InstallError::Unauthorized{}},
        {403, R"({"error":"Not_Entitled"})", InstallError::Unauthorized{}},
        {403, "not_entitled", InstallError::Unauthorized{}},
        {403, R"({"error":"not_entitled"}x)", InstallError::Unauthorized{}},
        {403, "", InstallError::Unauthorized{}},
        {404, "missing", InstallError::Backend{404, "missing"}},
        {500, "bad \xff byte", InstallError::Backend{500, "bad \xef\xbf\xbd byte"}},
        {204, "", InstallError::Backend{204, ""}},
    };
    for (const auto& c : cases) {
        server.reply("/file", c.status, c.body);
        auto got = fetch("/file");
        ASSERT_FALSE(got) << c.status << " " << c.body;
        EXPECT_EQ(got.error(), c.expected) << c.status << " " << c.body;
        // A refused answer never creates the destination.
        auto file = download_to_file(client, server.url("/file"), std::nullopt, tmp / "nope" / "f.pws");
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), c.expected);
        // The file download returns the same error, and not even the parent folder is created.
        EXPECT_FALSE(stdfs::exists(tmp / "nope"));
    }
}

TEST_F(InstallHttp, BearerOnlyWhenGivenAndOnlyOnTheContentOrigin) {
    server.reply("/m.json", 200, "");
    ASSERT_EQ(fetch("/m.json").value(), "");
    ASSERT_TRUE(fetch("/m.json", "tok-1"));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Without a token no Authorization header is sent at all.
    EXPECT_FALSE(reqs[0].header("Authorization"));
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-1");

    const Url cdn = Url::parse("https://cdn.example/game/").value();
    const std::optional<std::string> token = "tok";
    // bearer_for hands out the token only when scheme, host and effective port match the content
    // base. An explicit 443 matches the implied https port, while port 8443, plain http or another
    // host get nothing.
    EXPECT_EQ(bearer_for(cdn.join("m/1.json").value(), cdn, token), token);
    EXPECT_EQ(bearer_for(Url::parse("https://cdn.example:443/x").value(), cdn, token), token);
    EXPECT_EQ(bearer_for(Url::parse("https://cdn.example:8443/x").value(), cdn, token), std::nullopt);
    EXPECT_EQ(bearer_for(Url::parse("http://cdn.example/x").value(), cdn, token), std::nullopt);
    EXPECT_EQ(bearer_for(Url::parse("https://evil.example/x").value(), cdn, token), std::nullopt);
    // With no token there is nothing to attach, even on the same origin.
    EXPECT_EQ(bearer_for(cdn, cdn, std::nullopt), std::nullopt);
}

// A server that never stops sending: the read ends at the cap, naming the URL.
TEST_F(InstallHttp, BodiesStopAtTheirCap) {
    // The flag lets the chunk provider stop once the client has given up, so the server stops
    // streaming after the assertion point.
    std::atomic<bool> stop = false;
    server.get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
            const std::string block(16 * 1024, ' ');
            return !stop && sink.write(block.data(), block.size());
        });
    });
    // 256 * 1024 is the 262144 printed in the message. Sixteen 16 KiB blocks reach the cap
    // exactly, and the seventeenth pushes past it.
    auto got = fetch("/endless", std::nullopt, 256 * 1024);
    stop = true;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), InstallError{InstallError::Network{"response body exceeds 262144 bytes for url (" +
                                                              server.url("/endless") + ")"}});
    // The cap is inclusive: a 1000-byte body passes a cap of 1000 and fails a cap of 999.
    server.reply("/exact", 200, std::string(1000, 'x'));
    EXPECT_EQ(fetch("/exact", std::nullopt, 1000).value().size(), 1000u);
    EXPECT_FALSE(fetch("/exact", std::nullopt, 999));
}

TEST_F(InstallHttp, DownloadToFileCreatesParentsAndReplaces) {
    std::string body;
    // Numbers joined by commas give a body a little over 100000 bytes whose content varies along
    // its length.
    for (int i = 0; body.size() < 100000; ++i) body += std::to_string(i) + ",";
    server.reply("/sigs/s/1.pws", 200, body);
    const auto dest = tmp / "a" / "b" / "sig.pws";
    // Both missing parents, a and a/b, are created.
    ASSERT_TRUE(download_to_file(client, server.url("/sigs/s/1.pws"), std::nullopt, dest));
    EXPECT_EQ(fs::read_file(dest).value(), body);

    server.reply("/short", 200, "new");
    // A shorter download to the same path replaces the whole file rather than overwriting its
    // start, and passing a token does not change that.
    ASSERT_TRUE(download_to_file(client, server.url("/short"), "t", dest));
    EXPECT_EQ(fs::read_file(dest).value(), "new");
    server.reply("/empty", 200, "");
    // An empty body still produces a file, and that file is empty.
    ASSERT_TRUE(download_to_file(client, server.url("/empty"), std::nullopt, dest));
    EXPECT_EQ(fs::read_file(dest).value(), "");

    // A plain file where a parent folder belongs.
    tmp.write("blocker", "x");
    auto blocked = download_to_file(client, server.url("/short"), std::nullopt, tmp / "blocker" / "sig.pws");
    ASSERT_FALSE(blocked);
    // Creating a parent under a plain file fails as Io, not as a network error.
    EXPECT_TRUE(blocked.error().is<InstallError::Io>()) << blocked.error();
}

TEST(ContentUrls, ResolveAgainstTheContentBase) {
    // base ends in a slash and flat does not, so relative joins keep /game/ for base but replace
    // the game segment for flat, as with ordinary URL resolution.
    const Url base = Url::parse("https://cdn.example/game/").value();
    const Url flat = Url::parse("https://cdn.example/game").value();
    const std::string hash = "ab" + std::string(62, 'c');
    EXPECT_EQ(slice_manifest_url(base, "s", "1.0", "1.1")->str(), "https://cdn.example/game/patches/s/1.0_1.1.slices.json");
    EXPECT_EQ(slice_manifest_url(flat, "s", "1.0", "1.1")->str(), "https://cdn.example/patches/s/1.0_1.1.slices.json");
    EXPECT_EQ(slice_url(base, "s", "1.0", "1.1", 7)->str(), "https://cdn.example/game/patches/s/1.0_1.1/7.slice");
    EXPECT_EQ(build_signature_url(base, "s", "1.1")->str(), "https://cdn.example/game/sigs/s/1.1.pws");
    // Chunk URLs use a root-level /chunks/ path that drops the base's /game/, and the first two
    // hash characters become a folder.
    EXPECT_EQ(chunk_url(base, hash)->str(), "https://cdn.example/chunks/ab/" + std::string(62, 'c') + ".zst");
    // A space in the version is percent-encoded, while # is left as it is.
    EXPECT_EQ(build_signature_url(base, "s", "1 #x")->str(), "https://cdn.example/game/sigs/s/1%20#x.pws");

    // Two-character and empty hashes are too short, and the message echoes the hash.
    EXPECT_EQ(chunk_url(base, "ab").error(), InstallError{InstallError::BadPlan{"chunk hash too short: ab"}});
    EXPECT_EQ(chunk_url(base, "").error(), InstallError{InstallError::BadPlan{"chunk hash too short: "}});
    // A hash that starts with a non-ASCII character is refused as BadPlan too.
    EXPECT_TRUE(chunk_url(base, "\xc3\xa9" "abc").error().is<InstallError::BadPlan>());

}

TEST(DownloadParallelism, ReadsTheVariable) {
    struct Case {
        const char* value;  // null: unset
        std::uint64_t expected;
    };
    // Only a plain or single-plus decimal that fits in u64 and is above zero is taken. A leading
    // space, a doubled or negative sign, zero, trailing letters, empty text, overflow past
    // UINT64_MAX, a non-ASCII byte and an unset variable all give the default of 8.
    const Case cases[] = {
        {nullptr, 8}, {"4", 4}, {"+4", 4}, {"64", 64}, {" 4", 8}, {"-4", 8}, {"0", 8}, {"4a", 8}, {"", 8},
        {"++4", 8}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 8}, {"\xff", 8},
    };
    for (const auto& c : cases) {
        // setenv with overwrite set to 1 replaces the previous case's value.
        if (c.value) ::setenv("CORVANTIS_DOWNLOAD_PARALLELISM", c.value, 1);
        else ::unsetenv("CORVANTIS_DOWNLOAD_PARALLELISM");
        EXPECT_EQ(download_parallelism(), c.expected) << (c.value ? c.value : "unset");
    }
    ::unsetenv("CORVANTIS_DOWNLOAD_PARALLELISM");
}
