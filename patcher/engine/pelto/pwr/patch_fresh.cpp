/*
 * Checks the three required parameters, opens the patch to learn the old and new containers, and
 * reads the old tree from TargetDir through a filesystem pool. A fresh bowl writes the new tree
 * under OutputDir. The patcher resumes from no checkpoint, and the bowl is committed only once
 * that pass succeeds.
 */
#include "pelto/pwr/patch_fresh.hpp"

#include "pelto/pwr/bowl/bowl.hpp"
#include "pelto/pwr/patcher/patcher.hpp"
#include "stow/pools/fspool/fspool.hpp"

namespace pelto::pwr {

Result<> PatchFresh(const PatchFreshParams& params) {
    if (!params.PatchReader) return fail("PatchFreshParams.PatchReader can't be nil");
    if (params.TargetDir.empty()) return fail("PatchFreshParams.TargetDir can't be empty");
    if (params.OutputDir.empty()) return fail("PatchFreshParams.OutputDir can't be empty");

    auto p = patcher::New(params.PatchReader, params.Consumer);
    if (!p) return std::unexpected(std::move(p.error()));
    auto target = (*p)->GetTargetContainer();
    auto targetPool = fspool::New(target, params.TargetDir);
    auto b = bowl::NewFreshBowl({target, (*p)->GetSourceContainer(), targetPool.get(), params.OutputDir});
    if (!b) return std::unexpected(std::move(b.error()));
    if (auto r = (*p)->Resume(nullptr, *targetPool, **b); !r) return r;
    return (*b)->Commit();
}

}  // namespace pelto::pwr
