#pragma once
// Healers repair what validation finds: missing directories and symbolic links
// are recreated, and damaged files are rewritten whole from a ZIP archive that
// holds the healthy tree.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pelto/core/consumer.hpp"
#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"
#include "pelto/pwr/wound_chan.hpp"
#include "pelto/pwr/wounds.hpp"
#include "stow/pools/zippool/zippool.hpp"

namespace pelto::pwr {

// One channel per file index: a file is rewritten only once its channel yields
// a value or is closed. A missing entry (or index past the end) does not wait.
using LockMap = std::vector<std::shared_ptr<Chan<bool>>>;

class Healer : public WoundsConsumer {
public:
    // The consumer is copied; its callbacks must stay callable while Do runs.
    virtual void SetConsumer(const pelto::Consumer& consumer) = 0;
    virtual void SetLockMap(LockMap lockMap) = 0;
    [[nodiscard]] virtual std::int64_t TotalHealed() const = 0;
};

// spec is "type,url": "archive,<path of a ZIP archive>" heals from that archive.
Result<std::unique_ptr<Healer>> NewHealer(const std::string& spec, const std::string& target);

class ArchiveHealer final : public Healer {
public:
    ArchiveHealer(std::string target, std::string archivePath)
        : Target(std::move(target)), ArchivePath(std::move(archivePath)) {}

    Result<> Do(const Context& ctx, const Container& container, WoundChan& wounds) override;
    [[nodiscard]] bool HasWounds() const override { return hasWounds; }
    [[nodiscard]] std::int64_t TotalCorrupted() const override { return totalCorrupted; }
    [[nodiscard]] std::int64_t TotalHealed() const override;
    void SetConsumer(const pelto::Consumer& consumer) override { Consumer = consumer; }
    void SetLockMap(LockMap lockMap) override { lockMap_ = std::move(lockMap); }

    const std::string Target;       // the directory being healed
    const std::string ArchivePath;  // the ZIP archive of the healthy tree
    std::optional<pelto::Consumer> Consumer;

private:
    struct Run;

    Result<> processWound(Run& run, const Wound& wound);
    Result<> healSymlink(const Wound& wound);
    Result<> healDir(const Wound& wound);
    Result<> rewriteTask(Run& run);
    Result<> healOne(Run& run, zippool::ZipPool& source, std::int64_t fileIndex);
    Result<std::shared_ptr<zippool::ZipArchive>> openArchive();
    void closeArchive();
    void reportProgress();  // with progressMutex held
    void debug(const std::string& text) const {
        if (Consumer) Consumer->debug(text);
    }

    std::mutex archiveMutex;
    bool archiveOpened = false;
    std::shared_ptr<zippool::ZipArchive> archive;
    std::optional<Error> archiveError;

    mutable std::mutex progressMutex;
    std::int64_t totalCorrupted = 0;
    std::int64_t totalHealing = 0;
    std::int64_t totalHealed = 0;
    std::int64_t totalHealthy = 0;
    bool hasWounds = false;
    std::shared_ptr<const Container> container;
    LockMap lockMap_;
};

}  // namespace pelto::pwr
