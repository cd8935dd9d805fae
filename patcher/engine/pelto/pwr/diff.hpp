#pragma once
// Writes a patch from an old tree (known only by its signature) to a new tree
// on disk, and the new tree's signature, in one pass over the new files.
#include <cstdint>
#include <memory>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>

#include "pelto/core/consumer.hpp"
#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"
#include "pelto/pwr/pwr.pb.h"
#include "pelto/wire/sink.hpp"
#include "pelto/wsync/wsync.hpp"
#include "stow/container/container.hpp"
#include "stow/pool.hpp"

namespace pelto::wire {
class WriteContext;
}

namespace pelto::pwr {

struct DiffContext {
    const CompressionSettings* Compression = nullptr;
    const pelto::Consumer* Consumer = nullptr;
    // The new tree and the pool that reads its files.
    std::shared_ptr<const container::Container> SourceContainer;
    stow::Pool* Pool = nullptr;
    // The old tree and its block hashes.
    std::shared_ptr<const container::Container> TargetContainer;
    std::span<const wsync::BlockHash> TargetSignature;

    std::int64_t ReusedBytes = 0;
    std::int64_t FreshBytes = 0;
    std::int64_t AddedBytes = 0;
    std::int64_t SavedBytes = 0;

    // New files of at most this many bytes are read whole and diffed, then
    // hashed, on the calling thread: for small files, handing each piece
    // between the fan-out, diff and signature tasks costs more than the work.
    // Larger files (or a file that grew past its walked size) take the three
    // concurrent tasks. Both ways write the same bytes; a negative limit sends
    // every file through the tasks.
    std::int64_t InlineLimit = kDefaultInlineLimit;
    static constexpr std::int64_t kDefaultInlineLimit = 256 * 1024;

    // When set, Threads workers (each with a pool of its own from NewPool)
    // diff files side by side; each file's bytes still go out in file order,
    // so the patch and signature are the same as from one thread.
    std::function<Result<std::unique_ptr<stow::Pool>>()> NewPool;
    int Threads = 1;
    // How much of a file's patch (and of its signature) a worker keeps in
    // memory before that file's turn to be written; the rest waits in an
    // unnamed temporary file under $TMPDIR or /tmp.
    std::size_t HoldLimit = std::size_t{256} << 10;

    // Writes the patch and the new signature and closes both writers' streams.
    // The pool is closed on every way out.
    Result<> WritePatch(const Context& ctx, std::shared_ptr<wire::ByteSink> patchWriter,
                        std::shared_ptr<wire::ByteSink> signatureWriter);

private:
    struct FileWorker;
    Result<> diffFile(const Context& ctx, FileWorker& w, stow::Pool& pool, int i, const wsync::BlockLibrary& library,
                      const std::unordered_map<std::string, std::int64_t>& oldIndex, wire::WriteContext& patch,
                      const wsync::SignatureWriter& sigWriter, const std::function<void(const std::string&)>& label,
                      const std::function<void(std::int64_t)>& progress);
};

}  // namespace pelto::pwr
