#pragma once
// A rename rule for container paths: `Old` and everything below it becomes `New`.
#include <string>
#include <string_view>
#include <utility>

namespace pelto::stow {

struct CaseFix {
    std::string Old;
    std::string New;

    // (path, changed). Comparisons are byte-exact.
    [[nodiscard]] std::pair<std::string, bool> Apply(std::string_view path) const;

    friend bool operator==(const CaseFix&, const CaseFix&) = default;
};

}  // namespace pelto::stow
