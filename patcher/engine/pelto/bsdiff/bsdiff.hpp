#pragma once
// Bsdiff series: a file of a patch rebuilt from one old file by a run of
// controls, each of which adds bytes to old data, then inserts new bytes, then
// moves the old position. The patcher only applies such series (its diff
// writes rsync series), so patches from other producers of the format apply too.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pelto/bsdiff/bsdiff.pb.h"
#include "pelto/bsdiff/lrufile/lrufile.hpp"
#include "pelto/core/consumer.hpp"
#include "pelto/core/error.hpp"
#include "pelto/pwr/bowl/bowl.hpp"
#include "pelto/pwr/patcher/patcher.hpp"
#include "pelto/wire/context.hpp"
#include "stow/container/container.hpp"
#include "stow/pool.hpp"
#include "stow/stream.hpp"

namespace pelto::bsdiff {

inline constexpr std::size_t kBufferSize = 32 * 1024;
// The old-file view holds at most kChunkSize * kNumEntries bytes (32 MiB).
inline constexpr std::int64_t kChunkSize = 32 * 1024;
inline constexpr std::int64_t kNumEntries = 1024;

// Where a control writes the new file's bytes.
class Writer {
public:
    virtual ~Writer() = default;
    // Answers how many bytes were taken; fewer than given without an error is
    // a short write, which the caller reports.
    virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
};

class PatchContext;

// Applies the controls of one file.
class IndividualPatchContext {
public:
    PatchContext* parent = nullptr;
    std::int64_t OldOffset = 0;  // position in the old file
    Writer* out = nullptr;

    Result<> Apply(const Control& ctrl);
};

// Old bytes with the next Add bytes added to them, modulo 256.
class AdderReader {
public:
    std::span<const std::uint8_t> Buffer;
    lrufile::File* Reader = nullptr;
    std::size_t offset = 0;  // bytes of Buffer already used

    // Reads at most what is left of Buffer; 0 when Buffer is used up or the old file ended.
    Result<std::size_t> Read(std::span<std::uint8_t> buf);
};

// Answers the next control of a series into the message given.
using ReadMessageFunc = std::function<Result<>(Control&)>;

// One per patcher, shared by its bsdiff files: the copy buffer and the old-file
// view, which each file resets onto its own old file.
class PatchContext {
public:
    std::vector<std::uint8_t> buffer;
    std::unique_ptr<lrufile::File> lf;

    // The old reader must stay valid while the individual context is used.
    Result<IndividualPatchContext> NewIndividualPatchContext(stow::ReadSeeker& old, std::int64_t oldOffset,
                                                            Writer& out);
    // A whole series read through readMessage, for callers other than the patcher.
    Result<> Patch(stow::ReadSeeker& old, Writer& out, std::int64_t newSize, const ReadMessageFunc& readMessage);
};

// --- the patcher's side ----------------------------------------------------

struct SeriesParams {
    wire::ReadContext& rctx;  // standing just after the series' SyncHeader
    const container::Container& targetContainer;
    const container::Container& sourceContainer;
    std::int64_t fileIndex;  // the source file being rebuilt
    stow::Pool& targetPool;
    const Consumer& consumer;
    // Hands out the writer of fileIndex; processBsdiff closes it exactly once.
    bowl::Bowl& bowl;
    // Resume state of a saved series, or null to start at its header.
    const patcher::BsdiffCheckpoint* checkpoint = nullptr;
    // Called before each control is read, so the patcher can save when its save
    // consumer asks; may be empty.
    std::function<Result<>(bowl::EntryWriter& writer, std::int64_t oldOffset, std::int64_t targetIndex)> save;
};

// Processes the BsdiffHeader, the controls, the Eof control and the end marker of
// one series. ctx is made at the first bsdiff file of a patch and kept.
Result<> processBsdiff(std::unique_ptr<PatchContext>& ctx, const SeriesParams& params);

}  // namespace pelto::bsdiff
