#pragma once
// The game link's endpoint on Linux: a Unix stream socket in a folder only this
// user can enter. One listening socket stands for one pipe instance: it accepts
// one connection of this user and then stops listening while keeping its file,
// so another client is refused until the link re-arms (unlinks the file, binds
// and listens again). The file goes away with the object.
#include <asio.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::platform {

using LinkSocket = asio::local::stream_protocol::socket;

// `$XDG_RUNTIME_DIR/corvantis` (when that variable is set and not empty), else
// `/tmp/corvantis-<uid>`; created with mode 0700 when missing. An existing folder
// must be a real directory (not a link), owned by this user, with mode 0700. The
// error is a text for the user.
std::expected<std::filesystem::path, std::string> game_link_runtime_dir();

class GameLinkListener {
public:
    // Binds and listens at `path`; fails when a file of that name exists already.
    static std::expected<GameLinkListener, std::string> bind_new(asio::any_io_executor executor,
                                                                 std::filesystem::path path);

    GameLinkListener(GameLinkListener&& other) noexcept;
    GameLinkListener& operator=(GameLinkListener&&) = delete;
    GameLinkListener(const GameLinkListener&) = delete;
    GameLinkListener& operator=(const GameLinkListener&) = delete;
    ~GameLinkListener();  // closes the socket and removes the file

    const std::filesystem::path& path() const { return path_; }

    // Waits for a client whose user is ours; other clients are closed silently.
    // The first one accepted closes the listening socket. The error is the
    // system's (also when the listener is closed).
    asio::awaitable<std::expected<LinkSocket, std::error_code>> accept_own_user();

    // Listens again under the same name: removes our file, binds, listens.
    std::expected<void, std::string> rearm();

private:
    GameLinkListener(asio::any_io_executor executor, std::filesystem::path path);
    std::expected<void, std::string> bind_and_listen();

    asio::local::stream_protocol::acceptor acceptor_;
    std::filesystem::path path_;
    bool owns_file_ = false;
};

// The user id of the connected peer, from the kernel (SO_PEERCRED).
std::optional<unsigned> peer_uid(LinkSocket& socket);

}  // namespace corvantis::platform
