// The crash-report bridge: the page's breadcrumbs and envelopes reach the running
// crash-report client through its hooks, and only well-formed ones do.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crash/client.hpp"
#include "crash/page_bridge.hpp"
#include "support/http_server.hpp"
#include "support/json.hpp"
#include "support/json_text.hpp"
#include "support/test_ca.hpp"
#include "ui/app_context.hpp"
#include "ui/bridge.hpp"

using namespace std::chrono_literals;
using namespace corvantis;
using namespace corvantis::crash;
using corvantis::testing::HttpServer;
using corvantis::testing::parse_json;

namespace {

// A crash-report service on loopback and the client started for it.
struct Service {
    // Loopback TLS server that answers 200 to every envelope posted where the client sends events
    // for the DSN's trailing "/3".
    HttpServer server{HttpServer::Tls::on};
    // Empty when the client failed to start; the constructor expects it to hold a value.
    std::optional<CrashClientGuard> guard;
    std::shared_ptr<ui::ShellPlugin> plugin;

    Service() {
        // Each Service trusts the test CA itself, since these tests have no fixture; the DSN
        // carries the key "pub" and this server's port, so events reach this server.
        corvantis::testing::trust_test_ca();
        server.post("/api/3/envelope/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        guard = start_crash_client_step(LauncherSettings{}, "beta",
                                        "https://pub@127.0.0.1:" + std::to_string(server.port()) + "/3");
        EXPECT_TRUE(guard);
        // The plugin receives the page script text; a null plugin would mean the bridge has no
        // crash facility.
        plugin = crash_bridge_plugin(guard, "var corvantisCrashBridge = {start: function () {}};");
        EXPECT_TRUE(plugin);
    }

    // Calls a bridge operation and turns its outcome into a reply; an absent outcome fails the
    // test and yields a default CommandReply, so any comparison after it fails too.
    CommandReply call(std::string_view operation, json::Value args) {
        auto outcome = plugin->call(operation, args);
        EXPECT_TRUE(outcome) << operation;
        return outcome ? write_reply(*outcome) : CommandReply{};
    }

    // The events the service received, in order.
    std::vector<json::Value> events() {
        // Flushes the client so every captured event has been posted; each request body's last
        // line, after the final newline, is parsed as the event payload.
        EXPECT_TRUE(flush_crash_client(10s));
        std::vector<json::Value> out;
        for (const auto& request : server.requests()) out.push_back(parse_json(request.body.substr(request.body.rfind('\n') + 1)));
        return out;
    }
};

// Builds a three-line envelope: a header with event id and send time, an item header of type event
// whose length is the payload's byte count, then the compact event JSON, with no trailing newline.
std::string envelope_of(const json::Value& event) {
    const std::string payload = json::write_compact(event);
    return R"({"event_id":"0123456789abcdef0123456789abcdef","sent_at":"2026-01-02T03:04:05.000Z"})" "\n"
           R"({"type":"event","length":)" + std::to_string(payload.size()) + "}\n" + payload;
}

// A page-side error event with one stack frame and one breadcrumb holding an email address; the
// caller supplies the exception value.
json::Value page_event(std::string_view value) {
    json::Value event = parse_json(R"({"event_id":"0123456789abcdef0123456789abcdef","platform":"javascript",
        "level":"error","release":"corvantis-launcher@0.16.6","environment":"beta",
        "exception":{"values":[{"type":"Error","value":"","stacktrace":{"frames":[
          {"function":"explode","filename":"/assets/index.js","lineno":12,"colno":3}]}}]},
        "breadcrumbs":{"values":[{"timestamp":"2026-01-02T03:04:00.000Z","type":"default","category":"console",
          "level":"warning","message":"signed in as alice@example.com"}]}})");
    event["exception"]["values"][0]["value"] = std::string(value);
    return event;
}

bool has_breadcrumb(const json::Value& event, std::string_view message) {
    for (const auto& crumb : event["breadcrumbs"]["values"]) {
        // A crumb without a message compares as empty text, so it only matches an empty message.
        if (crumb.value("message", "") == message) return true;
    }
    return false;
}

}  // namespace

TEST(CrashBridge, ABreadcrumbAndAnEnvelopeOfThePageGoThroughTheHooksOnce) {
    Service service;
    // The breadcrumb carries an email, a password field and a Windows user path; a successful call
    // replies true with a null value.
    EXPECT_EQ(service.call("breadcrumb", {{"breadcrumb", parse_json(R"({"timestamp":"2026-01-02T03:04:01.000Z",
                  "type":"user","category":"ui.click","level":"info","message":"SETTINGS of bob@example.com",
                  "data":{"password":"pw","view":"C:\\Users\\bob\\x"}})")}}),
              (CommandReply{true, "null"}));
    // The page's own event text holds a user path and a session_id query value to be scrubbed.
    EXPECT_EQ(service.call("envelope", {{"envelope", envelope_of(page_event(
                  "failed at C:\\Users\\alice\\AppData\\x?session_id=s3cr3t&page=2"))}}),
              (CommandReply{true, "null"}));
    // The page's breadcrumb is in the client's scope: the next native event carries it.
    capture_crash_event({"native crash", "src/a.cpp:1:2", ""}, {});

    // Two events in send order: the page's envelope first, then the native one captured after it.
    const auto events = service.events();
    ASSERT_EQ(events.size(), 2u);
    const json::Value& page = events[0];
    EXPECT_EQ(page["platform"], "javascript");
    EXPECT_EQ(page["level"], "error");
    // Only the user name in the path and the session_id value are replaced; the rest of the text,
    // including page=2, is kept as sent.
    EXPECT_EQ(page["exception"]["values"][0]["value"],
              "failed at C:\\Users\\<user>\\AppData\\x?session_id=<redacted>&page=2");
    EXPECT_EQ(page["exception"]["values"][0]["stacktrace"]["frames"][0]["lineno"], 12);
    // The envelope's own breadcrumb is scrubbed too, so redaction reaches forwarded envelopes as
    // well as the scope.
    EXPECT_TRUE(has_breadcrumb(page, "signed in as <redacted-email>"));
    EXPECT_FALSE(has_breadcrumb(page, "SETTINGS of <redacted-email>"));  // the page's event carries its own only

    const json::Value& native = events[1];
    bool found = false;
    // The native event may carry other breadcrumbs; only the ui.click one from the page is
    // checked, with its exact field order, redacted password and redacted path.
    for (const auto& crumb : native["breadcrumbs"]["values"]) {
        if (crumb["category"] != "ui.click") continue;
        found = true;
        EXPECT_EQ(json::write_compact(crumb),
                  R"({"type":"user","category":"ui.click","level":"info","message":"SETTINGS of <redacted-email>",)"
                  R"("timestamp":"2026-01-02T03:04:01.000Z","data":{"password":"<redacted>","view":"C:\\Users\\<user>\\x"}})");
    }
    EXPECT_TRUE(found);
}

TEST(CrashBridge, MalformedOversizedAndOtherItemsAreRefusedAndNothingIsSent) {
    Service service;
    const std::string header = R"({"event_id":"0123456789abcdef0123456789abcdef"})";
    const std::string event = json::write_compact(page_event("boom"));
    // Exactly at the limit: padded inside the event, so the length stays right.
    json::Value padded = page_event("boom");
    padded["extra"] = json::Value::object({{"pad", ""}});
    // First pass: pad by the shortfall, which grows the payload by pad bytes but also adds digits
    // to the length in the item header, leaving the envelope a few bytes over the limit.
    std::size_t pad = kMaxPageEnvelopeBytes - envelope_of(padded).size();
    padded["extra"]["pad"] = std::string(pad, 'x');
    pad -= envelope_of(padded).size() - kMaxPageEnvelopeBytes;  // the item header's length grew by a few digits
    padded["extra"]["pad"] = std::string(pad, 'x');
    const std::string at_limit = envelope_of(padded);
    ASSERT_EQ(at_limit.size(), kMaxPageEnvelopeBytes);
    // One more byte in the payload puts the envelope one byte past the limit.
    padded["extra"]["pad"] = padded["extra"]["pad"].get<std::string>() + "x";
    const std::string over_limit = envelope_of(padded);

    struct Case {
        const char* what;
        json::Value args;
        const char* error;
    };
    // Each case pairs a bad envelope with the exact error it must give; a length shorter than the
    // payload leaves trailing bytes that read as another item, hence "more than one item".
    const Case envelopes[] = {
        {"no argument", json::Value::object(), "missing envelope"},
        {"not a text", {{"envelope", json::Value::object()}}, "missing envelope"},
        {"one line", {{"envelope", header}}, "malformed envelope: no item"},
        {"header not JSON", {{"envelope", "{oops\n{\"type\":\"event\"}\n" + event}}, "malformed envelope: the header is not a JSON object"},
        {"item without type", {{"envelope", header + "\n{}\n" + event}}, "malformed envelope: the item header has no type"},
        {"a transaction", {{"envelope", header + "\n{\"type\":\"transaction\"}\n" + event}}, "envelope item of type transaction is not accepted"},
        {"an attachment", {{"envelope", header + "\n{\"type\":\"attachment\",\"length\":3}\nabc"}}, "envelope item of type attachment is not accepted"},
        {"length past the end", {{"envelope", header + "\n{\"type\":\"event\",\"length\":99999}\n" + event}}, "malformed envelope: the payload is shorter than its length"},
        {"length too short", {{"envelope", header + "\n{\"type\":\"event\",\"length\":5}\n" + event}}, "malformed envelope: more than one item"},
        {"negative length", {{"envelope", header + "\n{\"type\":\"event\",\"length\":-1}\n" + event}}, "malformed envelope: the item length is not a count"},
        {"two items", {{"envelope", header + "\n{\"type\":\"event\"}\n" + event + "\n{\"type\":\"event\"}\n" + event}}, "malformed envelope: more than one item"},
        {"payload not an object", {{"envelope", header + "\n{\"type\":\"event\"}\n[1,2]"}}, "malformed envelope: the event is not a JSON object"},
        {"over the limit", {{"envelope", over_limit}}, "envelope too large"},
    };
    for (const auto& c : envelopes) {
        // A refusal comes back as a failed reply whose value is the error text written as a JSON
        // string.
        EXPECT_EQ(service.call("envelope", c.args), (CommandReply{false, json::write_compact(json::Value(c.error))}))
            << c.what;
    }
    const Case breadcrumbs[] = {
        {"no argument", json::Value::object(), "missing breadcrumb"},
        {"not an object", {{"breadcrumb", "click"}}, "malformed breadcrumb: not an object"},
        {"message a number", {{"breadcrumb", {{"message", 3}}}}, "malformed breadcrumb: message is not a text"},
        {"data a text", {{"breadcrumb", {{"message", "refused data"}, {"data", "x"}}}}, "malformed breadcrumb: data is not an object"},
        {"over the limit", {{"breadcrumb", {{"message", std::string(kMaxPageBreadcrumbBytes, 'x')}}}}, "breadcrumb too large"},
    };
    for (const auto& c : breadcrumbs) {
        EXPECT_EQ(service.call("breadcrumb", c.args), (CommandReply{false, json::write_compact(json::Value(c.error))}))
            << c.what;
    }
    // An unknown operation gives no outcome at all, not a failed reply.
    EXPECT_FALSE(service.plugin->call("transaction", json::Value::object()));

    // The one at the limit is taken; none of the refused breadcrumbs reached the scope.
    EXPECT_EQ(service.call("envelope", {{"envelope", at_limit}}), (CommandReply{true, "null"}));
    capture_crash_event({"native crash", "src/a.cpp:1:2", ""}, {});
    const auto events = service.events();
    // Only the at-limit page event and the native event were sent; no refused envelope produced a
    // request.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["exception"]["values"][0]["value"], "boom");
    EXPECT_FALSE(has_breadcrumb(events[1], "refused data"));
    // No refused breadcrumb, and no ui.click crumb of any kind, entered the scope that the native
    // event carries.
    for (const auto& crumb : events[1]["breadcrumbs"]["values"]) EXPECT_NE(crumb["category"], "ui.click");
}

TEST(CrashBridge, NoFacilityWithoutAClient) {
    // No client means no plugin: an empty guard gives null, and so does a client step started with
    // reporting switched off.
    EXPECT_EQ(crash_bridge_plugin(std::nullopt, "bundle"), nullptr);
    LauncherSettings off;
    off.crash_reporting = false;
    EXPECT_EQ(crash_bridge_plugin(start_crash_client_step(off, "stable", std::string("https://k@127.0.0.1:9/1")), "bundle"),
              nullptr);

    // The grant stays; without the facility its operations are not there.
    auto context = ui::build_app_context(ui::AssetTable{});
    ASSERT_TRUE(context);
    // A bridge built without the crash plugin; replies arrive through the callback and are
    // captured, with a default reply if none comes.
    ui::Bridge bridge(*context, nullptr, nullptr, nullptr);
    const auto answer = [&](std::string_view name, json::Value args) {
        std::optional<CommandReply> reply;
        bridge.handle(name, args, {"main", ui::OriginKind::local}, [&](CommandReply r) { reply = std::move(r); });
        return reply.value_or(CommandReply{});
    };
    // The command names still reach the bridge, but with no plugin registered they answer "not
    // found".
    EXPECT_EQ(answer("plugin:sentry|breadcrumb", {{"breadcrumb", {{"message", "m"}}}}),
              (CommandReply{false, R"("Command plugin:sentry|breadcrumb not found")"}));
    EXPECT_EQ(answer("plugin:sentry|envelope", {{"envelope", "x"}}),
              (CommandReply{false, R"("Command plugin:sentry|envelope not found")"}));

    // With a client the bridge runs them, and the page script is started with the
    // client's release and environment.
    Service service;
    // Adding the plugin to the same bridge makes both commands answer; "x" reaches the envelope
    // check and is refused as having no item.
    bridge.add_plugin(service.plugin);
    EXPECT_EQ(answer("plugin:sentry|breadcrumb", {{"breadcrumb", {{"message", "m"}}}}), (CommandReply{true, "null"}));
    EXPECT_EQ(answer("plugin:sentry|envelope", {{"envelope", "x"}}),
              (CommandReply{false, R"("malformed envelope: no item")"}));
    const auto scripts = service.plugin->page_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    // The page script starts the page-side bridge with the client's release and the "beta"
    // environment given to start_crash_client_step.
    EXPECT_NE(scripts[0].find(R"(corvantisCrashBridge.start({"release":"corvantis-launcher@0.16.6","environment":"beta"}))"),
              std::string::npos)
        << scripts[0];
}

// The counter never resets within a process; ctest runs each test in one of its own.
TEST(CrashBridge, TheCapOfTwentyFiveIsSharedWithNativeEvents) {
    Service service;
    // Twenty native events, then ten page envelopes: only five page events fit under the shared
    // cap of 25, yet every page call still replies with success.
    for (int i = 0; i < 20; ++i) capture_crash_event({"native " + std::to_string(i), "src/a.cpp:1:2", ""}, {});
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(service.call("envelope", {{"envelope", envelope_of(page_event("page " + std::to_string(i)))}}),
                  (CommandReply{true, "null"}));
    }
    const auto events = service.events();
    // Indices 0–19 are the native events and 20–24 are page 0 to page 4; pages 5 to 9 are dropped
    // without any error.
    ASSERT_EQ(events.size(), 25u);
    EXPECT_EQ(events[19]["exception"]["values"][0]["value"], "native 19");
    EXPECT_EQ(events[20]["exception"]["values"][0]["value"], "page 0");
    EXPECT_EQ(events[24]["exception"]["values"][0]["value"], "page 4");
}
