#pragma once
// The crash-report bridge: the shell facility "sentry" through which the page
// reports its own errors and breadcrumbs to the running crash-report client. It
// exists only while that client runs, and adds the page script
// (launcher/ui/src/crash-bridge) that reports them.
//
//   "plugin:sentry|breadcrumb" {breadcrumb: {timestamp, type, category, level, message, data}}
//       into the client's scope, through crash_before_breadcrumb; answers null
//   "plugin:sentry|envelope"   {envelope: the ingest protocol's text form, one event item}
//       the event through crash_before_send to the client's transport; answers null,
//       also when the per-process cap drops it
// Anything malformed, too large or of another item type is answered with an error
// text, and nothing is sent.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crash/client.hpp"
#include "support/json.hpp"
#include "ui/plugin.hpp"

namespace corvantis::crash {

inline constexpr std::string_view kCrashBridgeName = "sentry";
inline constexpr std::size_t kMaxPageEnvelopeBytes = 262'144;
inline constexpr std::size_t kMaxPageBreadcrumbBytes = 16'384;  // as compact JSON

// The one event of an envelope: a header line, an item header of type "event"
// (with an optional byte length) and its payload, a JSON object.
std::expected<json::Value, std::string> event_of_envelope(std::string_view text);

// A breadcrumb of the page as the scope keeps it: the known members of the right
// types, a timestamp of now when it has none.
std::expected<json::Value, std::string> page_breadcrumb(const json::Value& value);

// The facility bound to the running client; none without one. `page_script` is the
// bundle of the page script, which the facility starts with the client's release
// and environment.
std::shared_ptr<ui::ShellPlugin> crash_bridge_plugin(const std::optional<CrashClientGuard>& client,
                                                     std::string_view page_script);

}  // namespace corvantis::crash
