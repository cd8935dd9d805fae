#include "game_link/pipe.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <random>

#include "log/log.hpp"
#include "support/error_text.hpp"
#include "support/utf8.hpp"

namespace corvantis::game_link {

namespace {

constexpr std::string_view kTarget = "corvantis_launcher_lib::game_link::pipe";
constexpr std::size_t kReadChunk = 4096;
// Completion as a tuple holding the error, so waits answer instead of throwing.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using SharedSocket = std::shared_ptr<platform::LinkSocket>;

// An abort reaches a coroutine as a cancelled state; waits that absorb their own
// errors check it here so the task stops at its next wait.
asio::awaitable<void> stop_if_aborted() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

// A wake-up call for a coroutine on the strand: it sleeps until a deadline or
// until someone on the strand calls `notify` (a notify that comes first is kept).
class Wakeup {
public:
    explicit Wakeup(const Strand& strand) : timer_(strand) {}

    void notify() {
        pending_ = true;
        timer_.cancel();
    }

    asio::awaitable<void> wait_until(Clock::time_point deadline) {
        if (!pending_) {
            timer_.expires_at(deadline);
            co_await timer_.async_wait(kAsTuple);
        }
        pending_ = false;
        co_await stop_if_aborted();
    }

private:
    asio::steady_timer timer_;
    bool pending_ = false;
};

// The bounded queue from the reader task to the session; both live on the strand.
class MessageQueue {
public:
    MessageQueue(const Strand& strand, std::weak_ptr<Wakeup> session) : space_(strand), session_(std::move(session)) {}

    // Waits while the queue is full; false once the session is gone.
    asio::awaitable<bool> push(GameMessage message) {
        while (items_.size() >= kMessageQueue && !receiver_closed_) co_await space_.wait_until(Clock::time_point::max());
        if (receiver_closed_) co_return false;
        items_.push_back(std::move(message));
        wake_session();
        co_return true;
    }
    void close_sender() {
        sender_closed_ = true;
        wake_session();
    }

    // A message is waiting, or none will come again.
    bool ready() const { return !items_.empty() || sender_closed_; }
    // The next message; none once the reader has ended and everything is taken.
    std::optional<GameMessage> pop() {
        if (items_.empty()) return std::nullopt;
        GameMessage message = std::move(items_.front());
        items_.pop_front();
        space_.notify();
        return message;
    }
    void close_receiver() {
        receiver_closed_ = true;
        items_.clear();
        space_.notify();
    }

private:
    void wake_session() {
        if (auto wake = session_.lock()) wake->notify();
    }

    std::deque<GameMessage> items_;
    Wakeup space_;
    std::weak_ptr<Wakeup> session_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

// Periodic ticks: the first is due at once; a late tick fires once and the next
// falls back on the schedule counted from the start.
class Ticker {
public:
    Ticker(Clock::time_point start, Clock::duration period)
        : start_(start), period_(std::max(period, Clock::duration(1))), next_(start) {}

    bool due(Clock::time_point now) const { return now >= next_; }
    void consume(Clock::time_point now) { next_ = start_ + ((now - start_) / period_ + 1) * period_; }
    Clock::time_point next() const { return next_; }

private:
    Clock::time_point start_;
    Clock::duration period_;
    Clock::time_point next_;
};

asio::awaitable<bool> write_message(platform::LinkSocket& socket, const LauncherMessage& message) {
    const std::string line = encode_launcher_message(message);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), kAsTuple);
    co_return !ec;
}

void shut_down_reading(platform::LinkSocket& socket) {
    asio::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_receive, ignored);
}

// ---- handshake -----------------------------------------------------------------

enum class FirstLine { line, closed_empty, failed, too_long };

// Bytes up to and including the first line feed, or up to the end of the
// stream; what follows the line stays in `buffered`.
asio::awaitable<FirstLine> read_first_line(platform::LinkSocket& socket, std::string& buffered, std::string& line) {
    std::array<char, kReadChunk> chunk;
    for (;;) {
        if (const auto lf = buffered.find('\n'); lf != std::string::npos) {
            line = buffered.substr(0, lf + 1);
            buffered.erase(0, lf + 1);
            co_return FirstLine::line;
        }
        // A hello has no business being longer than a session line.
        if (buffered.size() > kMaxLineBytes) co_return FirstLine::too_long;
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
        if (ec == asio::error::eof) {
            if (buffered.empty()) co_return FirstLine::closed_empty;
            line = std::move(buffered);
            buffered.clear();
            co_return FirstLine::line;
        }
        if (ec) co_return FirstLine::failed;
        buffered.append(chunk.data(), n);
    }
}

// The game chooses its version text, and the line is logged on every connection:
// only its start goes to the log (and so to the ring and crash reports).
constexpr std::size_t kLoggedVersionBytes = 128;

std::string logged_version(const std::optional<std::string>& text) {
    if (!text) return "None";
    if (text->size() <= kLoggedVersionBytes) return "Some(" + debug_quote(*text) + ")";
    std::size_t cut = kLoggedVersionBytes;
    while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
    return "Some(" + debug_quote(std::string_view(*text).substr(0, cut)) + "…)";
}

// True when the client was welcomed.
asio::awaitable<bool> handshake(platform::LinkSocket& socket, std::string& buffered, const GameLinkConfig& config) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(config.hello_timeout);
    std::string line;
    auto raced = co_await (read_first_line(socket, buffered, line) ||
                           deadline.async_wait(kAsTuple));
    co_await stop_if_aborted();
    if (raced.index() == 1) {
        log::info(kTarget, "game-link handshake timed out before hello");
        co_return false;
    }
    switch (std::get<0>(raced)) {
        case FirstLine::closed_empty: log::debug(kTarget, "game-link peer closed before hello"); co_return false;
        case FirstLine::failed:
        case FirstLine::too_long: co_return false;
        case FirstLine::line: break;
    }
    if (!utf8::valid(line)) co_return false;

    const auto first = parse_game_message(line);
    const LauncherMessage reply =
        first ? check_game_hello(*first, config.token, config.consent) : LauncherMessage(Reject{RejectReason::bad_message});
    if (!co_await write_message(socket, reply)) co_return false;
    if (const auto* reject = std::get_if<Reject>(&reply)) {
        log::info(kTarget, "game-link handshake rejected", {{"reason", reject_reason_text(reject->reason)}});
        co_return false;
    }
    const std::string version = logged_version(std::get<Hello>(*first).game_version);
    log::info(kTarget, "game-link handshake accepted", {{"game_version", log::Debug{version}}});
    co_return true;
}

// ---- session ---------------------------------------------------------------------

// Feeds the session: decodes lines and queues the valid ones. Ends at the end of
// the stream, on a read error, when an unfinished line outgrows the limit, or
// when the session has gone.
asio::awaitable<void> game_link_reader_task(SharedSocket socket, std::string pending,
                                            std::shared_ptr<MessageQueue> queue) {
    struct CloseOnExit {
        MessageQueue& queue;
        ~CloseOnExit() { queue.close_sender(); }
    } close_on_exit{*queue};

    std::array<char, kReadChunk> chunk;
    for (;;) {
        std::size_t begin = 0;
        for (std::size_t lf; (lf = pending.find('\n', begin)) != std::string::npos; begin = lf + 1) {
            const std::string_view line(pending.data() + begin, lf + 1 - begin);
            if (!utf8::valid(line)) continue;
            auto message = parse_game_message(line);
            if (!message) continue;
            if (!co_await queue->push(std::move(*message))) co_return;
        }
        pending.erase(0, begin);
        if (pending.size() > kMaxLineBytes) co_return;
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), kAsTuple);
        if (ec || n == 0) co_return;
        pending.append(chunk.data(), n);
    }
}

asio::awaitable<void> run_session(SharedSocket socket, std::string buffered, const GameLinkConfig& config) {
    const auto strand = Strand(co_await asio::this_coro::executor);
    auto wake = std::make_shared<Wakeup>(strand);
    auto queue = std::make_shared<MessageQueue>(strand, wake);
    asio::co_spawn(strand, game_link_reader_task(socket, std::move(buffered), queue), asio::detached);

    // However the session ends (also by an abort), the reader stops: its next
    // read sees the end of the stream, and it finds the queue closed.
    struct StopReader {
        platform::LinkSocket& socket;
        MessageQueue& queue;
        ~StopReader() {
            queue.close_receiver();
            shut_down_reading(socket);
        }
    } stop_reader{*socket, *queue};

    const auto set_up = Clock::now();
    Ticker ping(set_up, config.ping_interval);
    std::uint64_t seq = 0;
    Ticker heartbeat(set_up, config.heartbeat_interval);
    heartbeat.consume(set_up);
    auto last_heartbeat = set_up;

    ConsentReceiver consent = config.consent_updates;
    const auto consent_watch = consent.watch([weak = std::weak_ptr<Wakeup>(wake), strand] {
        asio::post(strand, [weak] {
            if (auto w = weak.lock()) w->notify();
        });
    });

    std::mt19937 rng(std::random_device{}());
    bool connected = true;
    while (connected) {
        const auto now = Clock::now();
        const unsigned first = rng() % 4;
        bool handled = false;
        for (unsigned k = 0; k < 4 && !handled && connected; ++k) {
            switch ((first + k) % 4) {
                case 0:
                    if (!ping.due(now)) break;
                    handled = true;
                    ping.consume(now);
                    ++seq;
                    if (!co_await write_message(*socket, Ping{seq})) {
                        connected = false;
                        break;
                    }
                    log::trace(kTarget, "game-link ping sent", {{"seq", seq}});
                    break;
                case 1:
                    if (!heartbeat.due(now)) break;
                    handled = true;
                    heartbeat.consume(now);
                    forward_heartbeat(config.record, now - last_heartbeat);
                    last_heartbeat = now;
                    break;
                case 2:
                    if (consent.sender_gone()) {
                        handled = true;
                        connected = false;
                        break;
                    }
                    if (!consent.changed()) break;
                    handled = true;
                    if (!co_await write_message(*socket, Consent{consent.read_and_mark_seen()})) connected = false;
                    break;
                case 3: {
                    if (!queue->ready()) break;
                    handled = true;
                    auto message = queue->pop();
                    if (!message) {
                        connected = false;
                        break;
                    }
                    if (const auto* pong = std::get_if<Pong>(&*message)) {
                        log::debug(kTarget, "game-link pong received", {{"seq", pong->seq}});
                    } else if (const auto* event = std::get_if<Event>(&*message)) {
                        log::debug(kTarget, "game-link event received", {{"name", event->name}});
                        forward_game_event(config.record, *event);
                    } else if (std::holds_alternative<StartupComplete>(*message)) {
                        log::info(kTarget, "game-link startup complete");
                        config.startup_complete->store(true, std::memory_order_seq_cst);
                    }
                    break;
                }
            }
        }
        co_await stop_if_aborted();
        if (!handled && connected) co_await wake->wait_until(std::min(ping.next(), heartbeat.next()));
    }

    forward_heartbeat(config.record, Clock::now() - last_heartbeat);
    log::info(kTarget, "game-link connection ended");
}

}  // namespace

std::expected<platform::GameLinkListener, std::string> create_game_link_pipe(asio::any_io_executor executor,
                                                                            std::string_view pipe_name) {
    auto dir = platform::game_link_runtime_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    return platform::GameLinkListener::bind_new(std::move(executor), *dir / std::string(pipe_name));
}

void GameLinkAbort::abort() const {
    if (!strand_ || !signal_) return;
    asio::post(*strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

GameLinkAbort start_game_link_server(asio::any_io_executor executor, GameLinkConfig config,
                                     std::function<void()> on_end) {
    auto strand = asio::make_strand(std::move(executor));
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, game_link_server_task(std::move(config)),
                   asio::bind_cancellation_slot(signal->slot(), [signal, on_end = std::move(on_end)](std::exception_ptr) {
                       if (on_end) on_end();
                   }));
    return GameLinkAbort(strand, signal);
}

asio::awaitable<void> game_link_server_task(GameLinkConfig config) {
    for (;;) {
        auto accepted = co_await config.server.accept_own_user();
        if (!accepted) co_return;
        auto socket = std::make_shared<platform::LinkSocket>(std::move(*accepted));
        std::string buffered;
        if (co_await handshake(*socket, buffered, config)) co_await run_session(socket, std::move(buffered), config);
        // The reader may still hold the connection for a moment; it has stopped reading.
        shut_down_reading(*socket);
        socket.reset();
        if (auto rearmed = config.server.rearm(); !rearmed) {
            log::warn(kTarget, "game-link pipe re-arm failed", {{"error", log::ErrorText{rearmed.error()}}});
            co_return;
        }
    }
}

void forward_game_event(const GameEventRecorder& record, const Event& event) {
    if (!record) return;
    time::Instant at = time::now();
    if (event.client_ts) {
        if (auto parsed = time::parse_rfc3339(*event.client_ts)) at = *parsed;
    }
    std::optional<json::Value> props;
    if (event.props) props = event.props->object;
    record(event.name, event.value, at, std::move(props));
}

void forward_heartbeat(const GameEventRecorder& record, std::chrono::steady_clock::duration elapsed) {
    if (!record) return;
    const double seconds = std::chrono::duration<double>(std::max(elapsed, Clock::duration::zero())).count();
    record("game.session.heartbeat", seconds, time::now(), std::nullopt);
}

}  // namespace corvantis::game_link
