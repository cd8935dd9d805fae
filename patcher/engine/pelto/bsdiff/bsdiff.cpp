/*
 * Applies bsdiff patches. Each control adds its add bytes to bytes read from the old file, writes
 * its literal copy bytes, then moves the old-file offset by a signed seek. PatchContext keeps a
 * reusable buffer and an lrufile::File over the old file across patches; NewIndividualPatchContext
 * rebinds them to one old file and start offset, and IndividualPatchContext::Apply consumes one
 * control. Patch runs a whole series against an expected byte count. processBsdiff runs one series
 * inside a patch stream: it writes a bowl entry, can resume from a checkpoint, saves progress
 * before each control, and checks the closing sentinel and the final size.
 */
#include "pelto/bsdiff/bsdiff.hpp"

#include <algorithm>
#include <string>

#include "pelto/core/humanize.hpp"
#include "pelto/pwr/pwr.pb.h"

namespace pelto::bsdiff {

namespace {

// Types outside the enum fall back to their number, so the error message still shows the value
// received.
std::string sync_op_type_name(int type) {
    if (pwr::SyncOp_Type_IsValid(type)) return pwr::SyncOp_Type_Name(static_cast<pwr::SyncOp_Type>(type));
    return std::to_string(type);
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Counts what passes into the output, for Patch's size check.
class CountingWriter final : public Writer {
public:
    explicit CountingWriter(Writer& inner) : inner_(inner) {}
    // Only bytes the inner writer reports as written are counted; a failed write adds nothing.
    Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
        auto n = inner_.Write(data);
        if (n) count += static_cast<std::int64_t>(*n);
        return n;
    }
    std::int64_t count = 0;

private:
    Writer& inner_;
};

// The bowl's writers take all bytes or fail.
class EntryWriterAdapter final : public Writer {
public:
    explicit EntryWriterAdapter(bowl::EntryWriter& inner) : inner_(inner) {}
    // On success this reports the full length, since the entry writer takes everything or fails,
    // so Apply's short-write checks hold.
    Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
        if (auto r = inner_.Write(data); !r) return std::unexpected(std::move(r.error()));
        return data.size();
    }

private:
    bowl::EntryWriter& inner_;
};

}  // namespace

// The read is clamped to the add bytes left and returns 0 once they are used up, which ends
// Apply's loop. Each byte read from the old file gets its add byte, wrapping mod 256 (for example,
// 0xF0 plus 0x20 gives 0x10). offset advances only by the bytes actually read.
Result<std::size_t> AdderReader::Read(std::span<std::uint8_t> buf) {
    const std::size_t left = Buffer.size() - offset;
    if (buf.size() > left) buf = buf.first(left);
    if (buf.empty()) return 0;
    auto n = Reader->Read(buf);
    if (!n) return n;
    const std::uint8_t* add = Buffer.data() + offset;
    for (std::size_t i = 0; i < *n; ++i) buf[i] = static_cast<std::uint8_t>(buf[i] + add[i]);
    offset += *n;
    return n;
}

Result<> IndividualPatchContext::Apply(const Control& ctrl) {
    lrufile::File& lf = *parent->lf;
    // The shared cached file is repositioned for every control, because the previous control's
    // seek moved OldOffset without touching the file.
    if (auto r = lf.Seek(OldOffset, stow::kSeekSet); !r) return std::unexpected(r.error());

    const std::string& add = ctrl.add();
    if (!add.empty()) {
        AdderReader ar{bytes_of(add), &lf, 0};
        std::span<std::uint8_t> buf(parent->buffer);
        std::int64_t copied = 0;
        for (;;) {
            auto n = ar.Read(buf);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) break;
            auto w = out->Write(buf.first(*n));
            if (!w) return std::unexpected(w.error());
            copied += static_cast<std::int64_t>(*w);
            if (*w != *n) return fail("short write");
        }
        // An old file that runs out early stops the loop short; for example, 10 add bytes with 6
        // old bytes left gives copied 6 and this failure.
        if (copied != static_cast<std::int64_t>(add.size()))
            return fail("bsdiff-add: expected to copy " + std::to_string(add.size()) + " bytes but copied " +
                        std::to_string(copied));
        // The old offset advances by exactly the bytes consumed from the old file.
        OldOffset += static_cast<std::int64_t>(add.size());
    }

    const std::string& copy = ctrl.copy();
    if (!copy.empty()) {
        auto w = out->Write(bytes_of(copy));
        if (!w) return std::unexpected(w.error());
        if (*w != copy.size())
            return fail("bsdiff-copy: expected to copy " + std::to_string(copy.size()) + " bytes but copied " +
                        std::to_string(*w));
    }

    // A patch is outside input: a seek that would overflow the offset is refused
    // here; one that leaves the old file is refused by the next control's seek.
    if (__builtin_add_overflow(OldOffset, ctrl.seek(), &OldOffset))
        return fail("bsdiff: seek by " + std::to_string(ctrl.seek()) + " overflows the old offset");
    return {};
}

Result<IndividualPatchContext> PatchContext::NewIndividualPatchContext(stow::ReadSeeker& old, std::int64_t oldOffset,
                                                                      Writer& out) {
    // The buffer only grows; the cached file is created once and reused, with Reset pointing it at
    // each new old file.
    if (buffer.size() < kBufferSize) buffer.resize(kBufferSize);
    if (!lf) {
        auto f = lrufile::New(kChunkSize, kNumEntries);
        if (!f) return std::unexpected(f.error());
        lf = std::move(*f);
    }
    if (auto r = lf->Reset(&old); !r) return std::unexpected(r.error());
    // The context keeps raw pointers to this PatchContext and to out, so both must outlive it.
    return IndividualPatchContext{this, oldOffset, &out};
}

Result<> PatchContext::Patch(stow::ReadSeeker& old, Writer& out, std::int64_t newSize,
                             const ReadMessageFunc& readMessage) {
    CountingWriter counter(out);
    // Writing through the counter lets the total be compared with newSize after the last control.
    auto ipc = NewIndividualPatchContext(old, 0, counter);
    if (!ipc) return std::unexpected(ipc.error());
    Control ctrl;
    for (;;) {
        if (auto r = readMessage(ctrl); !r) return r;
        if (ctrl.eof()) break;
        if (auto r = ipc->Apply(ctrl); !r) return r;
    }
    // For example, newSize 100 with 96 bytes written reports a 4-byte difference.
    if (counter.count != newSize)
        return fail("bsdiff: expected new file to be " + std::to_string(newSize) + ", was " +
                    std::to_string(counter.count) + " (" + format_bytes(newSize - counter.count) + " difference)");
    return {};
}

namespace {

// writer is an out-parameter so that processBsdiff can close whatever entry writer was opened,
// even after a failure.
Result<> run_series(std::unique_ptr<PatchContext>& ctx, const SeriesParams& p,
                    std::unique_ptr<bowl::EntryWriter>& writer) {
    const patcher::BsdiffCheckpoint* cp = p.checkpoint;
    std::int64_t targetIndex = 0;
    std::int64_t oldOffset = 0;
    // A checkpoint carries the target index and old offset; only a fresh series reads the header
    // from the stream.
    if (cp) {
        targetIndex = cp->TargetIndex;
        oldOffset = cp->OldOffset;
    } else {
        pwr::BsdiffHeader header;
        if (auto r = p.rctx.ReadMessage(header); !r) return r;
        targetIndex = header.targetindex();
    }
    if (targetIndex < 0 || targetIndex >= p.targetContainer.files_size())
        return fail("bsdiff: target file index " + std::to_string(targetIndex) + " out of range (target has " +
                    std::to_string(p.targetContainer.files_size()) + " files)");
    auto old = p.targetPool.GetReadSeeker(targetIndex);
    if (!old) return std::unexpected(old.error());

    // fileIndex was range-checked by processBsdiff before this call.
    const auto& file = p.sourceContainer.files(static_cast<int>(p.fileIndex));
    if (!cp) p.consumer.debug("→ Patching (BSDiff) (" + file.path() + ")");

    auto w = p.bowl.GetWriter(p.fileIndex);
    if (!w) return std::unexpected(w.error());
    writer = std::move(*w);
    // Resume with no checkpoint starts the entry fresh; with one, it returns the offset it resumed
    // at, which is logged.
    auto resumed = writer->Resume(cp ? &cp->WriterCheckpoint : nullptr);
    if (!resumed) return std::unexpected(resumed.error());
    if (cp)
        p.consumer.debug("↺ Resuming bsdiff entry @ " + format_bytes(*resumed) + " / " + format_bytes(file.size()));

    if (!ctx) ctx = std::make_unique<PatchContext>();
    EntryWriterAdapter out(*writer);
    auto ipc = ctx->NewIndividualPatchContext(**old, oldOffset, out);
    if (!ipc) return std::unexpected(ipc.error());

    Control ctrl;
    for (;;) {
        if (p.save) {
            // Progress is saved before each control is read, with the current old offset, so a
            // checkpoint points at the next unread control.
            if (auto r = p.save(*writer, ipc->OldOffset, targetIndex); !r) return r;
        }
        if (auto r = p.rctx.ReadMessage(ctrl); !r) return r;
        if (!ctrl.eof()) {
            if (auto r = ipc->Apply(ctrl); !r) return r;
            continue;
        }
        // After the end-of-file control, the next message must be the sentinel SyncOp, or the
        // patch is treated as corrupt.
        pwr::SyncOp op;
        if (auto r = p.rctx.ReadMessage(op); !r) return r;
        if (op.type() != pwr::SyncOp::HEY_YOU_DID_IT)
            return fail("corrupt patch: expected sentinel SyncOp after bsdiff series, got " +
                        sync_op_type_name(op.type()));
        // The entry must match the source file's declared size before it is finalized.
        const std::int64_t written = writer->Tell();
        if (written != file.size()) return std::unexpected(bowl::ErrWrongSize(file.path(), file.size(), written));
        return writer->Finalize();
    }
}

}  // namespace

Result<> processBsdiff(std::unique_ptr<PatchContext>& ctx, const SeriesParams& p) {
    if (p.fileIndex < 0 || p.fileIndex >= p.sourceContainer.files_size())
        return fail("bsdiff: source file index " + std::to_string(p.fileIndex) + " out of range");
    std::unique_ptr<bowl::EntryWriter> writer;
    auto result = run_series(ctx, p, writer);
    // Close runs whether or not the series succeeded; its error is returned only when the series
    // itself succeeded, so the first error wins.
    if (writer) {
        auto closed = writer->Close();
        if (result && !closed) return closed;
    }
    return result;
}

}  // namespace pelto::bsdiff
