#pragma once
// Errors of the patch engine are values. Wrapping puts a short context, ": " and
// the inner text in front; the text is all a caller ever prints.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pelto {

struct Error {
    std::string message;
    // Lets callers recognise one error through any number of wraps
    // (for example the wrong-magic error or cancellation).
    enum class Kind { generic, wrong_magic, cancelled, eof, unexpected_eof } kind = Kind::generic;

    [[nodiscard]] const std::string& what() const noexcept { return message; }
    [[nodiscard]] bool is(Kind k) const noexcept { return kind == k; }
};

template <class T = void>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message, Error::Kind kind = Error::Kind::generic) {
    return std::unexpected(Error{std::move(message), kind});
}

// "context: inner", keeping the inner error's kind.
[[nodiscard]] inline Error wrap(Error inner, std::string_view context) {
    inner.message = std::string(context) + ": " + inner.message;
    return inner;
}

[[nodiscard]] inline std::unexpected<Error> fail_wrapped(Error inner, std::string_view context) {
    return std::unexpected(wrap(std::move(inner), context));
}

inline constexpr std::string_view kCancelledText = "cancelled";

}  // namespace pelto
