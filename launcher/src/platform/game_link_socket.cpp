/*
 * Sets up the game link's Unix socket. game_link_runtime_dir makes and checks the private folder.
 * GameLinkListener binds a socket file there, accepts one connection whose peer uid equals this
 * process's effective uid, then closes the acceptor but keeps the file, and rearm unlinks and
 * binds again. owns_file_ records whether this object bound the file, so the destructor and rearm
 * unlink only a file it created, and a moved-from listener unlinks nothing.
 */
#include "platform/game_link_socket.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "support/env.hpp"
#include "support/error_text.hpp"

namespace corvantis::platform {

namespace stdfs = std::filesystem;
// Completion as a tuple holding the error, so waits answer instead of throwing.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::expected<stdfs::path, std::string> game_link_runtime_dir() {
    stdfs::path dir;
    const auto runtime = env::get("XDG_RUNTIME_DIR");
    if (runtime && !runtime->empty()) {
        dir = stdfs::path(*runtime) / "corvantis";
    } else {
        // The uid in the name gives each user a separate folder under the shared /tmp.
        dir = "/tmp/corvantis-" + std::to_string(::geteuid());
    }
    // EEXIST is accepted here, and an existing folder goes through the same checks below as a new
    // one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(dir.native() + ": " + os_error_text(errno));
    }
    // Whoever made it, it must be a private folder of ours before a socket and a
    // token-bearing peer meet in it.
    struct stat st{};
    // lstat rather than stat, so a symlink in the folder's place is seen as a link and refused by
    // S_ISDIR.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.native() + ": " + os_error_text(errno));
    // The whole mode including setuid, setgid and sticky bits must equal 0700, so a folder with
    // any extra bit is refused, not changed.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
        return std::unexpected(dir.native() + " is not a private folder of this user (a directory with mode 0700)");
    }
    return dir;
}

GameLinkListener::GameLinkListener(asio::any_io_executor executor, stdfs::path path)
    : acceptor_(std::move(executor)), path_(std::move(path)) {}

GameLinkListener::GameLinkListener(GameLinkListener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)), path_(std::move(other.path_)), owns_file_(std::exchange(other.owns_file_, false)) {}

GameLinkListener::~GameLinkListener() {
    std::error_code ignored;
    acceptor_.close(ignored);
    if (owns_file_) ::unlink(path_.c_str());
}

std::expected<GameLinkListener, std::string> GameLinkListener::bind_new(asio::any_io_executor executor,
                                                                          stdfs::path path) {
    GameLinkListener listener(std::move(executor), std::move(path));
    if (auto bound = listener.bind_and_listen(); !bound) return std::unexpected(std::move(bound.error()));
    return listener;
}

std::expected<void, std::string> GameLinkListener::bind_and_listen() {
    // sun_path must hold the path and its terminating zero, so a path of exactly that size is
    // refused too.
    if (path_.native().size() >= sizeof(sockaddr_un{}.sun_path)) return std::unexpected(os_error_text(ENAMETOOLONG));
    asio::error_code ec;
    acceptor_.close(ec);
    acceptor_.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor_.bind(asio::local::stream_protocol::endpoint(path_.native()), ec);
    // Set only after a successful bind. A bind that fails, for instance on an existing name, never
    // marks a foreign file for unlinking.
    if (!ec) owns_file_ = true;
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // If listen fails after bind, owns_file_ stays true, so the destructor or rearm still removes
    // the bound file.
    if (ec) {
        acceptor_.close(ec);
        return std::unexpected(os_error_text(ec));
    }
    return {};
}

std::expected<void, std::string> GameLinkListener::rearm() {
    // The old file must go first, because bind fails on a name that exists.
    if (owns_file_) {
        ::unlink(path_.c_str());
        owns_file_ = false;
    }
    return bind_and_listen();
}

std::optional<unsigned> peer_uid(LinkSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED reports the credentials the peer had when it connected.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

asio::awaitable<std::expected<LinkSocket, std::error_code>> GameLinkListener::accept_own_user() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
        if (ec) co_return std::unexpected(ec);
        // A failed credential read gives none, which never equals a uid, so that peer is dropped
        // as well.
        if (peer_uid(socket) != ::geteuid()) continue;  // closed as `socket` goes
        asio::error_code ignored;
        // New connections are refused from here while the socket file remains, until rearm binds
        // again.
        acceptor_.close(ignored);
        co_return std::move(socket);
    }
}

}  // namespace corvantis::platform
