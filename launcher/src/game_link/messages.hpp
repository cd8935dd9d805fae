#pragma once
// What crosses the game link: one compact JSON object per line, each way. The
// game sends `GameMessage`s, the launcher answers with `LauncherMessage`s. The
// reader is strict on purpose: a line is valid or not, and why it is not is never
// told to anyone (the peer must not learn how we parse).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"

namespace corvantis::game_link {

// The link speaks this protocol version only.
inline constexpr std::uint32_t kProtocolVersion = 1;

// An event whose `props` take more than this as compact JSON is not a valid
// message: game telemetry holds up to 1000 events, and each must stay small.
inline constexpr std::size_t kMaxEventPropsBytes = 64 * 1024;

// Made once per launch from three independent random UUIDs; never reused.
struct GameLinkIds {
    std::string token;      // 64 lowercase hex digits: two UUIDs without hyphens
    std::string pipe_name;  // "corvantis-" and a third UUID's 32 hex digits
};
GameLinkIds new_game_link_ids();

// The `props` of a game event: a JSON object whose values may be anything.
struct EventProps {
    json::Value object = json::Value::object();
    friend bool operator==(const EventProps&, const EventProps&) = default;
};

// ---- game to launcher --------------------------------------------------------

struct Hello {
    std::uint32_t protocol = 0;
    std::string token;
    std::optional<std::string> game_version;
    static auto json_schema() {
        return json::record<Hello>("Hello", json::required("protocol", &Hello::protocol),
                                   json::required("token", &Hello::token),
                                   json::optional("game_version", &Hello::game_version));
    }
};
struct Pong {
    std::uint64_t seq = 0;
    static auto json_schema() { return json::record<Pong>("Pong", json::required("seq", &Pong::seq)); }
};
struct Event {
    std::string name;
    std::optional<double> value;
    std::optional<std::string> client_ts;  // meant as RFC 3339; checked when recorded
    std::optional<EventProps> props;
    static auto json_schema() {
        return json::record<Event>("Event", json::required("name", &Event::name),
                                   json::optional("value", &Event::value),
                                   json::optional("client_ts", &Event::client_ts),
                                   json::optional("props", &Event::props));
    }
};
struct StartupComplete {
    static auto json_schema() { return json::record<StartupComplete>("StartupComplete"); }
};

// Tagged by "type": "hello", "pong", "event", "startup_complete".
using GameMessage = std::variant<Hello, Pong, Event, StartupComplete>;

// ---- launcher to game --------------------------------------------------------

struct Welcome {
    bool consent = false;
    std::uint32_t heartbeat_ms = 5000;
    std::uint32_t heartbeat_timeout_ms = 15000;
    std::uint32_t grace_ms = 5000;
    static auto json_schema() {
        return json::record<Welcome>("Welcome", json::required("consent", &Welcome::consent),
                                     json::required("heartbeat_ms", &Welcome::heartbeat_ms),
                                     json::required("heartbeat_timeout_ms", &Welcome::heartbeat_timeout_ms),
                                     json::required("grace_ms", &Welcome::grace_ms));
    }
};

// In the order the hello check tests them.
enum class RejectReason : std::uint8_t { bad_message, expected_hello, protocol_unsupported, bad_token };
std::string_view reject_reason_text(RejectReason reason);

struct Reject {
    RejectReason reason = RejectReason::bad_message;
    static auto json_schema();
};
struct Ping {
    std::uint64_t seq = 0;
    static auto json_schema() { return json::record<Ping>("Ping", json::required("seq", &Ping::seq)); }
};
struct Consent {
    bool enabled = false;
    static auto json_schema() { return json::record<Consent>("Consent", json::required("enabled", &Consent::enabled)); }
};

// Tagged by "type": "welcome", "reject", "ping", "consent".
using LauncherMessage = std::variant<Welcome, Reject, Ping, Consent>;

// The line for one message: compact JSON with "type" first, then one line feed.
std::string encode_launcher_message(const LauncherMessage& message);

// One received line (up to and including its line feed, already valid UTF-8).
// Trailing Unicode white space is dropped; the rest must be exactly one message,
// and an event's props must fit in `kMaxEventPropsBytes`.
std::optional<GameMessage> parse_game_message(std::string_view line);

// The reply to a connection's first message: a welcome with `consent`, or the
// first reject reason that applies. The token comparison takes a time that
// depends only on the length.
LauncherMessage check_game_hello(const GameMessage& first, std::string_view token, bool consent);

// Equal bytes, compared without an early exit.
bool tokens_equal(std::string_view received, std::string_view expected);

}  // namespace corvantis::game_link

namespace corvantis::json {

template <>
struct Codec<game_link::EventProps> {
    static bool read(Cursor& c, game_link::EventProps& out) {
        if (c.peek() != '{') return c.invalid_type("a map");
        return c.any(&out.object);
    }
    static Value write(const game_link::EventProps& v) { return v.object; }
};

}  // namespace corvantis::json

namespace corvantis::game_link {

inline auto json_schema(json::Tag<RejectReason>) {
    return json::enumeration<RejectReason>("RejectReason", {{"bad_message", RejectReason::bad_message},
                                                            {"expected_hello", RejectReason::expected_hello},
                                                            {"protocol_unsupported", RejectReason::protocol_unsupported},
                                                            {"bad_token", RejectReason::bad_token}});
}

inline auto Reject::json_schema() { return json::record<Reject>("Reject", json::required("reason", &Reject::reason)); }

inline auto json_schema(json::Tag<GameMessage>) {
    return json::tagged<GameMessage>("GameMessage", "type", {"hello", "pong", "event", "startup_complete"});
}
inline auto json_schema(json::Tag<LauncherMessage>) {
    return json::tagged<LauncherMessage>("LauncherMessage", "type", {"welcome", "reject", "ping", "consent"});
}

}  // namespace corvantis::game_link
