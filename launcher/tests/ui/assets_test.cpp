// The built-in web assets: how a request path finds its entry, the policy a page is
// served with, and the generated table against the front end's build folder.
#include <gtest/gtest.h>
#include <brotli/encode.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/log_capture.hpp"
#include "ui/assets.hpp"

using namespace corvantis;
namespace stdfs = std::filesystem;

namespace {

std::string brotli(std::string_view plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A small table in the generated form: sorted keys, Brotli streams.
struct Fixture {
    std::vector<std::string> stored;
    std::vector<ui::AssetEntry> entries;
    std::vector<std::string_view> hashes{"'sha256-SCRIPTHASH'"};
    ui::AssetTable table;

    Fixture() {
        const std::vector<std::pair<std::string_view, std::string_view>> files = {
            {"/about.html", "<p>about</p>"},
            {"/assets/app-x1.js", "console.log(1)"},
            {"/assets/my-file.css", "body{}"},
            {"/docs/index.html", "<p>docs</p>"},
            {"/index.html", "<!doctype html><p>entry</p>"},
        };
        stored.reserve(files.size());
        for (const auto& [key, body] : files) stored.push_back(brotli(body));
        for (std::size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].first, stored[i]});
        table = {entries, hashes};
    }
};

const std::string kPagePolicy =
    "default-src 'self'; script-src 'self' 'sha256-SCRIPTHASH'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";

TEST(Assets, RequestPathsFindTheirEntries) {
    Fixture f;
    struct Case {
        std::string_view path, key, type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/made-up-page", "/index.html", "text/html"},
        {"/assets/app-x1.js", "/assets/app-x1.js", "text/javascript"},
        {"/assets/my%2Dfile.css", "/assets/my-file.css", "text/css"},
        {"/assets/my%2dfile.css", "/assets/my-file.css", "text/css"},
    };
    for (const auto& c : cases) {
        auto answer = ui::lookup_asset(f.table, c.path);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->key, c.key) << c.path;
        EXPECT_EQ(answer->media_type, c.type) << c.path;
        // Pages carry the policy with the script hash; nothing else carries one.
        if (c.type == "text/html") {
            EXPECT_EQ(answer->content_security_policy, kPagePolicy) << c.path;
        } else {
            EXPECT_EQ(answer->content_security_policy, std::nullopt) << c.path;
        }
    }
    EXPECT_EQ(ui::lookup_asset(f.table, "/assets/app-x1.js")->body, "console.log(1)");
    EXPECT_EQ(ui::lookup_asset(f.table, "/")->body, "<!doctype html><p>entry</p>");
}

TEST(Assets, AnUnknownNameFallsBackToTheEntryPageAfterTwoLoggedMisses) {
    corvantis::testing::capture_logs();
    corvantis::testing::clear_logged_events();
    Fixture f;
    auto answer = ui::lookup_asset(f.table, "/nowhere");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->key, "/index.html");
    std::vector<std::string> debug;
    for (const auto& e : corvantis::testing::logged_events()) {
        if (e.level == log::Level::debug && e.message.starts_with("Asset ")) debug.push_back(e.message);
    }
    EXPECT_EQ(debug, (std::vector<std::string>{"Asset `/nowhere` not found; fallback to nowhere.html",
                                               "Asset `/nowhere` not found; fallback to nowhere/index.html",
                                               "Asset `/nowhere` not found; fallback to index.html"}));
}

TEST(Assets, ATableWithoutAnEntryPageOrWithACorruptEntryServesNothing) {
    const std::string js = brotli("x");
    const ui::AssetEntry only_script[] = {{"/a.js", js}};
    EXPECT_FALSE(ui::lookup_asset({only_script, {}}, "/"));
    const ui::AssetEntry corrupt[] = {{"/index.html", "not brotli at all"}};
    EXPECT_FALSE(ui::lookup_asset({corrupt, {}}, "/"));
}

TEST(Assets, PolicyGetsTheHashesAfterSelf) {
    EXPECT_EQ(ui::kContentSecurityPolicy.size(), 169u);
    const std::string_view hash[] = {"'sha256-H'"};
    EXPECT_EQ(ui::policy_with_hashes("script-src 'self' https:", hash), "script-src 'self' 'sha256-H' https:");
    EXPECT_EQ(ui::policy_with_hashes("script-src https:; img-src 'self'", hash),
              "script-src 'self' 'sha256-H' https:; img-src 'self'");
    EXPECT_EQ(ui::policy_with_hashes("default-src 'self'", hash), "default-src 'self'; script-src 'self' 'sha256-H'");
    EXPECT_EQ(ui::policy_with_hashes(ui::kContentSecurityPolicy, {}), ui::kContentSecurityPolicy);
}

TEST(Assets, TheBuiltInTableIsTheFrontEndBuildDecompressed) {
    const stdfs::path dist = CORVANTIS_UI_DIST;
    const auto& table = ui::builtin_assets();
    std::size_t files = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const auto key = "/" + stdfs::relative(entry.path(), dist).generic_string();
        auto answer = ui::lookup_asset(table, key);
        ASSERT_TRUE(answer) << key;
        EXPECT_EQ(answer->key, key);
        EXPECT_TRUE(answer->body == fs::read_file(entry.path()).value()) << key;
    }
    EXPECT_EQ(table.entries.size(), files);

    // The entry page's module script is the one whose hash the policy carries.
    const auto page = fs::read_file(dist / "index.html").value();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(<script\b[^>]*\bsrc="(/[^"]+)")re")));
    const auto script = fs::read_file(dist / std::string(m[1]).substr(1)).value();
    const auto hash = "'sha256-" + crypto::base64_encode(crypto::sha256(script)) + "'";
    ASSERT_EQ(table.script_hashes.size(), 1u);
    EXPECT_EQ(table.script_hashes[0], hash);
    EXPECT_EQ(hash.size(), 53u);
    auto root = ui::lookup_asset(table, "/");
    ASSERT_TRUE(root);
    EXPECT_NE(root->content_security_policy->find("script-src 'self' " + hash + ";"), std::string::npos);
}

}  // namespace
