/*
 * Rewrites a path equal to Old, or lying below it at a slash, so "ab" never matches "abc/x".
 */
#include "stow/casefix.hpp"

namespace pelto::stow {

std::pair<std::string, bool> CaseFix::Apply(std::string_view path) const {
    if (path == Old) return {New, true};
    if (path.size() > Old.size() && path.starts_with(Old) && path[Old.size()] == '/') {
        return {New + std::string(path.substr(Old.size())), true};
    }
    return {std::string(path), false};
}

}  // namespace pelto::stow
