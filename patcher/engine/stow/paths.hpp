#pragma once
// Container paths come from signature and patch files, which are outside input:
// before one is turned into a disk path it must be UTF-8, relative, free of ".."
// elements and of NUL bytes, and must not name the tree's root.
#include <string>
#include <string_view>

#include "pelto/core/error.hpp"

namespace pelto::stow {

[[nodiscard]] bool valid_utf8(std::string_view s);

// Lexical clean of a slash path: repeated slashes collapsed, "." dropped,
// ".." resolved against the element before it, trailing slash dropped.
[[nodiscard]] std::string clean_path(std::string_view p);

[[nodiscard]] bool has_dotdot_element(std::string_view p);

// The cleaned form of a container path, or the refusal naming it.
Result<std::string> checked_rel_path(std::string_view p);

// A symbolic link's target must stay inside the tree: relative, and climbing
// with leading ".." elements no higher than the link's own directory. A ".."
// after a plain element is refused too, since the element may itself be a link.
Result<> check_symlink_dest(std::string_view link_path, std::string_view dest);

}  // namespace pelto::stow
