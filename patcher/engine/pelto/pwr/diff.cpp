/*
 * Turns a new tree into a patch and a signature. For each new file, diffFile writes an RSYNC
 * header, the diff's operations and an end marker to the patch stream, while the same bytes are
 * hashed into the signature stream. WritePatch writes each stream's magic, header and containers,
 * then runs diffFile over every file on one thread, or over runs of files on several threads. On
 * several threads, each one holds its output in HeldSinks until InOrder gives its run the turn, so
 * both streams keep file order. Small files are read whole, diffed and then hashed from memory;
 * larger ones are fanned out to the two tasks through a MultiReader.
 */
#include "pelto/pwr/diff.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <cstring>
#include <string>
#include <optional>
#include <unordered_map>

#include "pelto/multiread/multiread.hpp"
#include "pelto/pwr/counting.hpp"
#include "pelto/pwr/pwr.hpp"
#include "pelto/pwr/signature.hpp"
#include "pelto/taskgroup/inorder.hpp"
#include "pelto/taskgroup/taskgroup.hpp"
#include "pelto/wire/context.hpp"
#include "stow/stream.hpp"

namespace pelto::pwr {

namespace {

// A null consumer gets silent_consumer(), so later code can report progress without checks.
const pelto::Consumer& or_silent(const pelto::Consumer* c) { return c != nullptr ? *c : silent_consumer(); }

// Serves bytes already read, then the rest of the stream they came from.
class PrefixReader final : public stow::Reader {
public:
    PrefixReader(std::span<const std::uint8_t> prefix, stow::Reader& rest) : prefix_(prefix), rest_(rest) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        // Once the prefix is used up, every read goes straight to the rest of the stream.
        if (prefix_.empty()) return rest_.read(buf);
        const std::size_t n = std::min(buf.size(), prefix_.size());
        std::memcpy(buf.data(), prefix_.data(), n);
        prefix_ = prefix_.subspan(n);
        return n;
    }
    // Neither reader here owns what it reads from, so closing does nothing.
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
    // Stops early only on a zero-byte read. Example: with a 5-byte buf and reads of 3 and then 0,
    // it answers 3. On an error, the bytes already held are dropped and the error is returned as
    // it is.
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
    // The numbers the callers pass follow the order of the three tasks in diffFile's taskgroup::Do
    // list: 1 diff, 2 signature, 3 reading.
    if (r) return r;
    return std::unexpected(wrap(std::move(r.error()), "task " + std::to_string(task)));
}

// Workers take runs of files of about kBatchBytes, and at most kAhead runs
// past the one whose turn it is. The run whose turn it is writes its patch
// and signature bytes straight through; the others hold theirs (each stream
// up to HoldLimit in memory, the rest in a temporary file) until the runs
// before are out.
constexpr std::int64_t kBatchBytes = 2 << 20;
// kBatchBytes is 2 << 20, so 2 MiB per run.
constexpr std::int64_t kAhead = 8;

// An unnamed temporary file (gone once closed) for the bytes a run holds
// past what it keeps in memory.
class Spill {
public:
    ~Spill() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Answers nullptr when TMPDIR (or /tmp when it is unset or empty) cannot hold an O_TMPFILE
    // file; HeldSink then falls back to waiting for its turn.
    static std::shared_ptr<Spill> create() {
        const char* dir = std::getenv("TMPDIR");
        const int fd = ::open(dir != nullptr && *dir != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        auto s = std::make_shared<Spill>();
        s->fd_ = fd;
        return s;
    }
    // Each append goes at the file's current end, tracked in size_, so spilled bytes stay in the
    // order written.
    Result<> append(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            const ssize_t n = ::pwrite(fd_, data.data(), data.size(), size_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(stow::sys_error("write", "temporary file", errno));
            size_ += n;
            data = data.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }
    Result<> copy_to(wire::ByteSink& out) const {
        // Reads back in pieces of at most 256 KiB. An empty spill makes an empty buffer, and the
        // loop does not run.
        ByteBuffer buf(std::min<std::size_t>(static_cast<std::size_t>(size_), 256 << 10));
        for (std::int64_t at = 0; at < size_;) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size_ - at, static_cast<std::int64_t>(buf.size())));
            const ssize_t n = ::pread(fd_, buf.data(), want, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(stow::sys_error("read", "temporary file", n < 0 ? errno : EIO));
            if (auto w = out.write({buf.data(), static_cast<std::size_t>(n)}); !w) return w;
            at += n;
        }
        return {};
    }

private:
    int fd_ = -1;
    std::int64_t size_ = 0;
};

// What a run holds until its turn: first what went to its spill file, then
// what is in memory.
struct Held {
    std::shared_ptr<Spill> spill;
    ByteBuffer mem;

    // The spill holds the earlier bytes: HeldSink empties mem into it before spilling. So the
    // spill goes out first, then mem.
    Result<> give(wire::ByteSink& out) const {
        if (spill) {
            if (auto r = spill->copy_to(out); !r) return r;
        }
        if (!mem.empty()) return out.write(mem);
        return {};
    }
};

// Sits between one worker and a shared output stream. A run's bytes go to memory up to holdLimit_,
// beyond that to a Spill. Once the run holds the turn, everything held goes out, and later writes
// pass straight through.
class HeldSink final : public wire::ByteSink {
public:
    HeldSink(wire::ByteSink& out, taskgroup::InOrder& turns, std::size_t hold_limit)
        : out_(out), turns_(turns), holdLimit_(hold_limit) {}

    // Must be called at the start of each run; it drops the direct mode and anything held from the
    // run before.
    void start(std::int64_t i) {
        index_ = i;
        direct_ = false;
        held_ = Held{};
    }
    Result<> write(std::span<const std::uint8_t> src) override {
        if (!direct_) {
            // Small writes stay in memory even after a spill, because mem was cleared when it
            // moved to the spill file.
            if (held_.mem.size() + src.size() <= holdLimit_) {
                held_.mem.insert(held_.mem.end(), src.begin(), src.end());
                return {};
            }
            if (!turns_.is_turn(index_)) {
                // Not yet this run's turn: more than it may keep in memory goes
                // to a temporary file, so the worker goes on. Without one it
                // waits for its turn.
                if (!held_.spill) held_.spill = Spill::create();
                if (held_.spill) {
                    if (auto r = held_.spill->append(held_.mem); !r) return r;
                    held_.mem.clear();
                    return held_.spill->append(src);
                }
                // A false answer from wait ends the run with "stopped", so a stalled group does
                // not leave this worker blocked.
                if (!turns_.wait(index_)) return fail("stopped");
            }
            // From here the run owns the turn: it flushes what it held, then writes directly for
            // the rest of the run.
            direct_ = true;
            auto r = held_.give(out_);
            held_ = Held{};
            if (!r) return r;
        }
        return out_.write(src);
    }
    // What the run still holds, to give out in its turn.
    Held take() { return std::exchange(held_, Held{}); }

private:
    wire::ByteSink& out_;
    taskgroup::InOrder& turns_;
    std::size_t holdLimit_;
    std::int64_t index_ = 0;
    bool direct_ = false;
    Held held_;
};

}  // namespace

// What one thread needs to diff and hash files.
struct DiffContext::FileWorker {
    // Each of these is kept by one thread and reused for every file that thread diffs.
    wsync::Context diffCtx;
    wsync::Context sigCtx;
    taskgroup::Workers workers;
    // The MultiReader ring for large files, allocated once per worker at kFanBufferSize.
    ByteBuffer fanBuffer = ByteBuffer(multiread::kFanBufferSize);
    // Holds a whole small file plus one byte.
    ByteBuffer whole;
    wsync::KnownDigests known;  // strong hashes the diff of an inline file worked out
    SyncOp op;
    SyncHeader header;
    SyncOp end;
    // Byte totals of this worker, added to FreshBytes and ReusedBytes once it is done.
    std::int64_t fresh = 0, reused = 0;
};

Result<> DiffContext::diffFile(const Context& ctx, FileWorker& w, stow::Pool& pool, int i,
                               const wsync::BlockLibrary& library,
                               const std::unordered_map<std::string, std::int64_t>& oldIndex,
                               wire::WriteContext& patch, const wsync::SignatureWriter& sigWriter,
                               const std::function<void(const std::string&)>& label,
                               const std::function<void(std::int64_t)>& progress) {
    // Turns each operation from the diff into a SyncOp in the patch. Data bytes count as fresh.
    // Block ranges count as reused bytes of the old file.
    auto opWriter = [&](const wsync::Operation& o) -> Result<> {
        w.op.Clear();
        if (o.Type == wsync::OpType::Data) {
            w.op.set_type(SyncOp::DATA);
            w.op.set_data(o.Data.data(), o.Data.size());
            w.fresh += static_cast<std::int64_t>(o.Data.size());
        } else if (o.Type == wsync::OpType::BlockRange) {
            w.op.set_type(SyncOp::BLOCK_RANGE);
            w.op.set_fileindex(o.FileIndex);
            w.op.set_blockindex(o.BlockIndex);
            w.op.set_blockspan(o.BlockSpan);
            const auto oldSize = TargetContainer->files(static_cast<int>(o.FileIndex)).size();
            // All blocks of the span but the last are full. The last one's size comes from the old
            // file's size, since only the tail block can be short. Example: a span of 1 counts
            // just ComputeBlockSize of BlockIndex.
            w.reused += wsync::kBlockSize * (o.BlockSpan - 1) +
                        wsync::ComputeBlockSize(oldSize, o.BlockIndex + o.BlockSpan - 1);
        } else {
            return fail("unknown rsync op type: " + std::to_string(static_cast<int>(o.Type)));
        }
        return patch.WriteMessage(w.op);
    };

    const auto& f = SourceContainer->files(i);
    label(f.path());
    // The header names the new file by index, so a run's messages must reach the patch in file
    // order.
    w.header.set_type(SyncHeader::RSYNC);
    w.header.set_fileindex(i);
    if (auto r = patch.WriteMessage(w.header); !r) return r;
    w.end.set_type(SyncOp::HEY_YOU_DID_IT);

    auto reader = pool.GetReader(i);
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto found = oldIndex.find(f.path());
    // The old file at the same path, or -1 when none has it; handed to ComputeDiff.
    const std::int64_t preferred = found == oldIndex.end() ? -1 : found->second;
    const std::int64_t offset = f.offset();
    // Adding the file's offset makes progress a position in the whole new tree, not within this
    // file.
    CountingReader counted(**reader, [&](std::int64_t n) { progress(n + offset); });

    stow::Reader* upstream = &counted;
    std::optional<PrefixReader> grown;
    // A file of known size up to InlineLimit is read into memory, so no tasks or ring are needed.
    if (f.size() >= 0 && f.size() <= InlineLimit) {
        // One byte more than the walked size tells a file that grew.
        w.whole.resize(static_cast<std::size_t>(f.size()) + 1);
        auto held = read_up_to(counted, w.whole);
        if (!held) return as_task(std::unexpected(std::move(held.error())), 3);
        // Fewer than size + 1 bytes means the file did not grow past its walked size. The diff
        // runs first, so its strong hashes in known can serve the signature.
        if (*held < w.whole.size()) {
            // The signature reuses the strong hashes the diff took of whole
            // blocks: unchanged files are hashed once, not twice.
            w.known.clear();
            SpanReader diffReader({w.whole.data(), *held});
            if (auto r = as_task(w.diffCtx.ComputeDiff(diffReader, library, opWriter, preferred, &w.known), 1); !r)
                return r;
            SpanReader sigReader({w.whole.data(), *held});
            if (auto r = as_task(w.sigCtx.CreateSignature(ctx, i, sigReader, sigWriter, &w.known), 2); !r) return r;
            return patch.WriteMessage(w.end);
        }
        // The file grew: the bytes already read are replayed ahead of the rest of the stream, down
        // the streaming path.
        upstream = &grown.emplace(std::span<const std::uint8_t>(w.whole.data(), *held), counted);
    }

    multiread::MultiReader mr(*upstream, w.fanBuffer);
    // Both readers are taken before mr.Do starts; a reader taken after that always fails.
    auto diffReader = mr.Reader();
    auto sigReader = mr.Reader();
    // The two tasks read the same bytes: each block's MD5 is taken once, by
    // whichever task comes to it first.
    wsync::SharedDigests digests;
    // The first two tasks consume the ring while the third fills it. If the group stops, mr.Abort
    // ends the copy and both readers, so tasks blocked on the ring return.
    auto r = taskgroup::Do(
        ctx,
        {
            [&]() { return w.diffCtx.ComputeDiff(*diffReader, library, opWriter, preferred, nullptr, &digests); },
            [&]() { return w.sigCtx.CreateSignature(ctx, i, *sigReader, sigWriter, nullptr, 0, &digests); },
            [&]() { return mr.Do(ctx); },
        },
        [&] { mr.Abort(); }, &w.workers);
    if (!r) return r;
    return patch.WriteMessage(w.end);
}

Result<> DiffContext::WritePatch(const Context& ctx, std::shared_ptr<wire::ByteSink> patchWriter,
                                 std::shared_ptr<wire::ByteSink> signatureWriter) {
    if (Compression == nullptr) return fail("No compression settings specified, bailing out");
    const auto& consumer = or_silent(Consumer);

    // run holds all the writing, so that Pool is closed below whether it succeeds or fails.
    auto run = [&]() -> Result<> {
        // The new signature: magic, header, compressed stream, the new container.
        auto rawSig = wire::NewWriteContext(std::move(signatureWriter));
        if (auto r = rawSig->WriteMagic(kSignatureMagic); !r) return r;
        SignatureHeader sigHeader;
        *sigHeader.mutable_compression() = *Compression;
        if (auto r = rawSig->WriteMessage(sigHeader); !r) return r;
        // Everything after the header goes through the compressed wire.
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
        // Maps each old path to its index, for the preferred old file in diffFile.
        for (int i = 0; i < TargetContainer->files_size(); ++i) oldIndex[TargetContainer->files(i).path()] = i;

        const double total = static_cast<double>(SourceContainer->size());
        const int files = SourceContainer->files_size();
        // Several threads need NewPool, since each thread makes a pool of its own. Example:
        // Threads 16 with 3 files gives 3; with no files, max(files, 1) makes it 1.
        const int threads = NewPool ? std::clamp(Threads, 1, std::max(files, 1)) : 1;

        // The single-thread way writes straight to the compressed patch, so nothing is held.
        if (threads == 1) {
            FileWorker w;
            auto sigWriter = NewBlockHashWriter(*sigWire);
            const auto label = [&](const std::string& path) { consumer.progress_label(path); };
            const auto progress = [&](std::int64_t n) {
                if (total > 0) consumer.progress(static_cast<double>(n) / total);
            };
            for (int i = 0; i < files; ++i) {
                if (auto r = diffFile(ctx, w, *Pool, i, library, oldIndex, **patchWire, sigWriter, label, progress);
                    !r)
                    return r;
            }
            FreshBytes += w.fresh;
            ReusedBytes += w.reused;
        } else {
            // Files go to the workers in runs, so that many small files cost
            // one turn, not one each.
            const auto batchStart = taskgroup::SplitRuns(
                files, [&](std::int64_t i) { return SourceContainer->files(static_cast<int>(i)).size(); }, kBatchBytes);
            // batchStart has one more entry than there are runs: run b covers files batchStart[b]
            // up to batchStart[b + 1].
            const auto batches = static_cast<std::int64_t>(batchStart.size()) - 1;

            taskgroup::InOrder turns(batches, kAhead);
            auto& patchOut = (*patchWire)->Writer();
            auto& sigOut = (*sigWire)->Writer();
            SharedProgress shared(consumer, total);
            const auto label = [&](const std::string& path) { shared.label(path); };
            const auto progress = [&](std::int64_t n) { shared.bytes(n); };
            std::vector<std::thread> running;
            std::mutex totalsMu;
            // No more threads are started than there are runs.
            for (int t = 0; t < std::min<std::int64_t>(threads, batches); ++t) {
                running.emplace_back([&] {
                    FileWorker w;
                    HeldSink patchHeld((*patchWire)->Writer(), turns, HoldLimit),
                        sigHeld((*sigWire)->Writer(), turns, HoldLimit);
                    // The no-op deleters keep these contexts from freeing the HeldSinks, which
                    // live on this thread's stack and are declared before them.
                    wire::WriteContext patch(std::shared_ptr<wire::ByteSink>(&patchHeld, [](wire::ByteSink*) {}));
                    auto sigWriter = NewBlockHashWriter(wire::NewWriteContext(
                        std::shared_ptr<wire::ByteSink>(&sigHeld, [](wire::ByteSink*) {})));
                    std::unique_ptr<stow::Pool> pool;
                    for (std::int64_t b = turns.take(); b >= 0; b = turns.take()) {
                        Result<> r;
                        // The pool is made on this thread's first run. If that fails, r carries
                        // the error, and the file loop below does not touch the null pool.
                        if (!pool) {
                            auto made = NewPool();
                            if (made) pool = std::move(*made);
                            else r = std::unexpected(std::move(made.error()));
                        }
                        // Both sinks are reset for run b, so what they hold starts empty.
                        patchHeld.start(b);
                        sigHeld.start(b);
                        // The loop stops at the first failing file; the failure goes to turns.fail
                        // and this thread takes no more runs.
                        for (auto i = batchStart[static_cast<std::size_t>(b)];
                             r && i < batchStart[static_cast<std::size_t>(b) + 1]; ++i)
                            r = diffFile(ctx, w, *pool, static_cast<int>(i), library, oldIndex, patch, sigWriter,
                                         label, progress);
                        if (!r) {
                            turns.fail(b, std::move(r.error()));
                            break;
                        }
                        // The run's held patch and signature bytes move into the callback, to be
                        // written to the shared streams in the run's turn. A run that wrote
                        // directly hands over empty holdings.
                        turns.finish(b, [&patchOut, &sigOut, heldPatch = patchHeld.take(),
                                         heldSig = sigHeld.take()]() -> Result<> {
                            if (auto given = heldPatch.give(patchOut); !given) return given;
                            return heldSig.give(sigOut);
                        });
                    }
                    // A failed close is handed to turns.fail under the index one past the last
                    // run.
                    if (pool) {
                        if (auto closed = pool->Close(); !closed) turns.fail(batches, std::move(closed.error()));
                    }
                    // Totals are added under a lock, since every worker adds to the same fields.
                    std::lock_guard lock(totalsMu);
                    FreshBytes += w.fresh;
                    ReusedBytes += w.reused;
                });
            }
            for (auto& t : running) t.join();
            // Any failure passed to turns comes back as the error here, after every thread has
            // been joined.
            if (auto e = turns.error()) return std::unexpected(std::move(*e));
        }

        // The patch is closed before the signature; an error closing the patch skips the
        // signature's close.
        if (auto r = (*patchWire)->Close(); !r) return r;
        return (*sigWire)->Close();
    };

    auto result = run();
    // Pool is closed even when run failed. run's error wins; the close error is returned only when
    // run succeeded.
    auto closed = Pool->Close();
    if (result && !closed) return closed;
    return result;
}

}  // namespace pelto::pwr
