/*
 * Routes the files of a publish output folder on a test server, and reads an installed folder back
 * as a map from relative path to contents for comparison.
 */
#include "support/published_release.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fs.hpp"
#include "support/json.hpp"

namespace corvantis::testing {

void serve_published(HttpServer& server, const std::filesystem::path& out) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file()) continue;
        const std::string rel = std::filesystem::relative(entry.path(), out).string();
        auto read = fs::read_file(entry.path());
        // ASSERT_TRUE returns from this function on failure, leaving the files not yet walked
        // unrouted.
        ASSERT_TRUE(read.has_value()) << rel;
        std::string bytes = std::move(*read);
        if (rel.starts_with("chunks/")) {
            server.reply("/" + rel, 200, std::move(bytes), "application/zstd");
        } else if (rel == "channels.json") {
            const auto channels = json::parse(bytes);
            ASSERT_TRUE(channels.has_value()) << rel;
            // channels.json maps each sku to its channels: sku "game" with channel "beta" is
            // served at /api/products/game/channels/beta/current, its release written compact.
            for (const auto& [sku, by_channel] : channels->items()) {
                for (const auto& [channel, release] : by_channel.items()) {
                    server.reply("/api/products/" + sku + "/channels/" + channel + "/current", 200,
                                 json::write_compact(release), "application/json");
                }
            }
        } else {
            server.reply("/cdn/" + rel, 200, std::move(bytes));
        }
    }
}

Tree tree_of(const std::filesystem::path& root) {
    Tree tree;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // Only the file name is checked, so files inside a folder with that prefix still count; an
        // unreadable file stays in as "<unreadable>".
        if (entry.path().filename().string().starts_with(".corvantis-")) continue;
        tree[std::filesystem::relative(entry.path(), root).string()] =
            fs::read_file(entry.path()).value_or("<unreadable>");
    }
    return tree;
}

}  // namespace corvantis::testing
