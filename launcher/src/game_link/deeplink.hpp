#pragma once
// Links of the launcher's own scheme: "corvantis://run/<sku>" asks to run a
// product. A valid one brings the main window forward and is passed to the web
// interface as "deep-link://run"; anything else is logged and ignored. A link
// only ever names a SKU: nothing in it is opened, run or stored.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvantis {

struct AppHandle;

// The SKU of a run link: scheme "corvantis" in any case, host exactly "run" (user
// name and port ignored), the path's first segment checked by `is_valid_run_sku`.
// The path is read as a URL parser reads it ("." and ".." segments resolved);
// nothing is percent-decoded.
std::optional<std::string> parse_deep_link(std::string_view url);

// One or more of [0-9a-z._-], starting with a digit or a lower-case letter.
bool is_valid_run_sku(std::string_view text);

void handle_deep_links(const AppHandle& app, std::span<const std::string> urls);

// The listener of "deep-link://new-url": a JSON array of URL texts. Any other
// payload is dropped without a word.
void on_deep_link_event(const AppHandle& app, std::string_view payload);

}  // namespace corvantis
