/*
 * Runs the game-link server against a real Unix socket and plays the game's side with RawClient, a
 * blocking socket that buffers what it receives and hands out lines before a deadline. The
 * LinkServer fixture points XDG_RUNTIME_DIR at a temporary folder. start creates the listener and
 * a consent channel and launches the server with short timings; events the server hands on are
 * stored under a mutex for the test thread to read. TearDown aborts the server and waits for its
 * completion promise before the environment is restored. The LinkFolder tests reuse the fixture to
 * check how the runtime folder and the listener are created and guarded.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game_link/pipe.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;
using namespace corvantis::game_link;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A game's end of the link, with plain blocking sockets.
class RawClient {
public:
    // A single attempt: when connect fails, for example because nothing is listening, the socket
    // is closed and nothing is returned.
    static std::optional<RawClient> connect(const stdfs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf writes the path with its terminating NUL and cuts anything that does not fit in
        // sun_path.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return RawClient(fd);
    }
    // The server re-arms a moment after a connection ends.
    static RawClient connect_soon(const stdfs::path& path) {
        // 200 tries 10 ms apart, about two seconds, before giving up with an exception.
        for (int i = 0; i < 200; ++i) {
            if (auto c = connect(path)) return std::move(*c);
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("could not connect to " + path.native());
    }

    // The moved-from object keeps fd -1, so only one destructor closes the socket. Declaring this
    // constructor also deletes the implicit copies.
    RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            // On any error the loop stops and the rest is silently not sent.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The next line without its line feed; none on time-out or at the end of the stream.
    // The waits end as soon as the answer comes: their length only matters on a
    // busy machine, where a mebibyte can take the server a while to read.
    std::optional<std::string> line(std::chrono::milliseconds wait = 10s) {
        // One deadline covers the whole line, however many reads it takes.
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // Lines already buffered come out before any new read, so several lines that arrive in
            // one recv are returned one per call.
            if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string out = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return out;
            }
            if (!fill(until)) return std::nullopt;
        }
    }

    // True when the server closes the stream within the wait; bytes before it are kept.
    bool closed_within(std::chrono::milliseconds wait = 10s) {
        const auto until = std::chrono::steady_clock::now() + wait;
        // Reads until end of stream or the deadline; a peer that is still open when the time runs
        // out gives false.
        while (fill(until)) {
        }
        return eof_;
    }

    const std::string& buffered() const { return buffer_; }
    // Half-closes: the server sees end of stream while the client can still read the reply.
    void shutdown_write() const { ::shutdown(fd_, SHUT_WR); }

private:
    explicit RawClient(int fd) : fd_(fd) {}

    // Returns false once end of stream has been seen, when the deadline has passed, or when poll
    // times out or fails. A recv of 0 or an error marks the end of stream for good.
    bool fill(std::chrono::steady_clock::time_point until) {
        if (eof_) return false;
        // Truncated to whole milliseconds, so less than 1 ms left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string buffer_;
    bool eof_ = false;
};

// The arguments of one call to the server's event callback.
struct Recorded {
    std::string name;
    std::optional<double> value;
    time::Instant at;
    std::optional<json::Value> props;
};

constexpr const char* kWelcome =
    R"({"type":"welcome","consent":true,"heartbeat_ms":5000,"heartbeat_timeout_ms":15000,"grace_ms":5000})";

// One server task with short timings, in a runtime folder of its own.
class LinkServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The current value is saved so that TearDown can restore or unset it; the server then
        // puts its folder inside tmp_.
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
        ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override {
        // Aborting and then waiting up to five seconds for the completion callback keeps the
        // server, whose event callback captures this, from outliving the fixture. ended_ is
        // invalid when start never ran.
        abort_.abort();
        if (ended_.valid()) ended_.wait_for(5s);
        if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }

    // Defaults: ping every second, a 300 ms hello time-out and a 10 s heartbeat, so only tests
    // that ask for it see a heartbeat mid-session.
    void start(std::chrono::milliseconds ping = 1000ms, std::chrono::milliseconds hello_timeout = 300ms,
               std::chrono::milliseconds heartbeat = 10s) {
        auto listener = create_game_link_pipe(runtime_.executor(), ids_.pipe_name);
        ASSERT_TRUE(listener) << listener.error();
        path_ = listener->path();
        // The channel starts with consent on, which is why the welcome says true. The sender stays
        // in consent_ so tests can publish changes or drop it.
        auto [sender, receiver] = consent_channel(true);
        consent_ = std::move(sender);
        GameLinkConfig config{std::move(*listener), ids_.pipe_name, ids_.token, ping, hello_timeout, heartbeat,
                              std::move(receiver), startup_complete_, true,
                              [this](std::string name, std::optional<double> value, time::Instant at,
                                     std::optional<json::Value> props) {
                                  // The callback runs on the runtime's threads while the test
                                  // thread reads recorded_, hence the lock.
                                  std::lock_guard lock(mutex_);
                                  recorded_.push_back({std::move(name), value, at, std::move(props)});
                              }};
        // The promise is held through a shared pointer so that the completion lambda stays
        // copyable while the fixture keeps the future.
        auto done = std::make_shared<std::promise<void>>();
        ended_ = done->get_future();
        abort_ = start_game_link_server(runtime_.executor(), std::move(config), [done] { done->set_value(); });
    }

    std::string hello(std::string_view token) const {
        return R"({"type":"hello","protocol":1,"token":")" + std::string(token) + R"(","game_version":"1.2.0"})" "\n";
    }
    // Connects, sends a hello with the real token and expects exactly the welcome as the first
    // line.
    RawClient welcomed() {
        auto client = RawClient::connect_soon(path_);
        client.send(hello(ids_.token));
        EXPECT_EQ(client.line(), kWelcome);
        return client;
    }

    std::vector<Recorded> recorded() {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    // Polls every 5 ms until count entries are there or the wait runs out, and returns whatever
    // exists, so callers check the size themselves.
    std::vector<Recorded> wait_recorded(std::size_t count, std::chrono::milliseconds wait = 10s) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (recorded().size() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return recorded();
    }

    corvantis::testing::TempDir tmp_;
    Runtime runtime_{Runtime::Options{2, 2}};
    GameLinkIds ids_ = new_game_link_ids();
    stdfs::path path_;
    // Shared with the server, which sets it when the game reports startup_complete.
    std::shared_ptr<std::atomic<bool>> startup_complete_ = std::make_shared<std::atomic<bool>>(false);
    ConsentSender consent_;
    GameLinkAbort abort_;
    std::future<void> ended_;

private:
    std::mutex mutex_;
    std::vector<Recorded> recorded_;
    std::optional<std::string> saved_;
};

}  // namespace

// The silent client is closed by the 300 ms hello time-out (at least 250 ms is allowed for timer
// slack) and receives nothing. The listener then takes a new connection and welcomes it, and with
// the default one-second ping the first ping carries seq 1.
TEST_F(LinkServer, SilenceTimesOutThenTheLinkRearmsAndWelcomes) {
    start();
    // The socket lives in a "corvantis" folder under XDG_RUNTIME_DIR and is named after the pipe.
    EXPECT_EQ(path_, tmp_ / "corvantis" / ids_.pipe_name);
    auto silent = RawClient::connect_soon(path_);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed_within());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    EXPECT_EQ(silent.buffered(), "");

    auto game = welcomed();
    EXPECT_EQ(game.line(), R"({"type":"ping","seq":1})");
    EXPECT_TRUE(recorded().empty());  // no heartbeat for a failed handshake
}

TEST_F(LinkServer, RejectsThenWelcomesOnALaterConnection) {
    start();
    struct Case {
        std::string first;
        std::string reply;
    };
    // Each case uses a fresh connection: exactly one reject line and then a close, while the
    // listener stays available for the next case.
    const Case cases[] = {
        {"not json\n", R"({"type":"reject","reason":"bad_message"})"},
        {hello(std::string(64, '0')), R"({"type":"reject","reason":"bad_token"})"},
        {R"({"type":"startup_complete"})" "\n", R"({"type":"reject","reason":"expected_hello"})"},
        // The end of the stream completes a cut line.
        {R"({"type":"hello","protocol":2,"token":"x"})", R"({"type":"reject","reason":"protocol_unsupported"})"},
    };
    for (const auto& c : cases) {
        auto client = RawClient::connect_soon(path_);
        client.send(c.first);
        // The unterminated line needs the write side closed so that the server sees end of stream.
        if (!c.first.ends_with('\n')) client.shutdown_write();
        EXPECT_EQ(client.line(), c.reply) << c.first;
        EXPECT_TRUE(client.closed_within()) << c.first;
    }
    auto game = welcomed();
}

TEST_F(LinkServer, ClosesWithoutReplyOnBadBytesOrAnOversizedHello) {
    // A hello time-out far beyond what reading a mebibyte takes, even on a busy
    // machine, so that only the size limit can close in the first half of it.
    constexpr auto hello_timeout = 20s;
    // The one-second ping matches start's default; only the hello time-out is raised.
    start(1000ms, hello_timeout);
    {
        auto client = RawClient::connect_soon(path_);
        // The token holds a raw 0xff byte; the server closes without sending a reject.
        client.send("{\"type\":\"hello\",\"token\":\"\xff\"}\n");
        EXPECT_TRUE(client.closed_within());
        EXPECT_EQ(client.buffered(), "");
    }
    {
        auto client = RawClient::connect_soon(path_);
        // One byte past a mebibyte with no line feed: the line limit, not the hello time-out, must
        // end the connection, so it has to close within half of the time-out.
        client.send(std::string(kMiB + 1, ' '));
        EXPECT_TRUE(client.closed_within(hello_timeout / 2));
        EXPECT_EQ(client.buffered(), "");
    }
    auto game = welcomed();
}

TEST_F(LinkServer, OneClientAtATime) {
    start();
    {
        auto first = RawClient::connect_soon(path_);
        // Gives the server time to accept the first client before the probe.
        std::this_thread::sleep_for(50ms);
        // While a client is connected, further connects fail, yet the socket file stays in place.
        EXPECT_FALSE(RawClient::connect(path_));  // during the handshake
        first.send(hello(ids_.token));
        EXPECT_EQ(first.line(), kWelcome);
        EXPECT_FALSE(RawClient::connect(path_));  // during the session
        EXPECT_TRUE(stdfs::is_socket(path_));
    }
    auto second = welcomed();
}

// With a 100 ms ping, the first ping must arrive well under 500 ms and seq counts up by one. The
// welcome on the new connection shows seq starting at 1 again.
TEST_F(LinkServer, PingsCountPerConnection) {
    start(100ms);
    {
        auto game = welcomed();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(game.line(), R"({"type":"ping","seq":1})");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
        EXPECT_EQ(game.line(), R"({"type":"ping","seq":2})");
        EXPECT_EQ(game.line(), R"({"type":"ping","seq":3})");
        game.send(R"({"type":"pong","seq":99})" "\n");
    }
    auto again = welcomed();
    EXPECT_EQ(again.line(), R"({"type":"ping","seq":1})");
}

// The second hello and the garbage line are dropped without ending the session, and a CRLF ending
// is accepted. Exactly three events are recorded.
TEST_F(LinkServer, HandsEventsOnAndRaisesStartupComplete) {
    start();
    auto game = RawClient::connect_soon(path_);
    // Hello and the first messages in one write: they follow the welcome.
    game.send(hello(ids_.token) +
              R"({"type":"event","name":"game.quest.started","value":3,"client_ts":"2024-05-01T12:00:00+02:00","props":{"q":"a"}})" "\n"
              R"({"type":"hello","protocol":1,"token":"again"})" "\n"
              "garbage\n"
              R"({"type":"event","name":"game.session.firstinput","client_ts":"yesterday"})" "\r\n");
    EXPECT_EQ(game.line(), kWelcome);
    const auto before = time::now();
    game.send(R"({"type":"startup_complete"})" "\n" R"({"type":"startup_complete"})" "\n"
              R"({"name":"game.quest.completed","type":"event","client_ts":null})" "\n");
    const auto events = wait_recorded(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "game.quest.started");
    EXPECT_EQ(events[0].value, 3.0);
    // The client time is converted to UTC: 12:00 at +02:00 becomes 10:00Z.
    EXPECT_EQ(time::format_rfc3339_z(events[0].at), "2024-05-01T10:00:00Z");
    EXPECT_EQ(json::write_compact(*events[0].props), R"({"q":"a"})");
    EXPECT_EQ(events[1].name, "game.session.firstinput");
    EXPECT_FALSE(events[1].value);
    EXPECT_FALSE(events[1].props);
    // A client_ts of "yesterday" or null leaves the receive time. The first of these two was sent
    // before before was taken, hence the five-second margin.
    for (const auto* e : {&events[1], &events[2]}) {
        EXPECT_GE(e->at, before - 5s);
        EXPECT_LE(e->at, time::now());
    }
    // Reporting startup_complete twice leaves the flag set.
    EXPECT_TRUE(startup_complete_->load());
}

TEST_F(LinkServer, WhatAGameSendsIsBoundedInTheLogAndTheQueue) {
    corvantis::testing::capture_logs();
    corvantis::testing::clear_logged_events();
    // The server's own hello time-out: what a busy machine needs to read this
    // hello is not what the test is about.
    start(1000ms, kDefaultHelloTimeout);
    // The hello's version is about a mebibyte, just under the line limit, and is still accepted.
    auto game = RawClient::connect_soon(path_);
    // A version of almost a mebibyte, which every reconnection would log again.
    game.send(R"({"type":"hello","protocol":1,"token":")" + ids_.token + R"(","game_version":")" +
              std::string(kMiB - 200, 'v') + "\"}\n");
    EXPECT_EQ(game.line(), kWelcome);
    // Props past the limit make the event a bad line, dropped; the next one counts.
    game.send(R"({"type":"event","name":"game.quest.started","props":{"p":")" +
              std::string(kMaxEventPropsBytes, 'x') + "\"}}\n" +
              R"({"type":"event","name":"game.quest.completed","props":{"p":"x"}})" "\n");
    // The first event's props encode to kMaxEventPropsBytes + 8 bytes, over the limit, so only the
    // second is recorded.
    const auto events = wait_recorded(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "game.quest.completed");

    const auto accepted = corvantis::testing::logged("game-link handshake accepted");
    ASSERT_EQ(accepted.size(), 1u);
    const std::string version = accepted[0].fields["game_version"];
    // The logged version is cut to 128 characters, followed by an ellipsis after the closing
    // quote.
    EXPECT_EQ(version, "Some(\"" + std::string(128, 'v') + "\"…)");
}

TEST_F(LinkServer, HeartbeatsFallOnScheduleAndAtTheEnd) {
    // A 10 s ping keeps pings out of the way; heartbeats come every 150 ms.
    start(10s, 300ms, 150ms);
    {
        auto game = welcomed();
        std::this_thread::sleep_for(500ms);
    }
    std::this_thread::sleep_for(200ms);
    const auto beats = recorded();
    // Busy machines delay ticks; a late tick fires once and the schedule holds.
    ASSERT_GE(beats.size(), 3u);
    double total = 0;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        EXPECT_EQ(beats[i].name, "game.session.heartbeat");
        ASSERT_TRUE(beats[i].value);
        // Each value is the time a beat covers. Every beat but the last, which is written when the
        // connection ends, covers more than 0.05.
        if (i + 1 < beats.size()) EXPECT_GT(*beats[i].value, 0.05);
        total += *beats[i].value;
    }
    // The values add up to about the session's length in seconds: a session held for about 500 ms
    // must sum to at least 0.45.
    EXPECT_GE(total, 0.45);
    EXPECT_LT(total, 3.0);
}

TEST_F(LinkServer, OneMebibyteUnfinishedLineIsTheLimit) {
    start();
    {
        auto game = welcomed();
        // Exactly a mebibyte without a line feed is still within the limit.
        game.send(std::string(kMiB, 'x'));
        std::this_thread::sleep_for(100ms);
        // The line feed completes the x line, which is dropped as a bad line, and the event after
        // it is recorded.
        game.send("\n" R"({"type":"event","name":"game.quest.started"})" "\n");
        ASSERT_EQ(wait_recorded(1).size(), 1u);
        // One byte more than a mebibyte closes the connection, and a heartbeat is recorded as the
        // session ends.
        game.send(std::string(kMiB + 1, 'x'));
        EXPECT_TRUE(game.closed_within());
    }
    EXPECT_EQ(wait_recorded(2).back().name, "game.session.heartbeat");
    auto again = welcomed();
}

TEST_F(LinkServer, ConsentChangesReachTheGameAndADroppedSenderEndsTheConnection) {
    start();
    auto game = welcomed();
    EXPECT_EQ(game.line(), R"({"type":"ping","seq":1})");
    // A published change reaches the game as a consent message.
    consent_.publish(false);
    EXPECT_EQ(game.line(), R"({"type":"consent","enabled":false})");
    // Replacing the sender drops the only one, and the server then ends the connection.
    consent_ = ConsentSender();
    EXPECT_TRUE(game.closed_within());
}

TEST_F(LinkServer, AbortStopsTheServerAndRemovesTheSocketFile) {
    start();
    auto game = welcomed();
    ASSERT_TRUE(stdfs::exists(path_));
    abort_.abort();
    // Aborting runs the completion callback within three seconds, removes the socket file and
    // closes the live client.
    ASSERT_EQ(ended_.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(stdfs::exists(path_));
    EXPECT_TRUE(game.closed_within());

    // A listener that never saw a client goes the same way.
    auto idle = create_game_link_pipe(runtime_.executor(), "corvantis-idle");
    ASSERT_TRUE(idle);
    const auto idle_path = idle->path();
    EXPECT_TRUE(stdfs::is_socket(idle_path));
    { auto gone = std::move(*idle); }
    EXPECT_FALSE(stdfs::exists(idle_path));
}

TEST_F(LinkServer, FirstInstanceRefusesAnExistingName) {
    start();
    // A second listener under a name already in use fails and leaves the first one serving.
    auto twin = create_game_link_pipe(runtime_.executor(), ids_.pipe_name);
    EXPECT_FALSE(twin);
    auto game = welcomed();  // the first one is untouched
}

// ---- the runtime folder ----------------------------------------------------------------

class LinkFolder : public LinkServer {};

TEST_F(LinkFolder, RefusesAFolderThatIsNotPrivatelyOurs) {
    const auto folder = tmp_ / "corvantis";
    auto made = platform::game_link_runtime_dir();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, folder);
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // The folder is created readable, writable and enterable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ::chmod(folder.c_str(), 0755);
    // A folder that group or others can read makes the lookup fail.
    EXPECT_FALSE(platform::game_link_runtime_dir());
    ::chmod(folder.c_str(), 0700);

    // Only root can give the folder to another owner and take it back.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), 1, 1), 0);
        EXPECT_FALSE(platform::game_link_runtime_dir());
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }
    stdfs::remove(folder);
    stdfs::create_directory(tmp_ / "elsewhere");
    ::chmod((tmp_ / "elsewhere").c_str(), 0700);
    // A symlink to an otherwise valid folder is refused, and no socket is created in the folder it
    // points to.
    stdfs::create_directory_symlink(tmp_ / "elsewhere", folder);
    auto linked = create_game_link_pipe(runtime_.executor(), "corvantis-x");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(stdfs::is_empty(tmp_ / "elsewhere"));
}

TEST_F(LinkFolder, FallsBackToTmpAndRefusesOverlongPaths) {
    ::unsetenv("XDG_RUNTIME_DIR");
    // Without XDG_RUNTIME_DIR the folder is /tmp/corvantis-<euid>, and it is removed afterwards
    // only if this test created it.
    const stdfs::path fallback = "/tmp/corvantis-" + std::to_string(::geteuid());
    const bool existed = stdfs::exists(fallback);
    auto dir = platform::game_link_runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, fallback);
    if (!existed) stdfs::remove(fallback);

    ::setenv("XDG_RUNTIME_DIR", (tmp_ / std::string(90, 'd')).c_str(), 1);
    // The socket path is at least 90 d's plus "/corvantis/" (11) plus the 42-byte pipe name, past
    // the 108 bytes sun_path holds on Linux, so bind fails.
    stdfs::create_directory(tmp_ / std::string(90, 'd'));
    auto listener = create_game_link_pipe(runtime_.executor(), ids_.pipe_name);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error(), "File name too long (os error 36)");
}

// Runs only as root. The socket sits in a folder open to everyone with mode 0777, so only
// accept_own_user's peer check can turn away a child that runs as another user.
TEST_F(LinkFolder, ClosesPeersOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // A folder anyone may enter, so only the peer check stands in the way.
    const auto open_dir = tmp_ / "open";
    stdfs::create_directory(open_dir);
    ::chmod(tmp_.path().c_str(), 0755);
    ::chmod(open_dir.c_str(), 0777);
    auto listener = platform::GameLinkListener::bind_new(runtime_.executor(), open_dir / "sock");
    ASSERT_TRUE(listener) << listener.error();
    ::chmod((open_dir / "sock").c_str(), 0777);

    // Completes only when a peer of the same user is accepted.
    auto accept = [](platform::GameLinkListener& l) -> asio::awaitable<bool> {
        co_return (co_await l.accept_own_user()).has_value();
    };
    auto accepted = runtime_.spawn(accept(*listener));
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is dropped before the user, since without root the process could no longer
        // change its group. _exit skips the destructors and test teardown inherited from the
        // parent, and exit codes 3, 4 and 5 tell the failures apart.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        auto client = RawClient::connect(open_dir / "sock");
        if (!client) ::_exit(4);
        ::_exit(client->closed_within(3s) ? 0 : 5);  // closed without a word
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The foreign peer did not complete the accept: it is still waiting.
    EXPECT_EQ(accepted.wait_for(100ms), std::future_status::timeout);  // still listening

    auto ours = RawClient::connect(open_dir / "sock");
    ASSERT_TRUE(ours);
    // The test's own connection, which runs as root like the listener, completes the accept with a
    // value.
    ASSERT_EQ(accepted.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(accepted.get());
}
