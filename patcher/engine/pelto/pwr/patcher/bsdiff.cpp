/*
 * Hands one bsdiff-encoded file of the patch to the bsdiff engine, with the saving patcher's read
 * context, both containers, the pool of old files, the bowl and any bsdiff checkpoint to resume
 * from.
 */
#include "pelto/bsdiff/bsdiff.hpp"
#include "pelto/pwr/patcher/saving.hpp"

namespace pelto::patcher {

Result<> savingPatcher::processBsdiff(Checkpoint& c, stow::Pool& target_pool, const pwr::SyncHeader& sh,
                                      bowl::Bowl& bowl) {
    // Saving within a bsdiff series keeps the old offset and the old file with the writer's state.
    auto save = [&](bowl::EntryWriter& writer, std::int64_t oldOffset, std::int64_t targetIndex) -> Result<> {
        // maybeSave yields true when patching should halt after a save; that becomes an error, so
        // the bsdiff series stops right after its state is saved.
        auto stop = maybeSave(c, bowl, writer, BsdiffPosition{oldOffset, targetIndex});
        if (!stop) return std::unexpected(std::move(stop.error()));
        if (*stop) return fail("patching was stopped after save!");
        return {};
    };
    return bsdiff::processBsdiff(bsdiffCtx, {.rctx = *rctx,
                                             .targetContainer = *targetContainer,
                                             .sourceContainer = *sourceContainer,
                                             .fileIndex = sh.fileindex(),
                                             .targetPool = target_pool,
                                             .consumer = consumer ? *consumer : silent_consumer(),
                                             .bowl = bowl,
                                             .checkpoint = c.BsdiffCheckpoint ? &*c.BsdiffCheckpoint : nullptr,
                                             .save = save});
}

}  // namespace pelto::patcher
