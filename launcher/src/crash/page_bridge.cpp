/*
 * Checks what the page reports about its own errors and passes only well-formed results to the
 * running crash-report client. CrashBridge is the shell plugin. Its constructor wraps the page
 * bundle in a function that starts the bridge with the client's release and environment. Its call
 * routes "breadcrumb" and "envelope" to page_breadcrumb and event_of_envelope, and any validation
 * failure becomes an error answer, so the client is reached only after validation succeeds.
 * crash_bridge_plugin yields no plugin at all when no client is running.
 */
#include "crash/page_bridge.hpp"

#include <utility>

#include "support/time.hpp"

namespace corvantis::crash {
namespace {

std::unexpected<std::string> malformed(std::string_view why) {
    return std::unexpected("malformed envelope: " + std::string(why));
}

// A line up to "\n" and what follows it; none when there is no "\n".
std::optional<std::pair<std::string_view, std::string_view>> split_line(std::string_view text) {
    // Text without a '\n' yields none, so "a" fails while "a\n" yields the pair ("a", "").
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    return std::pair{text.substr(0, nl), text.substr(nl + 1)};
}

std::optional<json::Value> object_of(std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
}

class CrashBridge final : public ui::ShellPlugin {
public:
    CrashBridge(CrashClientRef client, std::string_view bundle) : client_(std::move(client)) {
        json::Value config = json::Value::object();
        config["release"] = client_.release();
        config["environment"] = client_.environment();
        // The bundle defines one variable; the function keeps it off the page's globals.
        script_ = "(function () {\n" + std::string(bundle) + "\ncorvantisCrashBridge.start(" +
                  json::write_compact(config) + ");\n})();\n";
    }

    std::string_view name() const override { return kCrashBridgeName; }

    std::optional<CommandOutcome> call(std::string_view operation, const json::Value& args) override {
        if (operation == "breadcrumb") return breadcrumb(args);
        if (operation == "envelope") return envelope(args);
        // Operations other than these two yield no outcome from this plugin.
        return std::nullopt;
    }

    std::vector<std::string> page_scripts() const override { return {script_}; }

private:
    CommandOutcome breadcrumb(const json::Value& args) {
        if (!args.is_object() || !args.contains("breadcrumb")) return answer_error("missing breadcrumb");
        auto crumb = page_breadcrumb(args["breadcrumb"]);
        if (!crumb) return answer_error(std::move(crumb.error()));
        client_.add_breadcrumb(std::move(*crumb));
        return json::Value(nullptr);
    }

    CommandOutcome envelope(const json::Value& args) {
        if (!args.is_object() || !args.contains("envelope") || !args["envelope"].is_string())
            return answer_error("missing envelope");
        auto event = event_of_envelope(args["envelope"].get_ref<const std::string&>());
        if (!event) return answer_error(std::move(event.error()));
        // A dropped event (the cap) is the hook's decision, not the page's failure.
        (void)client_.send_event(std::move(*event));
        return json::Value(nullptr);
    }

    CrashClientRef client_;
    std::string script_;
};

}  // namespace

std::expected<json::Value, std::string> event_of_envelope(std::string_view text) {
    // The size is checked before any parsing, so an oversized text is rejected without being
    // scanned.
    if (text.size() > kMaxPageEnvelopeBytes) return std::unexpected(std::string("envelope too large"));
    const auto header = split_line(text);
    if (!header) return malformed("no item");
    // The envelope header only has to be a JSON object; none of its members is read.
    if (!object_of(header->first)) return malformed("the header is not a JSON object");
    const auto item_line = split_line(header->second);
    if (!item_line) return malformed("no item payload");
    const auto item = object_of(item_line->first);
    if (!item || !item->contains("type") || !(*item)["type"].is_string())
        return malformed("the item header has no type");
    const std::string& type = (*item)["type"].get_ref<const std::string&>();
    if (type != "event") return std::unexpected("envelope item of type " + type + " is not accepted");

    std::string_view rest = item_line->second;
    std::string_view payload;
    // With a length, the payload is exactly that many bytes and may itself contain newlines. For
    // example, with length 7 and rest "{\"a\":1}\n", the payload is the seven-byte object and rest
    // becomes "\n".
    if (item->contains("length")) {
        const json::Value& length = (*item)["length"];
        // A negative or fractional length is rejected here, before get<std::uint64_t> reads it.
        if (!length.is_number_unsigned() && !(length.is_number_integer() && length.get<std::int64_t>() >= 0))
            return malformed("the item length is not a count");
        const auto n = length.get<std::uint64_t>();
        if (n > rest.size()) return malformed("the payload is shorter than its length");
        payload = rest.substr(0, n);
        rest.remove_prefix(n);
    } else {
        // Without a length, the payload runs to the next newline or to the end of the text, and
        // the newline stays in rest.
        const auto nl = rest.find('\n');
        payload = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl);
    }
    // One trailing newline after the payload is allowed; anything left after it counts as a second
    // item.
    if (rest.starts_with('\n')) rest.remove_prefix(1);
    if (!rest.empty()) return malformed("more than one item");
    auto event = object_of(payload);
    if (!event) return malformed("the event is not a JSON object");
    return std::move(*event);
}

std::expected<json::Value, std::string> page_breadcrumb(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(std::string("malformed breadcrumb: not an object"));
    // The limit applies to the whole input as compact JSON, including members that are dropped
    // below.
    if (json::write_compact(value).size() > kMaxPageBreadcrumbBytes)
        return std::unexpected(std::string("breadcrumb too large"));
    json::Value crumb = json::Value::object();
    // Unknown members are dropped and absent ones are skipped. A present member that is not a
    // string rejects the whole breadcrumb.
    for (const char* key : {"type", "category", "level", "message"}) {
        if (!value.contains(key)) continue;
        if (!value[key].is_string()) return std::unexpected("malformed breadcrumb: " + std::string(key) + " is not a text");
        crumb[key] = value[key];
    }
    if (value.contains("timestamp")) {
        const json::Value& at = value["timestamp"];
        if (!at.is_string() && !at.is_number()) return std::unexpected(std::string("malformed breadcrumb: timestamp"));
        crumb["timestamp"] = at;
    } else {
        // A breadcrumb without a timestamp is stamped with the time the launcher received it.
        crumb["timestamp"] = time::format_rfc3339_z(time::now());
    }
    if (value.contains("data")) {
        if (!value["data"].is_object()) return std::unexpected(std::string("malformed breadcrumb: data is not an object"));
        crumb["data"] = value["data"];
    }
    return crumb;
}

std::shared_ptr<ui::ShellPlugin> crash_bridge_plugin(const std::optional<CrashClientGuard>& client,
                                                     std::string_view page_script) {
    // Without a running client there is nothing to bind to, so the caller gets a null pointer.
    if (!client) return nullptr;
    return std::make_shared<CrashBridge>(client->client(), page_script);
}

}  // namespace corvantis::crash
