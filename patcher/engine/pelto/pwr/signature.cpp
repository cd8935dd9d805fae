/*
 * Computes block signatures over a container's files, reads them back from a .pws stream and
 * groups them per file. ComputeSignatureToWriter either hashes file after file on one thread
 * through the given pool, or lets workers take runs of files and stretches of large files from an
 * InOrder queue. Each worker buffers its piece's hashes, and the finish callbacks hand them to the
 * writer in piece order. ReadSignature undoes NewBlockHashWriter's framing after the header and
 * decompression step, rebuilding block sizes from the container. ComputeHashInfo checks the hash
 * count against CountNeededHashes and slices the flat list by file.
 */
#include "pelto/pwr/signature.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>

#include "pelto/pwr/counting.hpp"
#include "pelto/pwr/pwr.hpp"
#include "pelto/pwr/stretches.hpp"
#include "pelto/taskgroup/inorder.hpp"
#include "stow/pools/fspool/fspool.hpp"

namespace pelto::pwr {

namespace {

// Hashing side by side: runs of about this many bytes, at most kAhead of them
// taken past the one whose hashes go out next. A file of twice kStretchBytes
// or more is hashed in stretches of that size (a whole number of read
// buffers), several at a time.
constexpr std::int64_t kSignRunBytes = 4 << 20;
// Passed to SplitWork only when the pool can be stretched; otherwise 0 is passed in its place.
constexpr std::int64_t kStretchBytes = 4 << 20;
constexpr std::int64_t kSignAhead = 8;

// A file opened for its stretches: through a pool of its own, which is
// closed once they are all hashed.
struct StretchedFile {
    // Owned by the shared slot, so every stretch of the file reads through this one pool until the
    // last stretch closes it.
    std::unique_ptr<stow::Pool> pool;
    // Holds either the opened reader or the error from making the pool, so every stretch of a file
    // meets the same outcome.
    Result<stow::ReadSeeker*> reader = nullptr;
};

}  // namespace

Result<> ComputeSignatureToWriter(const Context& ctx, const container::Container& container, stow::Pool& pool,
                                  const Consumer& consumer, const SignatureWriter& writer,
                                  const std::function<Result<std::unique_ptr<stow::Pool>>()>& new_pool, int threads) {
    // A container of total size 0 never reports progress in the single-threaded pass, which avoids
    // dividing by zero.
    const double total = static_cast<double>(container.size());
    // File i's bytes from `from` on, as far as the reader gives them; blocks
    // are numbered from the file's start.
    const auto hash_bytes = [&](wsync::Context& sctx, stow::Reader& reader, int i, std::int64_t from,
                                const SignatureWriter& out, const std::function<void(std::int64_t)>& progress) {
        // Progress is counted from the container's start: a file at offset 10 MiB hashed from 4
        // MiB reports 15 MiB once the counter reaches 1 MiB.
        const std::int64_t offset = container.files(i).offset() + from;
        CountingReader counted(reader, [&](std::int64_t count) { progress(count + offset); });
        // The first block index follows from the byte offset, e.g. from 4 MiB with 64 KiB blocks
        // starts at block 64; stretches begin on block boundaries, so the division is exact.
        return sctx.CreateSignature(ctx, i, counted, out, nullptr, from / wsync::kBlockSize);
    };
    const auto hash_file = [&](wsync::Context& sctx, stow::Pool& from, int i, const SignatureWriter& out,
                               const std::function<void(const std::string&)>& label,
                               const std::function<void(std::int64_t)>& progress) -> Result<> {
        // Checking before each file lets a cancellation stop the walk between files rather than
        // only at the end.
        if (auto r = ctx.check(); !r) return r;
        label(container.files(i).path());
        auto reader = from.GetReader(i);
        if (!reader) return std::unexpected(std::move(reader.error()));
        return hash_bytes(sctx, **reader, i, 0, out, progress);
    };

    auto in_order = [&]() -> Result<> {
        wsync::Context sctx;
        const auto label = [&](const std::string& path) { consumer.progress_label(path); };
        const auto progress = [&](std::int64_t n) {
            if (total > 0) consumer.progress(static_cast<double>(n) / total);
        };
        for (int i = 0; i < container.files_size(); ++i) {
            if (auto r = hash_file(sctx, pool, i, writer, label, progress); !r) return r;
        }
        return {};
    };

    // Stretches need cheap positioned reads: files on disk, not archive entries.
    const bool stretchable = new_pool && threads > 1 && dynamic_cast<fspool::FsPool*>(&pool) != nullptr;
    // A piece with stretch >= 0 is one stretch of file piece.first covering [from, from + length);
    // otherwise it is a run of whole files [first, end).
    const auto work = taskgroup::SplitWork(
        container.files_size(), [&](std::int64_t i) { return container.files(static_cast<int>(i)).size(); },
        kSignRunBytes, stretchable ? kStretchBytes : 0);
    const auto pieces = static_cast<std::int64_t>(work.size());

    auto side_by_side = [&]() -> Result<> {
        taskgroup::InOrder order(pieces, kSignAhead);
        SharedProgress shared(consumer, total);
        SharedOpens<StretchedFile> opens;
        // Whether the file whose stretches are going out ended in an earlier
        // stretch (it shrank since the walk): a single reader would have
        // stopped there, so the later stretches give nothing. Only the
        // give-out, in order and one at a time, touches it.
        bool file_ended = false;
        const auto label = [&](const std::string& path) { shared.label(path); };
        const auto progress = [&](std::int64_t n) { shared.bytes(n); };
        std::vector<std::thread> workers;
        // No more workers than pieces, so none would start only to find the queue empty.
        for (int t = 0; t < std::min<std::int64_t>(threads, pieces); ++t) {
            workers.emplace_back([&] {
                // Each worker has its own hashing context and, for runs, its own pool, made lazily
                // on the first run it takes.
                wsync::Context sctx;
                std::unique_ptr<stow::Pool> own;
                for (auto p = order.take(); p >= 0; p = order.take()) {
                    const auto& piece = work[static_cast<std::size_t>(p)];
                    Result<> result;
                    // The piece's hashes, written out once the pieces before it are.
                    std::vector<wsync::BlockHash> hashes;
                    // Hashes are collected rather than written, because the writer may only be
                    // called from the ordered finish step.
                    const SignatureWriter keep = [&](const wsync::BlockHash& h) -> Result<> {
                        hashes.push_back(h);
                        return {};
                    };
                    bool ended = false;
                    if (piece.stretch >= 0) {
                        const int i = static_cast<int>(piece.first);
                        result = ctx.check();
                        // Only the first stretch sets the label, so a file's path is shown once
                        // however many stretches it has.
                        if (result && piece.stretch == 0) label(container.files(i).path());
                        if (result) {
                            // Whichever stretch of the file arrives first makes the pool and
                            // reader; the others reuse that result.
                            const auto file = opens.get(i, [&] {
                                StretchedFile opened;
                                auto made = new_pool();
                                if (!made) {
                                    opened.reader = std::unexpected(std::move(made.error()));
                                    return opened;
                                }
                                opened.pool = std::move(*made);
                                opened.reader = opened.pool->GetReadSeeker(i);
                                return opened;
                            });
                            if (!file->reader) {
                                result = std::unexpected(file->reader.error());
                            } else {
                                RangeReader range(**file->reader, piece.from, piece.length);
                                result = hash_bytes(sctx, range, i, piece.from, keep, progress);
                                ended = range.file_ended();
                            }
                        }
                        // Every stretch reports done, even after a failure, so the count reaches
                        // piece.stretches and the pool is still closed. A close failure is filed
                        // under index pieces, past every real piece.
                        if (auto file = opens.done(i, piece.stretches); file && file->pool) {
                            if (auto closed = file->pool->Close(); !closed) order.fail(pieces, closed.error());
                        }
                    } else {
                        if (!own) {
                            auto made = new_pool();
                            if (made) own = std::move(*made);
                            else result = std::unexpected(std::move(made.error()));
                        }
                        // Hashing a run stops at its first failing file; that failure ends this
                        // worker's loop.
                        for (auto i = piece.first; result && i < piece.end; ++i)
                            result = hash_file(sctx, *own, static_cast<int>(i), keep, label, progress);
                    }
                    if (!result) {
                        order.fail(p, std::move(result.error()));
                        break;
                    }
                    // The hashes move into the callback, which InOrder runs once the pieces before
                    // p are out, one at a time, so writer and file_ended are never touched
                    // concurrently.
                    order.finish(p, [&writer, &file_ended, stretch = piece.stretch, ended,
                                     hashes = std::move(hashes)]() -> Result<> {
                        // A first stretch begins a new file and clears any end left over from the
                        // previous one.
                        if (stretch == 0) file_ended = false;
                        // After a stretch in which the file ended, later stretches write nothing,
                        // matching what a single reader stopping at that end would have produced.
                        if (stretch > 0 && file_ended) return {};
                        for (const auto& h : hashes) {
                            if (auto w = writer(h); !w) return w;
                        }
                        // Runs of whole files (stretch -1) leave file_ended untouched.
                        if (stretch >= 0) file_ended = ended;
                        return {};
                    });
                }
                // The worker's own pool is closed after its last piece; a failure here is recorded
                // with order.fail.
                if (own) {
                    if (auto closed = own->Close(); !closed) order.fail(pieces, std::move(closed.error()));
                }
            });
        }
        for (auto& w : workers) w.join();
        // The first recorded failure from any piece or close becomes the result.
        if (auto e = order.error()) return std::unexpected(std::move(*e));
        return {};
    };

    // Without a pool factory, with one thread, or with a single piece, everything goes through the
    // caller's pool on this thread.
    auto result = new_pool && threads > 1 && pieces > 1 ? side_by_side() : in_order();
    auto closed = pool.Close();
    // A hashing error takes precedence over a close error; the pool is closed either way.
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
    // One message is shared by every call of the returned writer and overwritten each time, so
    // nothing is allocated per block.
    auto message = std::make_shared<pwr::BlockHash>();
    return [ctx = std::move(ctx), message](const wsync::BlockHash& h) -> Result<> {
        message->set_weakhash(h.WeakHash);
        // Only StrongLen bytes of the fixed-size array are framed.
        message->set_stronghash(h.StrongHash.data(), h.StrongLen);
        return ctx->WriteMessage(*message);
    };
}

std::int64_t CountNeededHashes(const container::Container& container) {
    // Sizes come from the file read: a sum past the largest count stops there
    // rather than wrapping into a count that a short list would meet.
    std::int64_t need = 0;
    for (const auto& f : container.files()) {
        // An empty file still takes one hash; e.g. a 150000-byte file takes ceil(150000 / 65536) =
        // 3.
        const std::int64_t blocks = f.size() == 0 ? 1 : wsync::ComputeNumBlocks(f.size());
        // On overflow the sum saturates, so a short hash list can never match a wrapped count.
        if (__builtin_add_overflow(need, blocks, &need)) return INT64_MAX;
    }
    return need;
}

Result<SignatureInfo> ReadSignature(const Context& ctx, std::shared_ptr<wire::SeekableByteSource> source) {
    auto raw = wire::NewReadContext(source);
    // The order is fixed: magic, then the header, then everything after it read through the
    // context DecompressWire returns.
    if (auto r = raw->ExpectMagic(kSignatureMagic); !r) return std::unexpected(std::move(r.error()));
    SignatureHeader header;
    if (auto r = raw->ReadMessage(header); !r) return std::unexpected(std::move(r.error()));
    // A header without compression settings passes null, which DecompressWire refuses.
    auto rctx = DecompressWire(*raw, header.has_compression() ? &header.compression() : nullptr);
    if (!rctx) return std::unexpected(std::move(rctx.error()));

    SignatureInfo info;
    auto c = std::make_shared<container::Container>();
    if (auto r = (*rctx)->ReadMessage(*c); !r) {
        // End of input before the container gives an info with neither container nor hashes.
        if (r.error().is(Error::Kind::eof)) return info;
        return std::unexpected(std::move(r.error()));
    }
    info.Container = c;

    // The container is outside input: reserve no more entries than the rest of
    // the file could possibly hold.
    {
        // With a saturated need of INT64_MAX but 1 MiB left in the source, at most about a million
        // entries are reserved.
        const auto left = std::max<std::int64_t>(0, source->size() - source->tell());
        info.Hashes.reserve(static_cast<std::size_t>(std::min(CountNeededHashes(*c), left)));
    }

    pwr::BlockHash message;
    wsync::BlockHash hash;
    for (int i = 0; i < c->files_size(); ++i) {
        if (auto r = ctx.check(); !r) return std::unexpected(std::move(r.error()));
        const std::int64_t size = c->files(i).size();
        // The block count per file must agree with CountNeededHashes, since ComputeHashInfo checks
        // the total against it.
        const std::int64_t blocks = size == 0 ? 1 : wsync::ComputeNumBlocks(size);
        hash.FileIndex = i;
        for (std::int64_t k = 0; k < blocks; ++k) {
            if (auto r = (*rctx)->ReadMessage(message); !r) {
                // End of input at a message boundary keeps the hashes read so far; ComputeHashInfo
                // will then refuse the short list.
                if (r.error().is(Error::Kind::eof)) return info;
                return std::unexpected(std::move(r.error()));
            }
            hash.BlockIndex = k;
            hash.WeakHash = message.weakhash();
            // A block of the full block size records 0; for a 150000-byte file the last block has
            // 18928 bytes, and 18928 is recorded.
            hash.ShortSize = size == 0 ? 0 : static_cast<std::int32_t>(wsync::ComputeBlockSize(size, k) % wsync::kBlockSize);
            const auto& strong = message.stronghash();
            // The hash is reused from block to block, so bytes left over from a longer previous
            // strong hash are cleared first.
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
    // Any mismatch is refused here, so the slicing below never reads past the end of Hashes.
    if (need != held)
        return fail("expected to have " + std::to_string(need) + " hashes in signature, had " + std::to_string(held));

    std::unordered_map<std::string, std::int64_t> index_of;
    // For a duplicated path the later index wins, and the groups of both files are stored under
    // that index.
    for (int i = 0; i < c.files_size(); ++i) index_of[c.files(i).path()] = i;

    HashInfo info;
    info.Container = signature.Container;
    std::size_t at = 0;
    for (int i = 0; i < c.files_size(); ++i) {
        const auto& f = c.files(i);
        if (f.size() == 0) {
            // An empty file uses up its one hash but gets no group.
            ++at;
            continue;
        }
        const auto n = static_cast<std::size_t>(wsync::ComputeNumBlocks(f.size()));
        // The group is a view into signature.Hashes, valid only as long as that vector lives and
        // is not changed.
        info.Groups[index_of[f.path()]] = std::span<const wsync::BlockHash>(signature.Hashes).subspan(at, n);
        at += n;
    }
    return info;
}

}  // namespace pelto::pwr
