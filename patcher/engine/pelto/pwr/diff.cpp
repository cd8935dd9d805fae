#include "pelto/pwr/diff.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <optional>
#include <unordered_map>

#include "pelto/multiread/multiread.hpp"
#include "pelto/pwr/counting.hpp"
#include "pelto/pwr/pwr.hpp"
#include "pelto/pwr/signature.hpp"
#include "pelto/taskgroup/taskgroup.hpp"
#include "pelto/wire/context.hpp"

namespace pelto::pwr {

namespace {

const pelto::Consumer& or_silent(const pelto::Consumer* c) { return c != nullptr ? *c : silent_consumer(); }

// Serves bytes already read, then the rest of the stream they came from.
class PrefixReader final : public stow::Reader {
public:
    PrefixReader(std::span<const std::uint8_t> prefix, stow::Reader& rest) : prefix_(prefix), rest_(rest) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (prefix_.empty()) return rest_.read(buf);
        const std::size_t n = std::min(buf.size(), prefix_.size());
        std::memcpy(buf.data(), prefix_.data(), n);
        prefix_ = prefix_.subspan(n);
        return n;
    }
    Result<> close() override { return {}; }

private:
    std::span<const std::uint8_t> prefix_;
    stow::Reader& rest_;
};

// Serves bytes held in memory.
class SpanReader final : public stow::Reader {
public:
    explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min(buf.size(), bytes_.size());
        if (n > 0) std::memcpy(buf.data(), bytes_.data(), n);
        bytes_ = bytes_.subspan(n);
        return n;
    }
    Result<> close() override { return {}; }

private:
    std::span<const std::uint8_t> bytes_;
};

// Reads until the end of the input or until buf is full; the count read.
Result<std::size_t> read_up_to(stow::Reader& r, std::span<std::uint8_t> buf) {
    std::size_t held = 0;
    while (held < buf.size()) {
        auto n = r.read(buf.subspan(held));
        if (!n) return n;
        if (*n == 0) break;
        held += *n;
    }
    return held;
}

// Errors carry the same "task N" texts as on the concurrent way.
Result<> as_task(Result<> r, int task) {
    if (r) return r;
    return std::unexpected(wrap(std::move(r.error()), "task " + std::to_string(task)));
}

}  // namespace

Result<> DiffContext::WritePatch(const Context& ctx, std::shared_ptr<wire::ByteSink> patchWriter,
                                 std::shared_ptr<wire::ByteSink> signatureWriter) {
    if (Compression == nullptr) return fail("No compression settings specified, bailing out");
    const auto& consumer = or_silent(Consumer);

    auto run = [&]() -> Result<> {
        // The new signature: magic, header, compressed stream, the new container.
        auto rawSig = wire::NewWriteContext(std::move(signatureWriter));
        if (auto r = rawSig->WriteMagic(kSignatureMagic); !r) return r;
        SignatureHeader sigHeader;
        *sigHeader.mutable_compression() = *Compression;
        if (auto r = rawSig->WriteMessage(sigHeader); !r) return r;
        auto sigWire = CompressWire(rawSig, Compression);
        if (!sigWire) return std::unexpected(std::move(sigWire.error()));
        if (auto r = (*sigWire)->WriteMessage(*SourceContainer); !r) return r;

        // The patch: magic, header, compressed stream, old then new container.
        auto rawPatch = wire::NewWriteContext(std::move(patchWriter));
        if (auto r = rawPatch->WriteMagic(kPatchMagic); !r) return r;
        PatchHeader patchHeader;
        *patchHeader.mutable_compression() = *Compression;
        if (auto r = rawPatch->WriteMessage(patchHeader); !r) return r;
        auto patchWire = CompressWire(rawPatch, Compression);
        if (!patchWire) return std::unexpected(std::move(patchWire.error()));
        if (auto r = (*patchWire)->WriteMessage(*TargetContainer); !r) return r;
        if (auto r = (*patchWire)->WriteMessage(*SourceContainer); !r) return r;

        const wsync::BlockLibrary library(TargetSignature);
        std::unordered_map<std::string, std::int64_t> oldIndex;
        for (int i = 0; i < TargetContainer->files_size(); ++i) oldIndex[TargetContainer->files(i).path()] = i;

        wsync::Context diffCtx;
        wsync::Context sigCtx;
        SyncOp op;
        auto opWriter = [&](const wsync::Operation& o) -> Result<> {
            op.Clear();
            if (o.Type == wsync::OpType::Data) {
                op.set_type(SyncOp::DATA);
                op.set_data(o.Data.data(), o.Data.size());
                FreshBytes += static_cast<std::int64_t>(o.Data.size());
            } else if (o.Type == wsync::OpType::BlockRange) {
                op.set_type(SyncOp::BLOCK_RANGE);
                op.set_fileindex(o.FileIndex);
                op.set_blockindex(o.BlockIndex);
                op.set_blockspan(o.BlockSpan);
                const auto oldSize = TargetContainer->files(static_cast<int>(o.FileIndex)).size();
                ReusedBytes += wsync::kBlockSize * (o.BlockSpan - 1) +
                               wsync::ComputeBlockSize(oldSize, o.BlockIndex + o.BlockSpan - 1);
            } else {
                return fail("unknown rsync op type: " + std::to_string(static_cast<int>(o.Type)));
            }
            return (*patchWire)->WriteMessage(op);
        };
        auto sigWriter = NewBlockHashWriter(*sigWire);

        taskgroup::Workers workers;
        std::vector<std::uint8_t> fanBuffer(multiread::kFanBufferSize);
        std::vector<std::uint8_t> whole;
        SyncHeader header;
        SyncOp end;
        end.set_type(SyncOp::HEY_YOU_DID_IT);
        const double total = static_cast<double>(SourceContainer->size());
        for (int i = 0; i < SourceContainer->files_size(); ++i) {
            const auto& f = SourceContainer->files(i);
            consumer.progress_label(f.path());
            header.set_type(SyncHeader::RSYNC);
            header.set_fileindex(i);
            if (auto r = (*patchWire)->WriteMessage(header); !r) return r;

            auto reader = Pool->GetReader(i);
            if (!reader) return std::unexpected(std::move(reader.error()));
            auto found = oldIndex.find(f.path());
            const std::int64_t preferred = found == oldIndex.end() ? -1 : found->second;
            const std::int64_t offset = f.offset();
            CountingReader counted(**reader, [&](std::int64_t n) {
                if (total > 0) consumer.progress(static_cast<double>(n + offset) / total);
            });

            stow::Reader* upstream = &counted;
            std::optional<PrefixReader> grown;
            if (f.size() >= 0 && f.size() <= InlineLimit) {
                // One byte more than the walked size tells a file that grew.
                whole.resize(static_cast<std::size_t>(f.size()) + 1);
                auto held = read_up_to(counted, whole);
                if (!held) return as_task(std::unexpected(std::move(held.error())), 3);
                if (*held < whole.size()) {
                    SpanReader diffReader({whole.data(), *held});
                    if (auto r = as_task(diffCtx.ComputeDiff(diffReader, library, opWriter, preferred), 1); !r)
                        return r;
                    SpanReader sigReader({whole.data(), *held});
                    if (auto r = as_task(sigCtx.CreateSignature(ctx, i, sigReader, sigWriter), 2); !r) return r;
                    if (auto w = (*patchWire)->WriteMessage(end); !w) return w;
                    continue;
                }
                upstream = &grown.emplace(std::span<const std::uint8_t>(whole.data(), *held), counted);
            }

            multiread::MultiReader mr(*upstream, fanBuffer);
            auto diffReader = mr.Reader();
            auto sigReader = mr.Reader();
            auto r = taskgroup::Do(
                ctx,
                {
                    [&]() { return diffCtx.ComputeDiff(*diffReader, library, opWriter, preferred); },
                    [&]() { return sigCtx.CreateSignature(ctx, i, *sigReader, sigWriter); },
                    [&]() { return mr.Do(ctx); },
                },
                [&] { mr.Abort(); }, &workers);
            if (!r) return r;
            if (auto w = (*patchWire)->WriteMessage(end); !w) return w;
        }

        if (auto r = (*patchWire)->Close(); !r) return r;
        return (*sigWire)->Close();
    };

    auto result = run();
    auto closed = Pool->Close();
    if (result && !closed) return closed;
    return result;
}

}  // namespace pelto::pwr
