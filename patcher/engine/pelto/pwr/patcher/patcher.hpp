#pragma once
// Walks a patch file by file and writes each new file into a bowl: whole-file
// copies, rsync operation series and (through their own hook) bsdiff series.
// A long patch can be saved at a checkpoint and resumed from it later.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "pelto/core/consumer.hpp"
#include "pelto/core/error.hpp"
#include "pelto/pwr/bowl/bowl.hpp"
#include "pelto/pwr/pwr.pb.h"
#include "pelto/wire/context.hpp"
#include "pelto/wsync/wsync.hpp"
#include "stow/container/container.hpp"
#include "stow/pool.hpp"

namespace pelto::patcher {

enum class FileKind : int { None = 0, Rsync = 1, Bsdiff = 2 };

struct BsdiffCheckpoint {
    bowl::WriterCheckpoint WriterCheckpoint;
    std::int64_t OldOffset = 0;
    std::int64_t TargetIndex = 0;
};

struct Checkpoint {
    std::optional<wire::MessageReaderCheckpoint> MessageCheckpoint;
    std::int64_t FileIndex = 0;
    FileKind Kind = FileKind::None;
    std::optional<bowl::BowlCheckpoint> BowlCheckpoint;
    std::optional<pwr::SyncHeader> SyncHeader;
    std::optional<bowl::WriterCheckpoint> RsyncCheckpoint;
    std::optional<patcher::BsdiffCheckpoint> BsdiffCheckpoint;
};

enum class AfterSaveAction : int { Continue = 1, Stop = 2 };

class SaveConsumer {
public:
    virtual ~SaveConsumer() = default;
    virtual Result<AfterSaveAction> Save(const Checkpoint& checkpoint) = 0;
    virtual bool ShouldSave() = 0;
};

class Patcher {
public:
    virtual ~Patcher() = default;
    [[nodiscard]] virtual std::shared_ptr<const container::Container> GetSourceContainer() const = 0;
    [[nodiscard]] virtual std::shared_ptr<const container::Container> GetTargetContainer() const = 0;
    [[nodiscard]] virtual std::int64_t GetTouchedFiles() const = 0;
    // The patch source's progress from 0 to 1.
    [[nodiscard]] virtual double Progress() const = 0;
    // Patches every file from the checkpoint's on (from the first without one).
    // The target pool is closed on every way out.
    virtual Result<> Resume(const Checkpoint* checkpoint, stow::Pool& target_pool, bowl::Bowl& bowl) = 0;
    virtual void SetSaveConsumer(SaveConsumer* sc) = 0;
    virtual void SetSourceIndexWhitelist(std::optional<std::set<std::int64_t>> whitelist) = 0;
};

// Reads the patch's head (magic, header, both containers) from a source that
// resumes at its start.
Result<std::unique_ptr<Patcher>> New(std::shared_ptr<wire::SeekableByteSource> source,
                                     const pelto::Consumer* consumer);

// One rsync operation from its message; refuses the end marker and unknown types.
Result<wsync::Operation> makeWop(const pwr::SyncOp& op);

}  // namespace pelto::patcher
