#include "pelto/bsdiff/bsdiff.hpp"
#include "pelto/pwr/patcher/saving.hpp"

namespace pelto::patcher {

Result<> savingPatcher::processBsdiff(Checkpoint& c, stow::Pool& target_pool, const pwr::SyncHeader& sh,
                                      bowl::Bowl& bowl) {
    // Saving within a bsdiff series keeps the old offset and the old file with the writer's state.
    auto save = [&](bowl::EntryWriter& writer, std::int64_t oldOffset, std::int64_t targetIndex) -> Result<> {
        if (!sc->ShouldSave()) return {};
        rctx->WantSave();
        auto mc = rctx->PopCheckpoint();
        if (!mc) return {};
        auto bc = bowl.Save();
        if (!bc) return std::unexpected(std::move(bc.error()));
        auto wc = writer.Save();
        if (!wc) return std::unexpected(std::move(wc.error()));
        Checkpoint saved;
        saved.MessageCheckpoint = std::move(*mc);
        saved.FileIndex = c.FileIndex;
        saved.Kind = c.Kind;
        saved.BowlCheckpoint = *bc;
        saved.SyncHeader = c.SyncHeader;
        saved.BsdiffCheckpoint = patcher::BsdiffCheckpoint{std::move(*wc), oldOffset, targetIndex};
        auto action = sc->Save(saved);
        if (!action) return std::unexpected(std::move(action.error()));
        if (*action == AfterSaveAction::Stop) return fail("patching was stopped after save!");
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
