#include "pelto/pwr/signature.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "pelto/pwr/counting.hpp"
#include "pelto/pwr/pwr.hpp"

namespace pelto::pwr {

Result<> ComputeSignatureToWriter(const Context& ctx, const container::Container& container, stow::Pool& pool,
                                  const Consumer& consumer, const SignatureWriter& writer) {
    wsync::Context sctx;
    auto run = [&]() -> Result<> {
        const double total = static_cast<double>(container.size());
        for (int i = 0; i < container.files_size(); ++i) {
            if (auto r = ctx.check(); !r) return r;
            const auto& f = container.files(i);
            consumer.progress_label(f.path());
            const std::int64_t offset = f.offset();
            auto reader = pool.GetReader(i);
            if (!reader) return std::unexpected(std::move(reader.error()));
            CountingReader counted(**reader, [&](std::int64_t count) {
                if (total > 0) consumer.progress(static_cast<double>(count + offset) / total);
            });
            if (auto r = sctx.CreateSignature(ctx, i, counted, writer); !r) return r;
        }
        return {};
    };
    auto result = run();
    auto closed = pool.Close();
    if (result && !closed) return closed;
    return result;
}

Result<std::vector<wsync::BlockHash>> ComputeSignature(const Context& ctx, const container::Container& container,
                                                stow::Pool& pool, const Consumer& consumer) {
    std::vector<wsync::BlockHash> hashes;
    auto r = ComputeSignatureToWriter(ctx, container, pool, consumer, [&](const wsync::BlockHash& h) -> Result<> {
        hashes.push_back(h);
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return hashes;
}

SignatureWriter NewBlockHashWriter(std::shared_ptr<wire::WriteContext> ctx) {
    auto message = std::make_shared<pwr::BlockHash>();
    return [ctx = std::move(ctx), message](const wsync::BlockHash& h) -> Result<> {
        message->set_weakhash(h.WeakHash);
        message->set_stronghash(h.StrongHash.data(), h.StrongLen);
        return ctx->WriteMessage(*message);
    };
}

std::int64_t CountNeededHashes(const container::Container& container) {
    // Sizes come from the file read: a sum past the largest count stops there
    // rather than wrapping into a count that a short list would meet.
    std::int64_t need = 0;
    for (const auto& f : container.files()) {
        const std::int64_t blocks = f.size() == 0 ? 1 : wsync::ComputeNumBlocks(f.size());
        if (__builtin_add_overflow(need, blocks, &need)) return INT64_MAX;
    }
    return need;
}

Result<SignatureInfo> ReadSignature(const Context& ctx, std::shared_ptr<wire::SeekableByteSource> source) {
    auto raw = wire::NewReadContext(source);
    if (auto r = raw->ExpectMagic(kSignatureMagic); !r) return std::unexpected(std::move(r.error()));
    SignatureHeader header;
    if (auto r = raw->ReadMessage(header); !r) return std::unexpected(std::move(r.error()));
    auto rctx = DecompressWire(*raw, header.has_compression() ? &header.compression() : nullptr);
    if (!rctx) return std::unexpected(std::move(rctx.error()));

    SignatureInfo info;
    auto c = std::make_shared<container::Container>();
    if (auto r = (*rctx)->ReadMessage(*c); !r) {
        if (r.error().is(Error::Kind::eof)) return info;
        return std::unexpected(std::move(r.error()));
    }
    info.Container = c;

    // The container is outside input: reserve no more entries than the rest of
    // the file could possibly hold.
    {
        const auto left = std::max<std::int64_t>(0, source->size() - source->tell());
        info.Hashes.reserve(static_cast<std::size_t>(std::min(CountNeededHashes(*c), left)));
    }

    pwr::BlockHash message;
    wsync::BlockHash hash;
    for (int i = 0; i < c->files_size(); ++i) {
        if (auto r = ctx.check(); !r) return std::unexpected(std::move(r.error()));
        const std::int64_t size = c->files(i).size();
        const std::int64_t blocks = size == 0 ? 1 : wsync::ComputeNumBlocks(size);
        hash.FileIndex = i;
        for (std::int64_t k = 0; k < blocks; ++k) {
            if (auto r = (*rctx)->ReadMessage(message); !r) {
                if (r.error().is(Error::Kind::eof)) return info;
                return std::unexpected(std::move(r.error()));
            }
            hash.BlockIndex = k;
            hash.WeakHash = message.weakhash();
            hash.ShortSize = size == 0 ? 0 : static_cast<std::int32_t>(wsync::ComputeBlockSize(size, k) % wsync::kBlockSize);
            const auto& strong = message.stronghash();
            hash.StrongHash.fill(0);
            hash.StrongLen = static_cast<std::uint8_t>(std::min<std::size_t>(strong.size(), 255));
            std::memcpy(hash.StrongHash.data(), strong.data(), std::min(strong.size(), hash.StrongHash.size()));
            info.Hashes.push_back(hash);
        }
    }
    return info;
}

Result<HashInfo> ComputeHashInfo(const SignatureInfo& signature) {
    if (!signature.Container) return fail("signature has no container");
    const auto& c = *signature.Container;
    const std::int64_t need = CountNeededHashes(c);
    const auto held = static_cast<std::int64_t>(signature.Hashes.size());
    if (need != held)
        return fail("expected to have " + std::to_string(need) + " hashes in signature, had " + std::to_string(held));

    std::unordered_map<std::string, std::int64_t> index_of;
    for (int i = 0; i < c.files_size(); ++i) index_of[c.files(i).path()] = i;

    HashInfo info;
    info.Container = signature.Container;
    std::size_t at = 0;
    for (int i = 0; i < c.files_size(); ++i) {
        const auto& f = c.files(i);
        if (f.size() == 0) {
            ++at;
            continue;
        }
        const auto n = static_cast<std::size_t>(wsync::ComputeNumBlocks(f.size()));
        info.Groups[index_of[f.path()]] = std::span<const wsync::BlockHash>(signature.Hashes).subspan(at, n);
        at += n;
    }
    return info;
}

}  // namespace pelto::pwr
