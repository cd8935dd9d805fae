#pragma once
// The receiver of patched files. The fresh bowl writes every file of the new
// tree into an empty output directory, prepared beforehand with its
// directories, links and files at their final sizes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pelto/core/error.hpp"
#include "pelto/wsync/wsync.hpp"
#include "stow/container/container.hpp"
#include "stow/pool.hpp"

namespace pelto::bowl {

struct WriterCheckpoint {
    std::int64_t Offset = 0;
    std::string Data;
};

// The fresh bowl keeps no state of its own between files.
struct BowlCheckpoint {};

// Writes one new file. Resume must come before any Write.
class EntryWriter : public wsync::OutputWriter {
public:
    virtual Result<> Close() = 0;
    virtual Result<> Finalize() = 0;
    // Opens the file, at the checkpoint's offset when given; answers the offset.
    virtual Result<std::int64_t> Resume(const WriterCheckpoint* checkpoint) = 0;
    virtual Result<WriterCheckpoint> Save() = 0;
    // A writer at `offset` of the same open file that another thread may use
    // (its own offset, positioned writes) until this one closes; none when the
    // file cannot be written so.
    virtual std::unique_ptr<wsync::OutputWriter> At(std::int64_t) const { return nullptr; }
};

struct Transposition {
    std::int64_t TargetIndex = 0;
    std::int64_t SourceIndex = 0;
};

class Bowl {
public:
    virtual ~Bowl() = default;
    virtual Result<> Close() = 0;
    virtual Result<> Commit() = 0;
    virtual Result<std::unique_ptr<EntryWriter>> GetWriter(std::int64_t source_index) = 0;
    virtual Result<> Resume(const BowlCheckpoint* checkpoint) = 0;
    virtual Result<BowlCheckpoint> Save() = 0;
    // Copies an old file unchanged into the place of a new one.
    virtual Result<> Transpose(const Transposition& t) = 0;
};

struct FreshBowlParams {
    std::shared_ptr<const container::Container> TargetContainer;
    std::shared_ptr<const container::Container> SourceContainer;
    stow::Pool* TargetPool = nullptr;
    std::string OutputFolder;
};

Result<std::unique_ptr<Bowl>> NewFreshBowl(const FreshBowlParams& params);

// "corrupted patch: expected 'path' to be 1.00 KiB (1025 bytes) after patching, but it's …"
Error ErrWrongSize(const std::string& path, std::int64_t expected, std::int64_t written);

}  // namespace pelto::bowl
