/*
 * Reads a patch's head into a savingPatcher, then walks its file series in order and writes each
 * new file into the bowl. Resume picks the worker setup: BlockCopiers are made only when there is
 * neither a save consumer nor a checkpoint. It then runs resume, and finally lets finish settle
 * the copiers' failures against the reader's own result. For each rsync series, processRsync opens
 * a writer (or transposes a whole old file) and feeds ops through readOp and applyOp. Between ops,
 * maybeSave may snapshot the reader, bowl and writer into a Checkpoint.
 */
#include "pelto/pwr/patcher/patcher.hpp"

#include <algorithm>
#include <thread>

#include "pelto/core/humanize.hpp"
#include "pelto/pwr/pwr.hpp"
#include "pelto/pwr/patcher/saving.hpp"

namespace pelto::patcher {

namespace {

// Never asks to save, so maybeSave returns false at its first check; Resume installs it when no
// consumer is set, so sc is never null during the walk.
class NopSaveConsumer final : public SaveConsumer {
public:
    Result<AfterSaveAction> Save(const Checkpoint&) override { return AfterSaveAction::Continue; }
    bool ShouldSave() override { return false; }
};

// Valid types print their enum name; any other value prints as its number, so an unknown type 7
// reads "7".
std::string op_type_name(pwr::SyncOp_Type t) {
    if (pwr::SyncOp_Type_IsValid(t)) return pwr::SyncOp_Type_Name(t);
    return std::to_string(static_cast<int>(t));
}

std::string counts(const container::Container& c) {
    return std::to_string(c.files_size()) + " files, " + std::to_string(c.dirs_size()) + " dirs, " +
           std::to_string(c.symlinks_size()) + " symlinks";
}

}  // namespace

// Only block ranges and data map to an operation. For data, applyOp may later replace Data with
// the view that readOp kept in opData.
Result<wsync::Operation> makeWop(const pwr::SyncOp& op) {
    wsync::Operation w;
    switch (op.type()) {
        case pwr::SyncOp::BLOCK_RANGE:
            w.Type = wsync::OpType::BlockRange;
            w.FileIndex = op.fileindex();
            w.BlockIndex = op.blockindex();
            w.BlockSpan = op.blockspan();
            return w;
        case pwr::SyncOp::DATA:
            w.Type = wsync::OpType::Data;
            w.Data = {reinterpret_cast<const std::uint8_t*>(op.data().data()), op.data().size()};
            return w;
        default:
            return fail("unknown sync op type: " + op_type_name(op.type()));
    }
}

Result<std::unique_ptr<Patcher>> New(std::shared_ptr<wire::SeekableByteSource> source,
                                     const pelto::Consumer* consumer) {
    // The head is read from the very start of the source, so a source resuming elsewhere is
    // refused.
    auto pos = source->resume(nullptr);
    if (!pos) return std::unexpected(std::move(pos.error()));
    if (*pos != 0) return fail("expected source to resume at 0, got " + std::to_string(*pos));

    auto p = std::make_unique<savingPatcher>();
    p->source = source;
    p->consumer = consumer;
    // raw reads the uncompressed magic and header; rctx then reads the rest, decompressed as the
    // header says, or plain when it names no compression.
    p->raw = wire::NewReadContext(source);
    if (auto r = p->raw->ExpectMagic(pwr::kPatchMagic); !r) return std::unexpected(std::move(r.error()));
    if (auto r = p->raw->ReadMessage(p->header); !r) return std::unexpected(std::move(r.error()));
    auto rctx = pwr::DecompressWire(*p->raw, p->header.has_compression() ? &p->header.compression() : nullptr);
    if (!rctx) return std::unexpected(std::move(rctx.error()));
    p->rctx = std::move(*rctx);

    // The old tree comes first on the wire, then the new one: targetContainer is what exists
    // ("before"), sourceContainer what is built ("after").
    auto target = std::make_shared<container::Container>();
    if (auto r = p->rctx->ReadMessage(*target); !r) return std::unexpected(std::move(r.error()));
    auto src = std::make_shared<container::Container>();
    if (auto r = p->rctx->ReadMessage(*src); !r) return std::unexpected(std::move(r.error()));
    p->targetContainer = target;
    p->sourceContainer = src;

    if (consumer != nullptr) {
        consumer->debug("→ Created patcher");
        consumer->debug("before: " + counts(*target));
        consumer->debug(" after: " + counts(*src));
    }
    // Both trees are checked before any file is touched.
    if (auto r = container::AssertCaseInsensitiveSafe(*target); !r) return std::unexpected(std::move(r.error()));
    if (auto r = container::AssertCaseInsensitiveSafe(*src); !r) return std::unexpected(std::move(r.error()));
    return std::unique_ptr<Patcher>(std::move(p));
}

// -2 means no source and -1 an unknown size; otherwise the read fraction, e.g. tell 25 of size 100
// gives 0.25.
double savingPatcher::Progress() const {
    if (!source) return -2;
    if (source->size() <= 0) return -1;
    return static_cast<double>(source->tell()) / static_cast<double>(source->size());
}

Result<> savingPatcher::Resume(const Checkpoint* checkpoint, stow::Pool& target_pool, bowl::Bowl& bowl) {
    NopSaveConsumer nop;
    SaveConsumer* saved = sc;
    // sc is restored before returning, so the local nop never outlives this call.
    if (sc == nullptr) sc = &nop;

    Checkpoint c;
    Result<> result;
    if (checkpoint != nullptr) {
        c = *checkpoint;
        // A failed reposition skips resume; the pool is still closed below.
        if (c.MessageCheckpoint) result = rctx->Resume(&*c.MessageCheckpoint);
    }
    // A checkpoint needs every write before it done, so a patch that may
    // save runs in one thread.
    if (saved == nullptr && checkpoint == nullptr)
        copiers = std::make_unique<BlockCopiers>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    // Copiers exist only when saved and checkpoint were both null, judged on the caller's
    // consumer, not on the nop.
    if (result) result = resume(c, target_pool, bowl);
    if (copiers) {
        // finish gets resume's result, so a copy that failed earlier in patch order is reported
        // instead of the reader's later error.
        result = copiers->finish(std::move(result));
        // Cleared so a later Resume decides afresh whether to use threads.
        copiers.reset();
    }

    sc = saved;
    (void)target_pool.Close();  // a read-only pool has nothing to lose on close
    return result;
}

Result<> savingPatcher::resume(Checkpoint& c, stow::Pool& target_pool, bowl::Bowl& bowl) {
    // Restarts the bowl at its saved state, or fresh without one.
    if (auto r = bowl.Resume(c.BowlCheckpoint ? &*c.BowlCheckpoint : nullptr); !r)
        return fail_wrapped(std::move(r.error()), "while resuming bowl");

    const std::int64_t n = sourceContainer->files_size();
    debug("↺ Resuming from file " + std::to_string(c.FileIndex) + " / " + std::to_string(n));

    // After a checkpoint, the first file's header comes from the checkpoint, since it was read
    // from the stream before the save.
    for (std::int64_t i = c.FileIndex; i < n; ++i) {
        pwr::SyncHeader sh;
        if (c.SyncHeader) {
            debug("...from checkpoint");
            sh = *c.SyncHeader;
        } else if (auto r = rctx->ReadMessage(sh); !r) {
            return r;
        }
        // Series must arrive in file order; any gap or repeat is treated as corruption.
        if (sh.fileindex() != i)
            return fail("corrupted patch or internal error: expected file " + std::to_string(i) + ", got file " +
                        std::to_string(sh.fileindex()));
        const auto& path = sourceContainer->files(static_cast<int>(i)).path();
        switch (sh.type()) {
            case pwr::SyncHeader::RSYNC: c.Kind = FileKind::Rsync; break;
            case pwr::SyncHeader::BSDIFF: c.Kind = FileKind::Bsdiff; break;
            default:
                return fail("unknown patch series kind " + std::to_string(static_cast<int>(sh.type())) + " for '" +
                            path + "'");
        }
        c.FileIndex = i;
        c.SyncHeader = sh;

        // Files outside the whitelist are read and dropped up to their end marker, with no writer
        // and no touchedFiles count.
        if (sourceIndexWhiteList && !sourceIndexWhiteList->contains(sh.fileindex())) {
            if (consumer != nullptr) consumer->progress_label(path);
            pwr::SyncOp op;
            do {
                if (auto r = rctx->ReadMessage(op); !r) return r;
            } while (op.type() != pwr::SyncOp::HEY_YOU_DID_IT);
        } else {
            if (consumer != nullptr) consumer->progress_label(path);
            Result<> r;
            if (c.Kind == FileKind::Rsync) r = processRsync(c, target_pool, sh, bowl);
            else r = processBsdiff(c, target_pool, sh, bowl);
            if (!r) return r;
            ++touchedFiles;
        }

        // Clears the per-file parts so the next file reads its own header and starts its writer
        // fresh.
        c.SyncHeader.reset();
        c.MessageCheckpoint.reset();
        c.RsyncCheckpoint.reset();
        c.BsdiffCheckpoint.reset();
    }
    return {};
}

// Checks the old file index, wsync's own rule, then the end: with 3 blocks, index 1 span 2 ends at
// 3 and passes, while 2+2=4 fails.
Result<> savingPatcher::checkRange(const wsync::Operation& op) const {
    const auto files = targetContainer->files_size();
    if (op.FileIndex < 0 || op.FileIndex >= files)
        return fail("corrupted patch: block range names old file " + std::to_string(op.FileIndex) + ", but the old tree has " +
                    std::to_string(files) + " files");
    if (auto r = wsync::CheckBlockRange(op); !r) return r;
    const auto& f = targetContainer->files(static_cast<int>(op.FileIndex));
    const auto blocks = wsync::ComputeNumBlocks(f.size());
    if (op.BlockIndex + op.BlockSpan > blocks)
        return fail("corrupted patch: block range " + std::to_string(op.BlockIndex) + "+" +
                    std::to_string(op.BlockSpan) + " lies past the end of '" + f.path() + "' (" +
                    std::to_string(blocks) + " blocks)");
    return {};
}

Result<> savingPatcher::readOp(pwr::SyncOp& op) {
    // Shorter data costs less to read than to hand over.
    constexpr std::size_t kMinHandedData = 16 << 10;
    // Reset first so a location left from the previous op is never applied to this one.
    opFile.reset();
    auto tail = rctx->ReadMessageTail(op, pwr::SyncOp::kDataFieldNumber, sideReads ? &opFile : nullptr,
                                      kMinHandedData);
    if (!tail) return std::unexpected(std::move(tail.error()));
    opData = *tail;
    return {};
}

Result<> savingPatcher::applyOp(stow::Pool& target_pool, bowl::EntryWriter& writer, const pwr::SyncOp& op,
                                const std::shared_ptr<BlockCopiers::File>& side) {
    auto wop = makeWop(op);
    if (!wop) return std::unexpected(std::move(wop.error()));
    // Writes from the reader's buffer rather than the message's copy.
    if (wop->Type == wsync::OpType::Data && opData) wop->Data = *opData;
    // Data left unread in the patch file: room is checked, the copy is queued at the current
    // position, and the writer moves past it so later ops land after.
    if (wop->Type == wsync::OpType::Data && opFile) {
        // Once a copy failed, reading on is in vain; finish reports the copy's own failure first.
        if (copiers->failed()) return fail("stopped after a failed copy");
        // The check Write makes first; then only the copy is left.
        const auto length = static_cast<std::int64_t>(opFile->length);
        if (auto room = writer.CheckRoom(length); !room) return room;
        copiers->add_data(side, opFile->at, length, writer.Tell());
        writer.Advance(length);
        return {};
    }
    // Every block range is validated here, whichever path writes it.
    if (wop->Type == wsync::OpType::BlockRange) {
        if (auto r = checkRange(*wop); !r) return r;
        if (side) {
            // The copiers answer with the failure itself.
            if (copiers->failed()) return fail("stopped after a failed copy");
            // The checks of ApplySingleFull, in its order; then only the copy is left.
            auto old = copiers->old_file(target_pool, wop->FileIndex);
            if (!old) return std::unexpected(std::move(old.error()));
            // old_file may give no stream; the range then falls through and is written inline.
            if (*old) {
                // The same length is checked for room, queued and advanced, so the writer's
                // position matches what the copy will fill.
                const auto bytes = wsync::BlockRangeBytes(*wop, target_pool.GetSize(wop->FileIndex));
                if (auto room = writer.CheckRoom(bytes.Length); !room) return room;
                copiers->add(side, std::move(*old), *wop, bytes, writer.Tell());
                writer.Advance(bytes.Length);
                return {};
            }
        }
    }
    // Other data is written here, from the read buffer: handing it over would cost a copy.
    return rsyncCtx->ApplySingleFull(writer, target_pool, true, *wop);
}

// With no reader checkpoint available at this point, nothing is saved and patching continues.
// Otherwise bowl and writer are saved, and a bsdiff position chooses which writer slot is filled.
// Only a Stop answer returns true.
Result<bool> savingPatcher::maybeSave(Checkpoint& c, bowl::Bowl& bowl, bowl::EntryWriter& writer,
                                      std::optional<BsdiffPosition> bsdiff) {
    if (!sc->ShouldSave()) return false;
    rctx->WantSave();
    auto mc = rctx->PopCheckpoint();
    if (!mc) return false;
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
    if (bsdiff) {
        saved.BsdiffCheckpoint = patcher::BsdiffCheckpoint{std::move(*wc), bsdiff->OldOffset, bsdiff->TargetIndex};
    } else {
        saved.RsyncCheckpoint = std::move(*wc);
    }
    auto action = sc->Save(saved);
    if (!action) return std::unexpected(std::move(action.error()));
    return *action == AfterSaveAction::Stop;
}

Result<> savingPatcher::processRsync(Checkpoint& c, stow::Pool& target_pool, const pwr::SyncHeader& sh,
                                     bowl::Bowl& bowl) {
    if (!rsyncCtx) rsyncCtx = std::make_unique<wsync::Context>();
    // Cleared so the first readOp keeps its data in the buffer: whether this file goes to the
    // copiers is not known yet.
    sideReads = false;
    opFile.reset();
    const std::int64_t i = sh.fileindex();
    const auto& f = sourceContainer->files(static_cast<int>(i));
    pwr::SyncOp op;
    std::unique_ptr<bowl::EntryWriter> writer;

    // On resume the saved offset restores the writer, and run reads the next op itself.
    if (c.RsyncCheckpoint) {
        auto w = bowl.GetWriter(i);
        if (!w) return std::unexpected(std::move(w.error()));
        writer = std::move(*w);
        auto offset = writer->Resume(&*c.RsyncCheckpoint);
        if (!offset) {
            (void)writer->Close();
            return std::unexpected(std::move(offset.error()));
        }
        debug("↺ Resuming rsync entry @ " + format_bytes(*offset) + " / " + format_bytes(f.size()));
    } else {
        if (auto r = readOp(op); !r) return r;

        // A first op copying all blocks of a same-sized old file makes the file a transposition in
        // the bowl; later ops up to the end marker are only logged.
        if (op.type() == pwr::SyncOp::BLOCK_RANGE && op.blockindex() == 0) {
            auto wop = makeWop(op);
            // makeWop cannot fail here, since the op is a block range.
            if (auto r = checkRange(*wop); !r) return r;
            const auto& t = targetContainer->files(static_cast<int>(op.fileindex()));
            if (t.size() == f.size() && op.blockspan() == wsync::ComputeNumBlocks(f.size())) {
                if (auto r = bowl.Transpose({op.fileindex(), i}); !r) return r;
                for (;;) {
                    if (auto r = readOp(op); !r) return r;
                    if (op.type() == pwr::SyncOp::HEY_YOU_DID_IT) return {};
                    debug(f.path() + " has trailing " + op_type_name(op.type()) + " op after full-file op");
                }
            }
        }

        debug("→ Patching (RSync) (" + f.path() + ")");
        auto w = bowl.GetWriter(i);
        if (!w) return std::unexpected(std::move(w.error()));
        writer = std::move(*w);
        if (auto r = writer->Resume(nullptr); !r) {
            (void)writer->Close();
            return std::unexpected(std::move(r.error()));
        }
    }
    std::shared_ptr<BlockCopiers::File> side;
    // Only files of at least kMinFileBytes go to the copiers, and only if open takes the writer;
    // otherwise writer keeps it.
    if (copiers && f.size() >= BlockCopiers::kMinFileBytes) side = copiers->open(writer);
    sideReads = side != nullptr;
    // out is whichever side holds the writer.
    bowl::EntryWriter& out = side ? *side->writer : *writer;

    // apply_first is false on resume, where no op has been read yet.
    auto run = [&](bool apply_first) -> Result<> {
        if (apply_first) {
            if (auto r = applyOp(target_pool, out, op, side); !r) return r;
        }
        for (;;) {
            // A save is tried before each read, so a checkpoint always falls between two ops.
            auto stop = maybeSave(c, bowl, out);
            if (!stop) return std::unexpected(std::move(stop.error()));
            if (*stop) return fail("patching was stopped after save!");
            if (auto r = readOp(op); !r) return r;
            if (op.type() == pwr::SyncOp::HEY_YOU_DID_IT) {
                // The output was made at its final size beforehand, so a short
                // series would otherwise pass unnoticed.
                if (out.Tell() != f.size())
                    return std::unexpected(bowl::ErrWrongSize(f.path(), f.size(), out.Tell()));
                return out.Finalize();
            }
            if (auto r = applyOp(target_pool, out, op, side); !r) return r;
        }
    };
    auto result = run(!c.RsyncCheckpoint);
    sideReads = false;
    // On success the copiers close the file after its copies; on failure the writer stays with
    // them and finish closes it.
    if (side) {
        // Closed once its copies are done; a file that failed, at the end.
        if (result) copiers->end(side);
        return result;
    }
    // The close's own error is reported only when the series itself succeeded.
    auto closed = writer->Close();
    if (result && !closed) return closed;
    return result;
}

}  // namespace pelto::patcher
