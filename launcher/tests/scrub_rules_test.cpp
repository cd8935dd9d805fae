/*
 * Table tests for the crash scrubbing rules. is_sensitive_key matches key names, and
 * scrub_user_paths replaces the user name in Windows and Linux profile paths. scrub_text does that
 * first and then masks bearer tokens and email-like words. scrub_key_values masks the values of
 * sensitive query or semicolon pairs, and scrub_text_and_pairs applies both text passes.
 * scrub_json_value walks a JSON value with a chosen text function and either redacts or drops
 * sensitive keys, while scrub_json_map and scrub_string_pair apply fixed choices to a map or a
 * name/value pair. Most table rows pin one boundary of a rule.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "crash/scrub.hpp"

namespace corvantis::crash {
namespace {

// One input and its exact expected output, both views over string literals.
struct TextCase {
    std::string_view in;
    std::string_view out;
};

// Takes a plain function pointer, so any scrub function with this signature can be tabulated; each
// mismatch reports its input.
void expect_cases(std::string (*fn)(std::string_view), const std::vector<TextCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(fn(c.in), c.out) << "input: " << c.in;
}

TEST(ScrubRules, SensitiveKeysAreSubstringMatchesIgnoringAsciiCase) {
    // Matching looks for a substring and ignores ASCII case, so "tokens", "X-Authorization" and
    // "client_secret_key" all hit, while near misses such as "passwd", "auth" and "sess", and the
    // empty key, do not.
    for (std::string_view key : {"password", "sessionToken", "user_email", "X-Authorization", "tokens", "SECRET",
                                 "session_id", "client_secret_key"}) {
        EXPECT_TRUE(is_sensitive_key(key)) << key;
    }
    for (std::string_view key : {"passwd", "pwd", "user", "auth", "sess", "mail", ""}) {
        EXPECT_FALSE(is_sensitive_key(key)) << key;
    }
}

TEST(ScrubRules, WindowsProfilePaths) {
    // A drive letter, a colon, either slash, "Users" in any case and either slash again start a
    // match. The name then runs to the next slash or the end and may contain spaces. An empty or
    // absent name is left alone, and every occurrence in the text is replaced.
    expect_cases(scrub_user_paths, {
        {R"(open C:\Users\alice\AppData\x.log failed)", R"(open C:\Users\<user>\AppData\x.log failed)"},
        {"d:/USERS/bob/Documents", "d:/USERS/<user>/Documents"},
        {R"({"path":"C:\\Users\\carol\\Game"})", R"({"path":"C:\\Users\\<user>\\Game"})"},
        {R"(C:\Users\Jane Doe\Desktop)", R"(C:\Users\<user>\Desktop)"},
        {R"(C:\Users\dave)", R"(C:\Users\<user>)"},
        {R"(C:/Users\erin/x)", R"(C:/Users\<user>/x)"},       // the two separators are chosen independently
        {"C:/Users//x", "C:/Users//x"},                       // empty user name
        {R"(C:\Users\)", R"(C:\Users\)"},                      // nothing after the prefix
        {R"(C:\Users)", R"(C:\Users)"},                        // runs past the end
        {R"(C:\Userz\frank\x)", R"(C:\Userz\frank\x)"},
        {R"(1:\Users\gina\x)", R"(1:\Users\gina\x)"},          // the drive must be a letter
        {R"(C:\Users\a\x and E:\Users\b)", R"(C:\Users\<user>\x and E:\Users\<user>)"},
    });
}

TEST(ScrubRules, LinuxProfilePaths) {
    expect_cases(scrub_user_paths, {
        {"open /home/alice/.local/share/x.log failed", "open /home/<user>/.local/share/x.log failed"},
        {"/home/bob", "/home/<user>"},
        {R"({"dir":"/home/carol/Games"})", R"({"dir":"/home/<user>/Games"})"},
        {"file:///home/dave/x", "file:///home/<user>/x"},
        {"cwd=/home/erin", "cwd=/home/<user>"},
        {"/home//x", "/home//x"},                                     // empty user name
        {"/home/", "/home/"},
        {"https://example.com/home/index.html", "https://example.com/home/index.html"},  // not a profile root
        {"/srv/home/frank/x", "/srv/home/frank/x"},
        {"/Home/gina/x", "/Home/gina/x"},                             // case matters on Linux
        {"/root/.config/x", "/root/.config/x"},                       // names no person
    });
}

TEST(ScrubRules, TextBearerWords) {
    // The keyword matches in any case, but only as a whole word followed by whitespace. The next
    // run of non-space characters becomes <redacted> and the whitespace in between is kept. With
    // no token after it, or a colon attached, nothing changes; in "bearer bearer x" the second
    // bearer is the token, so x stays.
    expect_cases(scrub_text, {
        {"Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
        {"BEARER \t\n  tok rest", "BEARER \t\n  <redacted> rest"},
        {"bearer: tok", "bearer: tok"},                               // keyword must be the whole word
        {"ends with bearer", "ends with bearer"},
        {"bearer   ", "bearer   "},
        {"bearer bearer x", "bearer <redacted> x"},
        {"bearer a@b.c", "bearer <redacted>"},
    });
}

TEST(ScrubRules, TextEmailWords) {
    // An email word needs a character before its first @ and a dot after it that is not the last
    // character. Surrounding punctuation such as angle brackets, parentheses, a trailing comma or
    // period is consumed with the word, while other whitespace survives.
    expect_cases(scrub_text, {
        {"mail jane@example.com.", "mail <redacted-email>"},
        {"to <jane@example.com>, cc", "to <redacted-email> cc"},
        {"(jane@example.com)", "<redacted-email>"},
        {"@example.com", "@example.com"},                              // at sign first
        {"jane@localhost", "jane@localhost"},                          // no dot after the at sign
        {"first.last@localhost", "first.last@localhost"},              // the only dot is before it
        {"a@b@c.d", "<redacted-email>"},                               // the first at sign counts
        {"x@y.", "x@y."},                                              // the dot is only trailing
        {"keep  two\r\nspaces", "keep  two\r\nspaces"},
    });
}

TEST(ScrubRules, PathsAreScrubbedBeforeWords) {
    // The path pass runs first, so an email-like user name inside a profile path becomes <user>,
    // not <redacted-email>.
    EXPECT_EQ(scrub_text(R"(C:\Users\jane@example.com\AppData)"), R"(C:\Users\<user>\AppData)");
    EXPECT_EQ(scrub_text("/home/jane@example.com/x"), "/home/<user>/x");
}

TEST(ScrubRules, KeyValuePairs) {
    // A key counts only right after ?, & or ;, and its value ends at the next &, ;, #, whitespace
    // or quote, as the rows show. An empty value still becomes <redacted>, and a key without "="
    // is left alone.
    expect_cases(scrub_key_values, {
        {"http://127.0.0.1:5000/cb?code=abc&state=xyz&session_id=s3cr3t#frag",
         "http://127.0.0.1:5000/cb?code=abc&state=xyz&session_id=<redacted>#frag"},
        {"/cb?token=&page=2", "/cb?token=<redacted>&page=2"},
        {"token=abc", "token=abc"},                                    // no separator before the key
        {"see token=abc", "see token=abc"},
        {"/cb?Access_TOKEN=abc def", "/cb?Access_TOKEN=<redacted> def"},
        {"a;password=p1;b=2", "a;password=<redacted>;b=2"},
        {"?token=a&secret=b", "?token=<redacted>&secret=<redacted>"},  // the ending "&" starts the next key
        {"?token", "?token"},                                          // no "="
        {"?=x&token", "?=x&token"},
        {"?user-token%5B%5D=v'", "?user-token%5B%5D=<redacted>'"},
    });
    // All three passes in one string: bearer token, query pair and email.
    EXPECT_EQ(scrub_text_and_pairs("Bearer t1 ?password=p2 a@b.io"),
              "Bearer <redacted> ?password=<redacted> <redacted-email>");
}

TEST(ScrubRules, JsonValueInBothModes) {
    const auto in = json::Value::parse(
        R"({"auth_token":{"nested":1},"count":3,"list":[{"note":"mail a@b.io","on":true}],"user":"/home/x/y"})");
    // Redact replaces a sensitive key's whole value, even an object, with the string <redacted>,
    // while Remove drops the key. Other strings at any depth, arrays included, go through the
    // given text function, and numbers and booleans pass unchanged.
    EXPECT_EQ(scrub_json_value(in, scrub_text, SensitiveKeyMode::Redact),
              json::Value::parse(R"({"auth_token":"<redacted>","count":3,)"
                                 R"("list":[{"note":"mail <redacted-email>","on":true}],"user":"/home/<user>/y"})"));
    EXPECT_EQ(scrub_json_value(in, scrub_text, SensitiveKeyMode::Remove),
              json::Value::parse(R"({"count":3,"list":[{"note":"mail <redacted-email>","on":true}],)"
                                 R"("user":"/home/<user>/y"})"));
    // A bare string is scrubbed with whichever text function is passed, so pairs are masked only
    // when scrub_text_and_pairs is chosen.
    EXPECT_EQ(scrub_json_value(json::Value("?token=t"), scrub_text_and_pairs, SensitiveKeyMode::Redact),
              json::Value("?token=<redacted>"));
    EXPECT_EQ(scrub_json_value(json::Value(1.5), scrub_text, SensitiveKeyMode::Remove), json::Value(1.5));

    // Objects come out as key-sorted maps, however they were built.
    const auto unsorted = json::Value::parse(R"({"z":1,"token":"t","b":{"y":[{"d":1,"c":2}],"a":"x"}})");
    EXPECT_EQ(json::write_compact(scrub_json_value(unsorted, scrub_text, SensitiveKeyMode::Redact)),
              R"({"b":{"a":"x","y":[{"c":2,"d":1}]},"token":"<redacted>","z":1})");
    EXPECT_EQ(json::write_compact(scrub_json_value(unsorted, scrub_text, SensitiveKeyMode::Remove)),
              R"({"b":{"a":"x","y":[{"c":2,"d":1}]},"z":1})");
    auto map = unsorted;
    // Edits the value in place and, by this result, redacts sensitive keys rather than removing
    // them.
    scrub_json_map(map);
    EXPECT_EQ(json::write_compact(map), R"({"b":{"a":"x","y":[{"c":2,"d":1}]},"token":"<redacted>","z":1})");
}

TEST(ScrubRules, JsonMapInPlaceAndStringPairs) {
    auto map = json::Value::parse(
        R"({"password":"p","nested":{"email":"a@b.io","url":"/cb?session=s"},"n":7,"plain":"x"})");
    scrub_json_map(map);
    // Sensitive keys are redacted at every depth, as "email" shows, and other strings also get
    // their query pairs masked, as "url" shows.
    EXPECT_EQ(map, json::Value::parse(R"({"n":7,"nested":{"email":"<redacted>","url":"/cb?session=<redacted>"},)"
                                      R"("password":"<redacted>","plain":"x"})"));

    using Pair = std::pair<std::string, std::string>;
    // A sensitive name hides the whole value, whatever it holds.
    EXPECT_EQ(scrub_string_pair("X-Session", "abc"), Pair("X-Session", "<redacted>"));
    // Only scrub_text for the value: query pairs stay.
    EXPECT_EQ(scrub_string_pair("page", "a@b.io ?token=t"),
              Pair("page", "<redacted-email> ?token=t"));
}

}  // namespace
}  // namespace corvantis::crash
