/*
 * Implements the game-link message helpers: fresh per-launch ids, launcher lines for sending,
 * strict parsing of received game lines, and the check of a connection's first message. A received
 * line goes through `parse_game_message`; the first parsed message then goes to
 * `check_game_hello`, whose welcome or reject is encoded by `encode_launcher_message`.
 */
#include "game_link/messages.hpp"

#include <openssl/crypto.h>

#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace corvantis::game_link {

GameLinkIds new_game_link_ids() {
    GameLinkIds ids;
    ids.token = Uuid::new_v4().simple() + Uuid::new_v4().simple();
    ids.pipe_name = "corvantis-" + Uuid::new_v4().simple();
    return ids;
}

std::string_view reject_reason_text(RejectReason reason) {
    return json_schema(json::Tag<RejectReason>{}).text(reason);
}

std::string encode_launcher_message(const LauncherMessage& message) {
    std::string line = json::to_compact(message);
    // The line feed ends the message; the reader splits on it.
    line.push_back('\n');
    return line;
}

std::optional<GameMessage> parse_game_message(std::string_view line) {
    auto message = json::read<GameMessage>(utf8::trim_end(line));
    if (!message) return std::nullopt;
    // Props are measured re-encoded compactly, so white space in the received line does not count
    // toward the limit.
    if (const auto* event = std::get_if<Event>(&*message);
        event != nullptr && event->props && json::write_compact(event->props->object).size() > kMaxEventPropsBytes) {
        return std::nullopt;
    }
    return std::move(*message);
}

bool tokens_equal(std::string_view received, std::string_view expected) {
    // Only a length mismatch exits early; equal lengths always compare every byte.
    if (received.size() != expected.size()) return false;
    return CRYPTO_memcmp(received.data(), expected.data(), received.size()) == 0;
}

LauncherMessage check_game_hello(const GameMessage& first, std::string_view token, bool consent) {
    const auto* hello = std::get_if<Hello>(&first);
    if (hello == nullptr) return Reject{RejectReason::expected_hello};
    // A wrong token with a wrong protocol yields protocol_unsupported, since the version is tested
    // first.
    if (hello->protocol != kProtocolVersion) return Reject{RejectReason::protocol_unsupported};
    if (!tokens_equal(hello->token, token)) return Reject{RejectReason::bad_token};
    return Welcome{.consent = consent};
}

}  // namespace corvantis::game_link
