/*
 * Exercises the HTTP client end to end against local test servers. Each test starts an HttpServer,
 * or a listener that never answers, and builds a Client from a ClientOptions profile. It then
 * sends Request values and checks the response, or the Error's kind, flags and message. The tests
 * cover per-profile user agents, bodies and auth headers, the three kinds of time-out, redirect
 * limits and credential stripping, and streaming with early stop. They also cover cancellation
 * from another thread, the trust store named by SSL_CERT_FILE, refusal of malformed requests,
 * error texts and one client shared across threads.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono_literals;
using corvantis::http::Client;
using corvantis::http::ClientOptions;
using corvantis::http::Error;
using corvantis::http::ErrorKind;
using corvantis::http::Request;
using corvantis::http::ResponseHead;
using corvantis::testing::HttpServer;
using corvantis::testing::SilentListener;

namespace {

// Builds a client and records a failed build with its cause. Callers use it only where building is
// expected to succeed.
Client make_client(ClientOptions options = {}) {
    auto c = Client::build(std::move(options));
    EXPECT_TRUE(c.has_value()) << c.error().message_with_cause();
    return std::move(*c);
}

// Wall time since start in whole milliseconds, used to check that time-outs end requests promptly.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

// Every profile returns a 404 as a normal response with status, headers and raw body. Only the
// four launcher profiles send a User-Agent; telemetry and crash uploads send none. Header lookup
// ignores case, and text() replaces bytes that are not valid UTF-8 while body keeps them as sent.
TEST(HttpClient, AnswersStatusHeadersAndBodyWithEachProfilesUserAgent) {
    HttpServer server;
    server.get("/thing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_header("X-Extra", "one");
        res.set_content("missing \xFF", "text/plain");
    });
    struct Case { const char* name; ClientOptions options; std::optional<std::string> agent; };
    const Case cases[] = {
        {"backend", ClientOptions::backend(), "corvantis-launcher/0.16.6"},
        {"install", ClientOptions::install(), "corvantis-launcher/0.16.6"},
        {"chunk", ClientOptions::chunk(), "corvantis-launcher/0.16.6"},
        {"floor", ClientOptions::floor(), "corvantis-launcher/0.16.6"},
        {"telemetry", ClientOptions::telemetry(), std::nullopt},
        {"crash", ClientOptions::crash_upload(), std::nullopt},
    };
    for (const auto& c : cases) {
        Client client = make_client(c.options);
        auto r = client.send(Request::get(server.url("/thing")));
        ASSERT_TRUE(r) << c.name << ": " << r.error().message_with_cause();
        // A refused status is an answer, not a failure: the callers map it.
        EXPECT_EQ(r->status, 404) << c.name;
        EXPECT_EQ(r->header("x-extra"), "one") << c.name;
        EXPECT_EQ(r->body, "missing \xFF") << c.name;
        EXPECT_EQ(r->text(), "missing \xEF\xBF\xBD") << c.name;
        // back() is this case's request, since each case sends exactly one.
        EXPECT_EQ(server.requests().back().header("User-Agent"), c.agent) << c.name;
    }
}

TEST(HttpClient, PostsJsonAndFormBodiesWithBearerOnlyWhenGiven) {
    HttpServer server;
    server.post("/p", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    Client client = make_client(ClientOptions::backend());

    // bearer adds the Bearer prefix and keeps the space inside the token; json sets the content
    // type.
    auto r = client.send(Request::post(server.url("/p")).json(R"({"a":1})").bearer("tok en"));
    ASSERT_TRUE(r) << r.error().message_with_cause();
    EXPECT_EQ(r->status, 204);
    r = client.send(Request::post(server.url("/p")).form({{"code", "a b&c"}, {"x", "é"}}));
    ASSERT_TRUE(r);
    r = client.send(Request::post(server.url("/p")));
    ASSERT_TRUE(r);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].headers.count("Authorization"), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok en");
    // Form encoding turns the space into +, escapes & and percent-encodes the UTF-8 bytes of the
    // non-ASCII character.
    EXPECT_EQ(reqs[1].body, "code=a+b%26c&x=%C3%A9");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[1].headers.count("Authorization"), 0u);
    // A POST without a body still states a zero Content-Length.
    EXPECT_EQ(reqs[2].body, "");
    EXPECT_EQ(reqs[2].header("Content-Length"), "0");
}

// read_timeout bounds each wait for data, total_timeout the whole exchange and connect_timeout the
// connection. A stall before the head is a request error and a stall after it a body error. A
// connect time-out also sets connect, and every case must end within 4 s.
TEST(HttpClient, TimeOutsOfEachKind) {
    HttpServer server;
    server.stall("/stall");
    server.drip("/drip", std::string(12, 'x'), 100ms);  // about 1.2 s in all
    server.drip("/slow", "abc", 2s);
    SilentListener silent;

    // Copies a profile and applies one change to the copy.
    auto with = [](ClientOptions o, auto change) { change(o); return o; };
    struct Case {
        const char* name;
        ClientOptions options;
        std::string url;
        bool ok;
        ErrorKind kind;
        bool connect;
    };
    // /slow waits 2 s between pieces, so a 400 ms read limit fires after the head arrives. /drip
    // takes about 1.2 s in all, so a 500 ms whole-request limit fires during the body. Its 100 ms
    // gaps never reach a 700 ms read limit.
    const Case cases[] = {
        // A server that takes the request and never answers.
        {"read, no head", with(ClientOptions::install(), [](auto& o) { o.read_timeout = 400ms; }),
         server.url("/stall"), false, ErrorKind::request, false},
        {"backend, no head", with(ClientOptions::backend(), [](auto& o) { o.read_timeout = 400ms; }),
         server.url("/stall"), false, ErrorKind::request, false},
        {"whole request, no head", with(ClientOptions::floor(), [](auto& o) { o.total_timeout = 400ms; }),
         server.url("/stall"), false, ErrorKind::request, false},
        // Data keeps coming faster than the read time-out: no overall limit.
        {"read, steady drip", with(ClientOptions::install(), [](auto& o) { o.read_timeout = 700ms; }),
         server.url("/drip"), true, ErrorKind::request, false},
        // The head arrived, then the body went quiet.
        {"read, silent body", with(ClientOptions::install(), [](auto& o) { o.read_timeout = 400ms; }),
         server.url("/slow"), false, ErrorKind::body, false},
        // The head arrived, the body is too slow for the whole-request limit.
        {"whole request, drip", with(ClientOptions::floor(), [](auto& o) { o.total_timeout = 500ms; }),
         server.url("/drip"), false, ErrorKind::body, false},
        {"connect", with(ClientOptions::install(), [](auto& o) { o.connect_timeout = 300ms; }),
         silent.url("/x"), false, ErrorKind::request, true},
    };
    for (const auto& c : cases) {
        Client client = make_client(c.options);
        const auto start = std::chrono::steady_clock::now();
        auto r = client.send(Request::get(c.url));
        EXPECT_LT(since(start), 4s) << c.name;
        // Only the steady drip should succeed, with all 12 bytes.
        if (c.ok) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message_with_cause();
            EXPECT_EQ(r->body, std::string(12, 'x'));
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message_with_cause();
        EXPECT_TRUE(r.error().timeout) << c.name;
        EXPECT_EQ(r.error().connect, c.connect) << c.name;
        EXPECT_EQ(r.error().url, c.url) << c.name;
    }
}

TEST(HttpClient, WholeRequestLimitSpansTheRedirectChain) {
    // Each hop answers well within the limit; the chain as a whole does not.
    HttpServer server;
    // Each hop sleeps 300 ms before redirecting, so the chain needs 900 ms against a 500 ms limit.
    // Time runs out while the second hop is still sleeping.
    for (int i = 0; i < 3; ++i) {
        server.get("/hop" + std::to_string(i), [i](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(300ms);
            res.status = 302;
            res.set_header("Location", "/hop" + std::to_string(i + 1));
        });
    }
    server.reply("/hop3", 200, "arrived");
    ClientOptions options = ClientOptions::floor();
    options.total_timeout = 500ms;
    Client client = make_client(options);

    const auto start = std::chrono::steady_clock::now();
    auto r = client.send(Request::get(server.url("/hop0")));
    ASSERT_FALSE(r) << "the chain took " << since(start).count() << " ms";
    // Well before the 900 ms that the hops add up to, with room for a loaded machine.
    EXPECT_LT(since(start), 2s);
    EXPECT_TRUE(r.error().timeout);
    EXPECT_EQ(r.error().kind, ErrorKind::request);
    // The hop that was waiting when the time ran out.
    EXPECT_TRUE(r.error().message().starts_with("error sending request for url (" + server.url("/hop")))
        << r.error().message();
}

// Redirects are counted per request. Relative and absolute Location values are both followed, and
// url reports the final address.
TEST(HttpClient, FollowsRedirectsUpToTheLimit) {
    HttpServer server;
    server.redirect("/a", "/b", 301);
    server.redirect("/b", server.url("/c"), 307);
    server.reply("/c", 200, "end");
    for (int i = 0; i < 11; ++i)
        server.redirect("/loop" + std::to_string(i), "/loop" + std::to_string(i + 1));
    server.reply("/loop11", 200, "too far");
    // Registered after the loop, this reply takes the place of /loop10's redirect, which the first
    // loop assertion relies on.
    server.reply("/loop10", 200, "just in reach");
    Client client = make_client();

    auto r = client.send(Request::get(server.url("/a")));
    ASSERT_TRUE(r) << r.error().message_with_cause();
    EXPECT_EQ(r->body, "end");
    EXPECT_EQ(r->url, server.url("/c"));

    // Ten redirects are followed; the eleventh is refused.
    r = client.send(Request::get(server.url("/loop0")));
    ASSERT_TRUE(r) << r.error().message_with_cause();
    EXPECT_EQ(r->body, "just in reach");
    // /loop10 redirects again. From /loop1 that is still ten redirects, but from /loop0 it is
    // eleven, and the refusal names /loop10, the URL whose redirect was not followed.
    server.redirect("/loop10", "/loop11");
    r = client.send(Request::get(server.url("/loop1")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "too far");
    r = client.send(Request::get(server.url("/loop0")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::redirect);
    EXPECT_EQ(r.error().message(), "error following redirect for url (" + server.url("/loop10") + ")");
}

// 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 resend the same method and
// body. The /to handler echoes method and body, so the reply shows which happened.
TEST(HttpClient, RedirectedPostKeepsOrDropsItsBodyByStatus) {
    HttpServer server;
    for (int code : {301, 302, 303, 307, 308}) {
        const std::string from = "/from" + std::to_string(code);
        server.post(from, [code](const httplib::Request&, httplib::Response& res) {
            res.status = code;
            res.set_header("Location", "/to");
        });
    }
    auto record = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + " " + req.body, "text/plain");
    };
    server.get("/to", record);
    server.post("/to", record);
    Client client = make_client();
    const std::pair<int, std::string> cases[] = {
        {301, "GET "}, {302, "GET "}, {303, "GET "}, {307, "POST {}"}, {308, "POST {}"}};
    for (const auto& [code, expected] : cases) {
        auto r = client.send(Request::post(server.url("/from" + std::to_string(code))).json("{}"));
        ASSERT_TRUE(r) << code;
        EXPECT_EQ(r->body, expected) << code;
    }
}

TEST(HttpClient, AuthorizationNeverFollowsARedirectToAnotherHost) {
    HttpServer server;
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.has_header("Authorization") ? req.get_header_value("Authorization") : "none",
                        "text/plain");
    };
    server.get("/same", echo);
    server.get("/other", echo);
    server.redirect("/to-same", "/same");
    server.redirect("/to-other", server.url_on("localhost", "/other"));
    // Leaving the origin and coming back does not restore the credential.
    server.redirect("/away-and-back", server.url_on("localhost", "/to-same-abs"));
    server.redirect("/to-same-abs", server.url("/same"));
    Client client = make_client(ClientOptions::backend());

    const std::pair<const char*, const char*> cases[] = {
        {"/to-same", "Bearer secret"}, {"/to-other", "none"}, {"/away-and-back", "none"}};
    for (const auto& [path, seen] : cases) {
        auto r = client.send(Request::get(server.url(path)).bearer("secret").header("Cookie", "c=1"));
        ASSERT_TRUE(r) << path << ": " << r.error().message_with_cause();
        EXPECT_EQ(r->body, seen) << path;
    }
    // Checks the raw requests: none that reached the localhost name carried the Authorization or
    // Cookie header.
    for (const auto& req : server.requests()) {
        if (req.header("Host")->starts_with("localhost")) {
            EXPECT_FALSE(req.header("Authorization")) << req.path;
            EXPECT_FALSE(req.header("Cookie")) << req.path;
        }
    }
}

// stream reports the head once, for the final response after redirects, then hands body pieces to
// the receiver until it returns false.
TEST(HttpClient, StreamsTheFinalBodyAndCanStop) {
    HttpServer server;
    const std::string big(256 * 1024, 'z');
    server.reply("/big", 200, big, "application/octet-stream");
    server.redirect("/moved", "/big");
    Client client = make_client(ClientOptions::chunk());

    std::vector<std::uint16_t> heads;
    std::string got;
    auto head = client.stream(
        Request::get(server.url("/moved")),
        [&](const ResponseHead& h) {
            heads.push_back(h.status);
            EXPECT_EQ(h.url, server.url("/big"));
            return true;
        },
        [&](std::string_view piece) { got.append(piece); return true; });
    ASSERT_TRUE(head) << head.error().message_with_cause();
    EXPECT_EQ(heads, std::vector<std::uint16_t>{200});  // the redirect is not shown
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(got, big);

    // Returning false from the body receiver ends with a stopped error that keeps the 200 status,
    // before all 262144 bytes are read.
    std::size_t seen = 0;
    head = client.stream(
        Request::get(server.url("/big")), [](const ResponseHead&) { return true; },
        [&](std::string_view piece) { seen += piece.size(); return seen < 1000; });
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::stopped);
    EXPECT_EQ(head.error().status, 200);
    EXPECT_LT(seen, big.size());

    // A receiver's exception comes back out of the call, and the client stays usable.
    EXPECT_THROW((void)client.stream(
                     Request::get(server.url("/big")), [](const ResponseHead&) { return true; },
                     [](std::string_view) -> bool { throw std::runtime_error("disk full"); }),
                 std::runtime_error);
    EXPECT_TRUE(client.send(Request::get(server.url("/big"))));

    // Stopping at the head reads nothing of the body.
    seen = 0;
    // Declining the head stops before any body piece is delivered.
    head = client.stream(
        Request::get(server.url("/big")), [](const ResponseHead& h) { return h.status != 200; },
        [&](std::string_view piece) { seen += piece.size(); return true; });
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::stopped);
    EXPECT_EQ(seen, 0u);
}

// The canceller waits until the server has seen this request, then 200 ms more, so the flag is
// raised mid-request. /stall would never end on its own, and /drip's 100 pieces 50 ms apart would
// take about 5 s.
TEST(HttpClient, CancelFromAnotherThreadEndsAStalledRequest) {
    HttpServer server;
    server.stall("/stall");
    server.drip("/drip", std::string(100, 'd'), 50ms);
    Client client = make_client(ClientOptions::chunk());
    for (const char* path : {"/stall", "/drip"}) {
        std::atomic<bool> cancel{false};
        std::thread canceller([&] {
            server.wait_for_requests(server.request_count() + 1, 2s);
            std::this_thread::sleep_for(200ms);
            cancel = true;
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = client.send(Request::get(server.url(path)).cancel_flag(&cancel));
        canceller.join();
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, ErrorKind::cancelled) << path;
        // The stalled request has no timeout of its own; only the flag can end it.
        // The bound leaves room for a loaded machine.
        EXPECT_LT(since(start), 10s) << path;
    }
    // A flag already raised sends nothing.
    std::atomic<bool> raised{true};
    const auto before = server.request_count();
    // A flag raised before sending ends the call as cancelled, and the server sees no new request.
    auto r = client.send(Request::get(server.url("/drip")).cancel_flag(&raised));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(server.request_count(), before);
}

// Each case builds its own client after trust_test_ca, and the test server's certificate is
// accepted under both the IP and the localhost name. After distrust_test_ca a new client fails
// while connecting, with a request error.
TEST(HttpClient, HttpsTrustsTheCaThatSslCertFileNames) {
    HttpServer server(HttpServer::Tls::on);
    server.reply("/secure", 200, "tls ok");
    for (const char* host : {"127.0.0.1", "localhost"}) {
        corvantis::testing::trust_test_ca();
        Client trusting = make_client();
        auto r = trusting.send(Request::get(server.url_on(host, "/secure")));
        ASSERT_TRUE(r) << host << ": " << r.error().message_with_cause();
        EXPECT_EQ(r->body, "tls ok");
    }

    corvantis::testing::distrust_test_ca();
    Client plain = make_client();
    auto r = plain.send(Request::get(server.url("/secure")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::request);
    EXPECT_TRUE(r.error().connect);
    EXPECT_EQ(r.error().message(), "error sending request for url (" + server.url("/secure") + ")");

    ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    // A CA path that does not exist makes Client::build itself fail with a builder error, so trust
    // is read when the client is built.
    auto broken = Client::build();
    // Called before the assertion, which returns early on failure, so the environment is reset
    // either way.
    corvantis::testing::distrust_test_ca();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::builder);
    EXPECT_EQ(broken.error().message(), "builder error");
}

TEST(HttpClient, RefusesUnsafeHeadersAndUrlsBeforeSending) {
    HttpServer server;
    server.reply("/x", 200, "x");
    Client client = make_client();
    const std::string url = server.url("/x");
    // Each of these is refused as a builder error before anything is sent: control characters or
    // NUL in a header value, a malformed or empty header name, CRLF inside the URL, a non-HTTP
    // scheme and an unparsable URL. No error text repeats the token.
    const std::vector<Request> cases = {
        Request::get(url).bearer("tok\r\nX-Injected: 1"),
        Request::get(url).bearer("tok\n"),
        Request::get(url).bearer(std::string("tok\0en", 6)),
        Request::get(url).header("Bad Name", "v"),
        Request::get(url).header("", "v"),
        Request::get(url + "\r\nHost: evil"),
        Request::get("ftp://127.0.0.1/x"),
        Request::get("file:///etc/passwd"),
        Request::get("not a url"),
    };
    for (const auto& req : cases) {
        auto r = client.send(req);
        ASSERT_FALSE(r) << req.url;
        EXPECT_EQ(r.error().kind, ErrorKind::builder) << req.url;
        EXPECT_TRUE(r.error().message().starts_with("builder error for url (")) << req.url;
        EXPECT_EQ(r.error().message_with_cause().find("tok"), std::string::npos);
    }
    EXPECT_EQ(server.request_count(), 0u);
    // An empty value is a valid header, not a refused one.
    EXPECT_TRUE(client.send(Request::get(url).header("X-Empty", "")));
}

// /short ends the connection before the body is complete, giving a body error that keeps status
// 200 and is not a time-out.
TEST(HttpClient, FailureTextsAndKinds) {
    HttpServer server;
    server.close_early("/short", 1000, std::string(10, 's'));
    std::string refused_url;
    {
        HttpServer gone;
        // gone is destroyed at the end of this block, so its URL points at a closed port.
        refused_url = gone.url("/x");
    }
    Client client = make_client();

    auto r = client.send(Request::get(server.url("/short")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::body);
    EXPECT_EQ(r.error().status, 200);
    EXPECT_FALSE(r.error().timeout);
    EXPECT_EQ(r.error().message(), "error reading a body from connection for url (" + server.url("/short") + ")");

    r = client.send(Request::get(refused_url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::request);
    EXPECT_TRUE(r.error().connect);
    EXPECT_FALSE(r.error().status);
    EXPECT_EQ(r.error().message(), "error sending request for url (" + refused_url + ")");
    // message_with_cause is the message followed by a colon, a space and the cause.
    EXPECT_TRUE(r.error().message_with_cause().starts_with(r.error().message() + ": "));

    // status_error calls 4xx a client error and 5xx a server error, and names the status and URL.
    const std::pair<Error, std::string> texts[] = {
        {Error::decode("expected value at line 1 column 1"), "error decoding response body"},
        {corvantis::http::status_error(ResponseHead{404, {}, "http://h/p"}),
         "HTTP status client error (404) for url (http://h/p)"},
        {corvantis::http::status_error(ResponseHead{502, {}, "http://h/p"}),
         "HTTP status server error (502) for url (http://h/p)"},
    };
    for (const auto& [error, text] : texts) EXPECT_EQ(error.message(), text);
}

TEST(HttpClient, ConcurrentRequestsShareOneClientAndReuseConnections) {
    HttpServer server;
    server.get("/n", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_param_value("i"), "text/plain");
    });
    Client client = make_client(ClientOptions::chunk());

    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Eight threads each send ten requests through one client. Each id t*100+i is unique; thread
    // 3's fifth request, for example, asks for 304. So 80 matching bodies show that no responses
    // were crossed.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string id = std::to_string(t * 100 + i);
                auto r = client.send(Request::get(server.url("/n?i=" + id)));
                if (r && r->body == id) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 80);

    // Sequential requests from one thread ride one connection.
    const auto before = server.requests().size();
    Client fresh = make_client();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fresh.send(Request::get(server.url("/n?i=1"))));
    auto reqs = server.requests();
    std::set<int> ports;
    for (auto i = before; i < reqs.size(); ++i) ports.insert(reqs[i].remote_port);
    EXPECT_EQ(ports.size(), 1u);
}
