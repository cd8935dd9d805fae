#pragma once
// A facility of the shell that the page reaches through the bridge as
// "plugin:<name>|<operation>", once the permission table has let the call through,
// and that may add scripts of its own to the web view. A facility that was not
// registered has no operations: its calls are answered "Command {} not found".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mod.hpp"
#include "support/json.hpp"

namespace corvantis::ui {

class ShellPlugin {
public:
    // The area of its operations ("sentry").
    virtual std::string_view name() const = 0;
    // Runs one operation on the main thread; none when the facility has no such one.
    virtual std::optional<CommandOutcome> call(std::string_view operation, const json::Value& args) = 0;
    // Scripts of the web view itself (not of the page, so the page's content
    // security policy does not apply to them): the top frame's, at document start,
    // after the bridge's own and before any script of the page.
    virtual std::vector<std::string> page_scripts() const { return {}; }

    virtual ~ShellPlugin() = default;
};

}  // namespace corvantis::ui
