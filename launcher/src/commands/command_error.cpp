/*
 * Describes each CommandError alternative once in `parts` (debug name, wire code, display text and
 * fields). The code, the JSON form, the display and debug text and equality are all derived from
 * that. The JSON form is an object of the fields plus "code", with keys inserted in sorted order.
 * HTTP failures become Network errors and keyring failures become Storage errors.
 */
#include "commands/command_error.hpp"

#include <algorithm>
#include <ostream>
#include <vector>

#include "support/error_text.hpp"
#include "support/overloaded.hpp"
#include "support/http.hpp"

namespace corvantis {
namespace {

// A field with its JSON value and its debugging form.
struct FieldPart {
    std::string key;
    json::Value value;
    std::string debug;
};

// `name` feeds the debug text, `code` the JSON and `code()`, and `text` the display form.
struct Parts {
    std::string_view name;
    std::string_view code;
    std::string text;
    std::vector<FieldPart> fields;  // declaration order
};

using E = CommandError;

// The JSON value is the raw text; the debug form is its quoted form.
FieldPart text_field(std::string key, const std::string& value) { return {std::move(key), value, debug_quote(value)}; }

// The visitor has no fallback, so each new alternative needs its own branch here.
Parts parts(const CommandError& error) {
    return std::visit(
        Overloaded{
            [](const E::Network& e) -> Parts {
                return {"Network", "network", "network error: " + e.message, {text_field("message", e.message)}};
            },
            [](const E::Unauthorized&) -> Parts { return {"Unauthorized", "unauthorized", "unauthorized", {}}; },
            [](const E::InvalidInput& e) -> Parts {
                return {"InvalidInput", "invalid_input", "invalid input: " + e.message,
                        {text_field("message", e.message)}};
            },
            [](const E::Backend& e) -> Parts {
                // Example: status 404, message "not found" displays as "backend error: 404 not
                // found" and serializes with code "backend", message "not found" and status 404 as
                // a number.
                return {"Backend",
                        "backend",
                        "backend error: " + std::to_string(e.status) + " " + e.message,
                        {{"status", e.status, std::to_string(e.status)}, text_field("message", e.message)}};
            },
            [](const E::Storage& e) -> Parts {
                return {"Storage", "storage", "storage error: " + e.message, {text_field("message", e.message)}};
            },
            [](const E::InstallInProgress& e) -> Parts {
                return {"InstallInProgress", "install_in_progress",
                        "an install operation (" + e.kind + ") is in progress", {text_field("kind", e.kind)}};
            },
            [](const E::BrowserLogin& e) -> Parts {
                return {"BrowserLogin", "browser_login", "browser sign-in failed: " + e.message,
                        {text_field("message", e.message)}};
            },
        },
        error.value);
}

}  // namespace

std::string_view CommandError::code() const { return parts(*this).code; }

bool operator==(const CommandError& a, const CommandError& b) {
    // Two errors are equal when they are the same alternative with the same serialized fields.
    return a.index() == b.index() && serialize_command_error(a) == serialize_command_error(b);
}

json::Value serialize_command_error(CommandError error) {
    Parts p = parts(error);
    // "code" gets an empty debug form, since only the JSON uses it.
    p.fields.push_back({"code", std::string(p.code), {}});
    // Sorting makes the insertion order alphabetical; e.g. "code" comes before "message", which
    // comes before "status".
    std::sort(p.fields.begin(), p.fields.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
    json::Value out = json::Value::object();
    for (auto& f : p.fields) out[f.key] = std::move(f.value);
    return out;
}

std::string display_command_error(const CommandError& error) { return parts(error).text; }

std::string debug_command_error(const CommandError& error) {
    const Parts p = parts(error);
    std::string out(p.name);
    // A field-less alternative, e.g. Unauthorized, is just its name.
    if (p.fields.empty()) return out;
    out += " { ";
    for (std::size_t k = 0; k < p.fields.size(); ++k) {
        if (k > 0) out += ", ";
        out += p.fields[k].key + ": " + p.fields[k].debug;
    }
    out += " }";
    return out;
}

CommandError command_error_from_http(const http::Error& error) { return E::Network{error.message()}; }

// The store's text is kept after a fixed prefix, inside a Storage error.
CommandError command_error_from_keyring(std::string store_error) {
    return E::Storage{"keyring error: " + store_error};
}

std::ostream& operator<<(std::ostream& out, const CommandError& error) {
    // Streams the compact JSON form, not the display text.
    return out << json::write_compact(serialize_command_error(error));
}

}  // namespace corvantis
