/*
 * Tests the game-link wire format: generated ids, the exact bytes of launcher messages, which game
 * lines parse, how event fields come out, and the order in which a hello is checked. hello builds
 * a newline-ended hello line. reply_to runs a line through parse_game_message and then
 * check_game_hello against kToken with consent on, and encodes the answer. It returns "invalid"
 * when the line does not parse, so one string compares both steps.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "game_link/messages.hpp"

using namespace corvantis;
using namespace corvantis::game_link;

namespace {

// Same length as a generated token, which GameLinkIds.ShapesAndFreshness requires to be 64.
const std::string kToken(64, 'a');

std::string hello(std::string_view token, std::string_view protocol = "1") {
    // The protocol is spliced in unquoted, so "2" becomes the JSON number 2.
    return R"({"type":"hello","protocol":)" + std::string(protocol) + R"(,"token":")" + std::string(token) + "\"}\n";
}

std::string reply_to(std::string_view line) {
    const auto message = parse_game_message(line);
    if (!message) return "invalid";
    // Consent is passed as true, so an accepted hello encodes a welcome with "consent":true.
    return encode_launcher_message(check_game_hello(*message, kToken, true));
}

}  // namespace

TEST(GameLinkIds, ShapesAndFreshness) {
    // Matches 32 lowercase hex digits with '4' at position 13 and one of 8, 9, a or b at position
    // 17: a random UUID without its hyphens.
    const std::regex uuid_hex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto ids = new_game_link_ids();
        // The token is two such UUIDs back to back. The pipe name is the 10-character prefix
        // "corvantis-" followed by one more, hence substr(10).
        ASSERT_EQ(ids.token.size(), 64u);
        EXPECT_TRUE(std::regex_match(ids.token.substr(0, 32), uuid_hex)) << ids.token;
        EXPECT_TRUE(std::regex_match(ids.token.substr(32), uuid_hex)) << ids.token;
        ASSERT_TRUE(ids.pipe_name.starts_with("corvantis-"));
        EXPECT_TRUE(std::regex_match(ids.pipe_name.substr(10), uuid_hex)) << ids.pipe_name;
        // Tokens and pipe names share one set across all 50 rounds, so any repeat fails, whether
        // of the same kind or across kinds.
        EXPECT_TRUE(seen.insert(ids.token).second);
        EXPECT_TRUE(seen.insert(ids.pipe_name).second);
        EXPECT_NE(ids.token.substr(0, 32), ids.token.substr(32));
    }
}

TEST(GameLinkMessages, GoldenBytesOfTheLauncherMessages) {
    // Golden bytes pin the field order, the fixed welcome timings and the trailing line feed that
    // frames each message.
    EXPECT_EQ(encode_launcher_message(Welcome{.consent = true}),
              "{\"type\":\"welcome\",\"consent\":true,\"heartbeat_ms\":5000,\"heartbeat_timeout_ms\":15000,"
              "\"grace_ms\":5000}\n");
    EXPECT_EQ(encode_launcher_message(Reject{RejectReason::protocol_unsupported}),
              "{\"type\":\"reject\",\"reason\":\"protocol_unsupported\"}\n");
    // The largest 64-bit seq is written out in full as an integer.
    EXPECT_EQ(encode_launcher_message(Ping{18446744073709551615ull}),
              "{\"type\":\"ping\",\"seq\":18446744073709551615}\n");
    EXPECT_EQ(encode_launcher_message(Consent{false}), "{\"type\":\"consent\",\"enabled\":false}\n");
}

TEST(GameLinkMessages, ValidAndInvalidLines) {
    struct Case {
        std::string line;
        bool valid;
    };
    // 126 nested arrays; inside the message object and the props object that makes 128 levels.
    const std::string deep = std::string(126, '[') + std::string(126, ']');
    // Props of {"p":"…"} whose compact form is the limit, then one byte more;
    // white space in the line does not count.
    const auto props_line = [](std::size_t encoded, const char* colon) {
        // {"p":""} is 8 bytes compact, so encoded − 8 x's gives a compact form of exactly encoded
        // bytes; the spaced colon adds bytes to the line only.
        return std::string(R"({"type":"event","name":"n","props":{"p")") + colon + "\"" +
               std::string(encoded - 8, 'x') + "\"}}\n";
    };
    // The rows pin these rules. Keys may come in any order, but a repeated key rejects the line.
    // seq must be an integer from 0 to 2^64−1. protocol must be an integer below 4294967296. type
    // is case-sensitive and must be a string. props must be an object and value a number. A line
    // holds exactly one JSON value, and only white space may follow it.
    const Case cases[] = {
        {hello(kToken), true},
        {R"({"token":"t","protocol":1,"game_version":null,"extra":[1,{"x":2}],"type":"hello"})" "\n", true},
        {R"({"type":"hello","protocol":1,"token":"t"})" "\r\n", true},
        // Trailing Unicode white space goes; leading goes only for JSON's four.
        {"\t {\"type\":\"startup_complete\",\"junk\":1} \xC2\xA0\xE2\x80\xA8\n", true},
        {"\xC2\xA0{\"type\":\"startup_complete\"}\n", false},
        {R"({"type":"pong","seq":18446744073709551615})" "\n", true},
        {R"({"type":"pong","seq":18446744073709551616})" "\n", false},
        {R"({"type":"pong","seq":-1})" "\n", false},
        {R"({"type":"pong","seq":1.0})" "\n", false},
        {R"({"type":"pong","seq":null})" "\n", false},
        {R"({"type":"hello","protocol":1.0,"token":"t"})" "\n", false},
        {R"({"type":"hello","protocol":"1","token":"t"})" "\n", false},
        {R"({"type":"hello","protocol":4294967296,"token":"t"})" "\n", false},
        {R"({"type":"hello","protocol":1})" "\n", false},
        {R"({"type":"hello","protocol":1,"token":"t","token":"t"})" "\n", false},
        {R"({"type":"hello","type":"hello","protocol":1,"token":"t"})" "\n", false},
        {R"({"type":"event","name":"n","props":[]})" "\n", false},
        {R"({"type":"event","name":"n","value":"3"})" "\n", false},
        {props_line(kMaxEventPropsBytes, ":      "), true},
        {props_line(kMaxEventPropsBytes + 1, ":"), false},
        // 127 levels of nesting, the message counting as one, and one more.
        {R"({"type":"event","name":"n","props":{"a":)" + deep + "}}\n", false},
        {R"({"type":"event","name":"n","props":{"a":)" + std::string(125, '[') + std::string(125, ']') + "}}\n",
         true},
        {R"({"protocol":1,"token":"t"})" "\n", false},
        {R"({"type":"Hello","protocol":1,"token":"t"})" "\n", false},
        {R"({"type":7})" "\n", false},
        {" \n", false},
        {R"({"type":"startup_complete"}{"type":"startup_complete"})" "\n", false},
        {R"({"type":"startup_complete"} x)" "\n", false},
    };
    // Only whether the line parses is checked here; the fields are checked in
    // GameLinkMessages.EventFields.
    for (const auto& c : cases) EXPECT_EQ(parse_game_message(c.line).has_value(), c.valid) << c.line;
}

TEST(GameLinkMessages, EventFields) {
    // value comes out as a double, client_ts is kept as the raw string even when it is not a time,
    // and props keeps the object so that it re-encodes compactly.
    const auto with = parse_game_message(
        R"({"type":"event","name":"game.quest.started","value":3,"client_ts":"soon","props":{"k":[1,"v"]}})" "\n");
    ASSERT_TRUE(with);
    const auto& event = std::get<Event>(*with);
    EXPECT_EQ(event.name, "game.quest.started");
    EXPECT_EQ(event.value, 3.0);
    EXPECT_EQ(event.client_ts, "soon");
    ASSERT_TRUE(event.props);
    EXPECT_EQ(json::write_compact(event.props->object), R"({"k":[1,"v"]})");

    // This line has no line feed and still parses; explicit nulls leave value and props empty.
    const auto bare = parse_game_message(R"({"type":"event","name":"x","value":null,"props":null})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(std::get<Event>(*bare).value);
    EXPECT_FALSE(std::get<Event>(*bare).props);
}

TEST(GameLinkMessages, HelloCheckOrder) {
    // near differs only in its last byte, so the token comparison must look at every byte, not
    // just the length or a prefix.
    std::string near = kToken;
    near.back() = 'b';
    const std::string welcome =
        "{\"type\":\"welcome\",\"consent\":true,\"heartbeat_ms\":5000,\"heartbeat_timeout_ms\":15000,\"grace_ms\":5000}\n";
    struct Case {
        std::string line;
        std::string reply;
    };
    // Any first message other than hello gets expected_hello. A hello is checked for protocol
    // before token, and a token that is shorter, empty or one byte off gets bad_token.
    const Case cases[] = {
        {hello(kToken), welcome},
        {R"({"type":"pong","seq":1})", R"({"type":"reject","reason":"expected_hello"})" "\n"},
        {R"({"type":"event","name":"x"})", R"({"type":"reject","reason":"expected_hello"})" "\n"},
        {R"({"type":"startup_complete"})", R"({"type":"reject","reason":"expected_hello"})" "\n"},
        // A wrong protocol is told before a wrong token.
        {hello("nope", "2"), R"({"type":"reject","reason":"protocol_unsupported"})" "\n"},
        {hello(kToken, "2"), R"({"type":"reject","reason":"protocol_unsupported"})" "\n"},
        {hello(near), R"({"type":"reject","reason":"bad_token"})" "\n"},
        {hello(kToken.substr(1)), R"({"type":"reject","reason":"bad_token"})" "\n"},
        {hello(""), R"({"type":"reject","reason":"bad_token"})" "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_to(c.line), c.reply) << c.line;

    // With consent off, the same valid hello yields a welcome whose consent is false.
    const auto consent_off = check_game_hello(*parse_game_message(hello(kToken)), kToken, false);
    EXPECT_FALSE(std::get<Welcome>(consent_off).consent);
}
