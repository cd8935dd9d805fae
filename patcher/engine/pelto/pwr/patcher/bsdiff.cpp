#include "pelto/pwr/patcher/saving.hpp"

namespace pelto::patcher {

// Bsdiff series are dispatched here; until their controls can be applied,
// a patch that holds one is refused rather than half applied.
Result<> savingPatcher::processBsdiff(Checkpoint&, stow::Pool&, const pwr::SyncHeader& sh, bowl::Bowl&) {
    const auto& path = sourceContainer->files(static_cast<int>(sh.fileindex())).path();
    return fail("bsdiff series are not supported yet (for '" + path + "')");
}

}  // namespace pelto::patcher
