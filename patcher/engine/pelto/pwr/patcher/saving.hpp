#pragma once
// The patcher's state, shared by its rsync and bsdiff halves.
#include "pelto/bsdiff/bsdiff.hpp"
#include "pelto/pwr/patcher/copiers.hpp"
#include "pelto/pwr/patcher/patcher.hpp"

namespace pelto::patcher {

class savingPatcher final : public Patcher {
public:
    [[nodiscard]] std::shared_ptr<const container::Container> GetSourceContainer() const override {
        return sourceContainer;
    }
    [[nodiscard]] std::shared_ptr<const container::Container> GetTargetContainer() const override {
        return targetContainer;
    }
    [[nodiscard]] std::int64_t GetTouchedFiles() const override { return touchedFiles; }
    [[nodiscard]] double Progress() const override;
    Result<> Resume(const Checkpoint* checkpoint, stow::Pool& target_pool, bowl::Bowl& bowl) override;
    void SetSaveConsumer(SaveConsumer* consumer) override { sc = consumer; }
    void SetSourceIndexWhitelist(std::optional<std::set<std::int64_t>> whitelist) override {
        sourceIndexWhiteList = std::move(whitelist);
    }

    std::shared_ptr<wire::SeekableByteSource> source;
    std::unique_ptr<wire::ReadContext> raw;  // over the patch file, up to the header
    std::unique_ptr<wire::ReadContext> rctx;  // past the header, decompressed
    const pelto::Consumer* consumer = nullptr;
    SaveConsumer* sc = nullptr;
    std::shared_ptr<const container::Container> targetContainer;
    std::shared_ptr<const container::Container> sourceContainer;
    pwr::PatchHeader header;
    std::int64_t touchedFiles = 0;
    std::unique_ptr<wsync::Context> rsyncCtx;
    std::unique_ptr<bsdiff::PatchContext> bsdiffCtx;
    std::optional<std::set<std::int64_t>> sourceIndexWhiteList;
    // Set while a patch runs with no save consumer: copies of old blocks into
    // large new files are then handed to other threads.
    std::unique_ptr<BlockCopiers> copiers;

private:
    Result<> resume(Checkpoint& c, stow::Pool& target_pool, bowl::Bowl& bowl);
    Result<> processRsync(Checkpoint& c, stow::Pool& target_pool, const pwr::SyncHeader& sh, bowl::Bowl& bowl);
    Result<> processBsdiff(Checkpoint& c, stow::Pool& target_pool, const pwr::SyncHeader& sh, bowl::Bowl& bowl);
    // Reads the next op of a series. A data op's bytes stay in the reader's
    // buffer (opData views them until the next read): copying megabytes of
    // them into the message cost a copy and a page fault per page.
    Result<> readOp(pwr::SyncOp& op);
    // side: the file's copies go to the copiers.
    Result<> applyOp(stow::Pool& target_pool, bowl::EntryWriter& writer, const pwr::SyncOp& op,
                     const std::shared_ptr<BlockCopiers::File>& side);
    std::optional<std::span<const std::uint8_t>> opData;
    // While a file's operations go to the copiers, the data of a patch read
    // from a local file is not read: opFile tells where it lies.
    bool sideReads = false;
    std::optional<wire::ReadContext::FileTail> opFile;
    // Saves when the save consumer asks and the reader has a checkpoint;
    // answers true when the patch must stop.
    // Saves when the save consumer asks for it; answers whether the patcher must stop.
    // A bsdiff series also keeps its old offset and old file index.
    struct BsdiffPosition {
        std::int64_t OldOffset;
        std::int64_t TargetIndex;
    };
    Result<bool> maybeSave(Checkpoint& c, bowl::Bowl& bowl, bowl::EntryWriter& writer,
                           std::optional<BsdiffPosition> bsdiff = std::nullopt);
    Result<> checkRange(const wsync::Operation& op) const;
    void debug(const std::string& text) const {
        if (consumer != nullptr) consumer->debug(text);
    }
};

}  // namespace pelto::patcher
