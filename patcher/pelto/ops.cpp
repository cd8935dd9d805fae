#include "pelto/ops.hpp"

namespace pelto {

namespace {
Result<> not_built() { return fail("not built yet"); }
}  // namespace

Result<> Sign(const Context&, const std::string&, const std::string&) { return not_built(); }
Result<> Verify(const Context&, const std::string&, const std::string&) { return not_built(); }
Result<> Diff(const Context&, const std::string&, const std::string&, const std::string&, const std::string&) {
    return not_built();
}
Result<> Apply(const Context&, const std::string&, const std::string&, const std::string&) { return not_built(); }

}  // namespace pelto
