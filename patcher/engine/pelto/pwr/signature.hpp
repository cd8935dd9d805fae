#pragma once
#include <functional>
#include <memory>
// Block signatures of whole trees: computing one over a container's files,
// reading one back from a .pws, and grouping its hashes by file.
#include <cstdint>
#include <memory>
#include <vector>

#include "pelto/core/consumer.hpp"
#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"
#include "pelto/wire/context.hpp"
#include "pelto/wire/source.hpp"
#include "pelto/wsync/wsync.hpp"
#include "stow/container/container.hpp"
#include "stow/pool.hpp"

namespace pelto::pwr {


using wsync::HashInfo;
using wsync::SignatureInfo;
using wsync::SignatureWriter;

// Hashes every file of the container, read through the pool, into the writer.
// The pool is closed on every way out. With new_pool and more than one thread,
// that many workers (each reading through a pool of its own) hash runs of
// files side by side; the writer still gets every hash in file order.
Result<> ComputeSignatureToWriter(const Context& ctx, const container::Container& container, stow::Pool& pool,
                                  const Consumer& consumer, const SignatureWriter& writer,
                                  const std::function<Result<std::unique_ptr<stow::Pool>>()>& new_pool = {},
                                  int threads = 1);

// The same, collected in memory.
Result<std::vector<wsync::BlockHash>> ComputeSignature(const Context& ctx, const container::Container& container,
                                                stow::Pool& pool, const Consumer& consumer);

// A writer that frames each hash as a BlockHash message (weak and strong hash
// only) onto ctx; the message is reused from block to block.
SignatureWriter NewBlockHashWriter(std::shared_ptr<wire::WriteContext> ctx);

// Reads a .pws from a source standing at its start. A file that ends right
// after its header gives a signature without container; one that ends at a
// message boundary inside the hash list gives the hashes read so far.
Result<SignatureInfo> ReadSignature(const Context& ctx, std::shared_ptr<wire::SeekableByteSource> source);

// The hashes a container needs: one per empty file, ceil(size / 64 KiB) per other.
std::int64_t CountNeededHashes(const container::Container& container);

// Groups the hashes by file. The HashInfo views into signature.Hashes.
Result<HashInfo> ComputeHashInfo(const SignatureInfo& signature);

}  // namespace pelto::pwr
