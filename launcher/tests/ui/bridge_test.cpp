// The page's bridge on its native side: what the permission table lets the page
// call, how shell operations are answered, how events reach the page's
// callbacks, and which navigations the window follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/mod.hpp"
#include "platform/main_loop.hpp"
#include "support/recording_opener.hpp"
#include "support/runtime.hpp"
#include "support/test_state.hpp"
#include "ui/app_context.hpp"
#include "ui/bridge.hpp"

using namespace corvantis;

namespace {

const ui::AppContext& context() {
    static const ui::AppContext built = [] {
        auto c = ui::build_app_context(ui::AssetTable{});
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }();
    return built;
}

struct FakeWindow final : ui::WindowControl {
    std::vector<std::string> calls;
    bool maximized = false;
    void minimize() override { calls.push_back("minimize"); }
    void request_close() override { calls.push_back("close"); }
    void start_dragging() override { calls.push_back("drag"); }
    void start_resize_dragging(ui::ResizeEdge edge) override {
        calls.push_back("resize " + std::to_string(static_cast<int>(edge)));
    }
    void toggle_maximize() override { maximized = !maximized; }
    bool is_maximized() override { return maximized; }
};

const ui::Caller kMainLocal{"main", ui::OriginKind::local};

CommandReply call(ui::Bridge& bridge, std::string_view name, json::Value args = json::Value::object(),
                  const ui::Caller& caller = kMainLocal) {
    std::optional<CommandReply> reply;
    bridge.handle(name, args, caller, [&](CommandReply r) { reply = std::move(r); });
    EXPECT_TRUE(reply.has_value()) << name;
    return reply.value_or(CommandReply{});
}

CommandReply refused(std::string_view name) {
    return {false, "\"Command " + std::string(name) + " not allowed by ACL\""};
}

}  // namespace

TEST(Permissions, GrantOnlyTheInterfacesOperationsToTheMainWindowsOwnPages) {
    const auto& table = context().permissions;
    struct Case {
        std::string_view name;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:window|minimize", true},
        {"plugin:window|close", true},
        {"plugin:window|start_dragging", true},
        {"plugin:window|start_resize_dragging", true},
        {"plugin:window|internal_toggle_maximize", true},
        {"plugin:window|is_maximized", true},
        {"plugin:app|version", true},
        {"plugin:event|listen", true},
        {"plugin:opener|open_url", true},
        {"plugin:sentry|envelope", true},
        {"plugin:window|maximize", false},
        {"plugin:window|set_title", false},
        {"plugin:window|set_size", false},
        {"plugin:app|app_hide", false},
        {"plugin:webview|print", false},
        {"plugin:opener|open_path", false},
        {"plugin:dialog|open", false},
        {"plugin:dialog|message", false},
        {"plugin:shell|spawn", false},
        {"plugin:updater|check", false},
        {"plugin:deep-link|get_current", false},
        {"plugin:window-state|save_window_state", false},
        {"plugin:oauth|start", false},
        {"plugin:Window|minimize", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::operation_allowed(table, c.name, "main", ui::OriginKind::local), c.allowed) << c.name;
    }
    // Granted operations stay closed to remote pages and to other windows.
    EXPECT_FALSE(ui::operation_allowed(table, "plugin:window|minimize", "main", ui::OriginKind::remote));
    EXPECT_FALSE(ui::operation_allowed(table, "plugin:window|minimize", "other", ui::OriginKind::local));
}

TEST(Permissions, TheOpenerOpensOnlyWebMailAndPhoneLinks) {
    const auto& table = context().permissions;
    for (const auto* url : {"https://example.com/a?b#c", "http://127.0.0.1:8080/", "mailto:a@b.example", "tel:+1555"}) {
        EXPECT_TRUE(ui::opener_url_in_scope(table, url)) << url;
    }
    for (const auto* url : {"file:///etc/passwd", "corvantis://run/x", "javascript:alert(1)", "HTTPS://x.example",
                            "ftp://x.example/", "data:text/html,x", "", " https://x.example"}) {
        EXPECT_FALSE(ui::opener_url_in_scope(table, url)) << url;
    }
}

TEST(Bridge, ShellOperationsAreCheckedThenAnswered) {
    FakeWindow window;
    corvantis::testing::RecordingOpener opener;
    ui::Bridge bridge(context(), nullptr, &window, &opener);

    EXPECT_EQ(call(bridge, "plugin:window|maximize", {{"label", "main"}}), refused("plugin:window|maximize"));
    EXPECT_EQ(call(bridge, "plugin:opener|open_path", {{"path", "/etc"}}), refused("plugin:opener|open_path"));
    EXPECT_EQ(call(bridge, "plugin:window|minimize", {{"label", "main"}}, {"main", ui::OriginKind::remote}),
              refused("plugin:window|minimize"));
    EXPECT_TRUE(window.calls.empty());

    EXPECT_EQ(call(bridge, "plugin:window|is_maximized", {{"label", "main"}}), (CommandReply{true, "false"}));
    EXPECT_EQ(call(bridge, "plugin:window|internal_toggle_maximize", {{"label", "main"}}), (CommandReply{true, "null"}));
    EXPECT_EQ(call(bridge, "plugin:window|is_maximized", {{"label", "main"}}), (CommandReply{true, "true"}));
    EXPECT_TRUE(call(bridge, "plugin:window|minimize", {{"label", "main"}}).ok);
    EXPECT_TRUE(call(bridge, "plugin:window|close", {{"label", "main"}}).ok);
    EXPECT_TRUE(call(bridge, "plugin:window|start_dragging", {{"label", "main"}}).ok);
    EXPECT_TRUE(call(bridge, "plugin:window|start_resize_dragging", {{"label", "main"}, {"value", "SouthWest"}}).ok);
    EXPECT_FALSE(call(bridge, "plugin:window|start_resize_dragging", {{"label", "main"}, {"value", "Up"}}).ok);
    EXPECT_FALSE(call(bridge, "plugin:window|minimize", {{"label", "other"}}).ok);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"minimize", "close", "drag",
                                                      "resize " + std::to_string(static_cast<int>(ui::ResizeEdge::south_west))}));

    EXPECT_EQ(call(bridge, "plugin:app|version"), (CommandReply{true, "\"0.16.6\""}));
    // Granted but not something this shell does.
    EXPECT_EQ(call(bridge, "plugin:path|join"), (CommandReply{false, "\"Command plugin:path|join not found\""}));

    EXPECT_TRUE(call(bridge, "plugin:opener|open_url", {{"url", "https://example.com/"}}).ok);
    EXPECT_FALSE(call(bridge, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).ok);
    EXPECT_EQ(opener.urls(), std::vector<std::string>{"https://example.com/"});
}

TEST(Bridge, LauncherCommandsGoToTheDispatchWhateverThePermissionTable) {
    PlainMainLoop loop;
    Runtime runtime;
    AppHandle app;
    app.main_loop = &loop;
    CommandBodies bodies;
    ASSERT_TRUE(register_general_commands(bodies).has_value());
    Dispatcher dispatcher(std::move(bodies), corvantis::testing::test_app_state(), app, runtime);
    ui::Bridge bridge(context(), &dispatcher, nullptr, nullptr);

    auto identity = call(bridge, "get_build_identity");
    EXPECT_TRUE(identity.ok);
    EXPECT_NE(identity.json.find("\"version\":\"0.16.6\""), std::string::npos) << identity.json;
    EXPECT_EQ(call(bridge, "Get_Build_Identity"), (CommandReply{false, "\"Command Get_Build_Identity not found\""}));
    EXPECT_EQ(call(bridge, "no_such_command"), (CommandReply{false, "\"Command no_such_command not found\""}));
}

TEST(Bridge, EventsReachTheListenersOfTheirName) {
    ui::Bridge bridge(context(), nullptr, nullptr, nullptr);
    const auto first = call(bridge, "plugin:event|listen",
                            {{"event", "install://progress"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
    const auto second =
        call(bridge, "plugin:event|listen", {{"event", "game://exited"}, {"target", {{"kind", "Any"}}}, {"handler", 9}});
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_NE(first.json, second.json);
    EXPECT_FALSE(call(bridge, "plugin:event|listen", {{"event", "x"}}).ok);

    const auto scripts = bridge.delivery_scripts("install://progress", {{"phase", "done"}, {"version", "1.2.0"}});
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find(".deliver(7,{\"event\":\"install://progress\",\"id\":" + first.json +
                              ",\"payload\":{\"phase\":\"done\",\"version\":\"1.2.0\"}})"),
              std::string::npos)
        << scripts[0];
    EXPECT_TRUE(bridge.delivery_scripts("deep-link://run", nullptr).empty());

    EXPECT_TRUE(call(bridge, "plugin:event|unlisten", {{"event", "install://progress"},
                                                       {"eventId", json::parse(first.json).value()}})
                    .ok);
    EXPECT_TRUE(bridge.delivery_scripts("install://progress", nullptr).empty());
    EXPECT_EQ(bridge.delivery_scripts("game://exited", nullptr).size(), 1u);
    bridge.forget_listeners();
    EXPECT_TRUE(bridge.delivery_scripts("game://exited", nullptr).empty());
}

TEST(Bridge, OnlyTheOwnOriginLoadsAndOnlyWebMailAndPhoneLinksLeave) {
    using V = ui::NavigationVerdict;
    const std::pair<std::string_view, V> cases[] = {
        {"corvantis-app://localhost/index.html", V::load},
        {"corvantis-app://localhost", V::load},
        {"about:blank", V::load},
        {"corvantis-app://localhost.evil.example/", V::refuse},
        {"corvantis-app://other/index.html", V::refuse},
        {"https://example.com/", V::open_externally},
        {"HTTP://127.0.0.1:9/", V::open_externally},
        {"mailto:a@b.example", V::open_externally},
        {"tel:+1555", V::open_externally},
        {"file:///home/user/game.exe", V::refuse},
        {"corvantis://run/moonharbor", V::refuse},
        {"data:text/html,<script>1</script>", V::refuse},
        {"javascript:alert(1)", V::refuse},
        {"blob:corvantis-app://localhost/1", V::refuse},
    };
    for (const auto& [uri, verdict] : cases) EXPECT_EQ(ui::classify_navigation(uri), verdict) << uri;
}

TEST(Bridge, ResizeDirectionsAreThePagesEightNames) {
    EXPECT_EQ(ui::resize_edge_from_name("North"), ui::ResizeEdge::north);
    EXPECT_EQ(ui::resize_edge_from_name("NorthEast"), ui::ResizeEdge::north_east);
    EXPECT_EQ(ui::resize_edge_from_name("SouthWest"), ui::ResizeEdge::south_west);
    EXPECT_EQ(ui::resize_edge_from_name("north"), std::nullopt);
    EXPECT_EQ(ui::resize_edge_from_name(""), std::nullopt);
}

TEST(AppContext, TheMainWindowIsTheFramelessCenteredLauncherWindow) {
    const auto& c = context();
    ASSERT_EQ(c.config.windows.size(), 1u);
    const auto& w = c.main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Moonharbor Game");
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1328, 949));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(900, 600));
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.transparent);
    EXPECT_TRUE(w.center);
    EXPECT_EQ(c.config.identifier, "com.corvantis.launcher");
    EXPECT_EQ(c.config.deep_link_schemes, std::vector<std::string>{"corvantis"});
    EXPECT_EQ(c.config.updater.public_key.size(), 152u);
    EXPECT_EQ(c.package.version.to_string(), "0.16.6");
}
