/*
 * Tests two things: that parse_deep_link accepts only well-formed run links and returns their sku,
 * and that on_deep_link_event turns a JSON array of URL strings into one event and one focus call
 * per valid link. Shell puts a hand-run main loop, a sink that records each event and a focus
 * counter into one AppHandle. Each test calls on_deep_link_event and then drain, so that the
 * posted work has run before the assertions read the sink and the counter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/mod.hpp"
#include "game_link/deeplink.hpp"

using namespace corvantis;

namespace {

// Keeps each emitted event as its name and its compact JSON text, so expectations compare payloads
// as plain strings; emit never fails.
struct RecordingSink final : EventSink {
    std::vector<std::pair<std::string, std::string>> events;
    std::expected<void, std::string> emit(std::string_view name, json::Value payload) override {
        events.emplace_back(name, json::write_compact(payload));
        return {};
    }
};

// The window calls run when the loop runs; the test runs it by hand.
struct Shell {
    PlainMainLoop loop;
    RecordingSink sink;
    int focused = 0;
    // The handle points at loop, sink and this, so a Shell has to stay where it was built for the
    // lambda and pointers to stay valid.
    AppHandle app{.main_loop = &loop, .events = &sink, .focus_window = [this] { ++focused; }};

    void drain() {
        // The quit is queued behind whatever on_deep_link_event has already posted, and run then
        // works through the loop on the test's own thread until it reaches that quit.
        loop.post([this] { loop.quit(); });
        loop.run();
    }
};

}  // namespace

TEST(DeepLink, ParsesRunLinks) {
    struct Case {
        const char* url;
        std::optional<std::string> sku;
    };
    // The cases show the accepted shape: the scheme's case does not matter, the host must be
    // exactly lowercase "run", and user info, a numeric port, further path, query and fragment are
    // ignored. The sku is the first path segment left after dot segments resolve. For example, in
    // "/%2E/x/%2e%2E/sku/." the "." goes, ".." removes x and the trailing "." leaves sku. A sku
    // with capitals, a leading '-' or '.', or a percent-escape gives nothing.
    const Case cases[] = {
        {"corvantis://run/moonharbor.base", "moonharbor.base"},
        {"CORVANTIS://run/moonharbor.base", "moonharbor.base"},
        {"CorVantis://run/a", "a"},
        {"corvantis://run/moonharbor.base/more/segments?q=1#frag", "moonharbor.base"},
        {"corvantis://run/m_1-x?x", "m_1-x"},
        {"corvantis://user:pw@run:8080/sku", "sku"},
        {" corvantis://run/sku\n", "sku"},
        // Dot segments as a URL parser resolves them.
        {"corvantis://run/foo/../bar", "bar"},
        {"corvantis://run/./moonharbor.base", "moonharbor.base"},
        {"corvantis://run/%2E/x/%2e%2E/sku/.", "sku"},
        {"corvantis://run/../sku", "sku"},
        {"corvantis://run/sku/..", std::nullopt},
        {"corvantis://run/.", std::nullopt},
        {"corvantis://RUN/moonharbor.base", std::nullopt},
        {"corvantis://Run/sku", std::nullopt},
        {"corvantis://run", std::nullopt},
        {"corvantis://run/", std::nullopt},
        {"corvantis://run?x", std::nullopt},
        {"corvantis://run/-sku", std::nullopt},
        {"corvantis://run/.sku", std::nullopt},
        {"corvantis://run/Moonharbor", std::nullopt},
        {"corvantis://run/moon%2Eharbor", std::nullopt},
        {"corvantis://run/a%20", std::nullopt},
        {"corvantis://run/ sku", std::nullopt},
        {"corvantis://install/x", std::nullopt},
        {"corvantis://run:port/x", std::nullopt},
        {"corvantis:run/x", std::nullopt},
        {"corvantis:/run/x", std::nullopt},
        {"corvantis://run\\x", std::nullopt},
        {"https://run/x", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    // The URL is streamed into the failure message so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(parse_deep_link(c.url), c.sku) << c.url;
}

TEST(DeepLink, EventsAndFocusPerValidLink) {
    Shell shell;
    on_deep_link_event(shell.app,
                       R"(["corvantis://run/first","corvantis://RUN/x","https://run/y","corvantis://run/second"])");
    shell.drain();
    const std::vector<std::pair<std::string, std::string>> expected = {{"deep-link://run", "\"first\""},
                                                                        {"deep-link://run", "\"second\""}};
    EXPECT_EQ(shell.sink.events, expected);
    EXPECT_EQ(shell.focused, 2);
}

// Each payload fails to decode as a JSON array of strings: it is empty, a bare string, an array
// holding a number, an object, or an unterminated array. None of them leads to an event or a focus
// call.
TEST(DeepLink, UndecodablePayloadsDoNothing) {
    Shell shell;
    for (const char* payload : {"", "\"corvantis://run/x\"", "[1]", "{\"url\":\"corvantis://run/x\"}", "[\"corvantis://run/x\""}) {
        on_deep_link_event(shell.app, payload);
    }
    shell.drain();
    EXPECT_TRUE(shell.sink.events.empty());
    EXPECT_EQ(shell.focused, 0);
}
