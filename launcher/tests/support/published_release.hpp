#pragma once
// Serves what tools/publish wrote as the backend and content network would: each
// channel's current release at /api/products/{sku}/channels/{channel}/current,
// chunks at /chunks/..., everything else under /cdn/.
#include <filesystem>
#include <map>
#include <string>

#include "support/http_server.hpp"

namespace corvantis::testing {

// Routes every file under `out` as it is now; call again after publishing more.
void serve_published(HttpServer& server, const std::filesystem::path& out);

// The files of an installed tree by relative path, without the launcher's own
// ".corvantis-" files; empty when the folder does not exist.
using Tree = std::map<std::string, std::string>;
Tree tree_of(const std::filesystem::path& root);

}  // namespace corvantis::testing
