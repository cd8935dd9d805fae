#pragma once
// A one-shot HTTP listener on 127.0.0.1 for the browser's sign-in redirect.
//
// It listens on a port the system chooses, on a thread of its own, and serves
// each connection on its own thread so that a silent client or an idle browser
// preconnection never holds up the redirect. A GET whose path is exactly "/cb"
// receives the given page and its URL ("http://127.0.0.1:PORT" and the request
// target) goes to the handler, once; the listener then ends. Any other request
// is answered 404 (another method or path) or 400 (not HTTP, a head over 16 KiB,
// nothing within 10 seconds) and the listener keeps listening.
//
// Ending, after the redirect or on `stop`, drops the handler, so whatever the
// handler owns is released: a waiter on it learns that no URL will come.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace corvantis {

struct LoopbackListener {
    using Handler = std::function<void(std::string url)>;

    static constexpr std::size_t kMaxHead = 16 * 1024;
    static constexpr int kConnectionSeconds = 10;

    // The bound port, or the system's error text.
    static std::expected<std::uint16_t, std::string> start(std::string page_html, Handler handler);

    // Asks the listener on that port to end; an error when none listens there.
    static std::expected<void, std::string> stop(std::uint16_t port);
};

}  // namespace corvantis
