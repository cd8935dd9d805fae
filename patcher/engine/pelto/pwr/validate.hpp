#pragma once
// Validation: checks a tree on disk against a block signature and reports every
// difference as a wound (a missing or wrong directory, a missing or wrong link,
// a damaged byte range of a file) to a wounds consumer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pelto/core/consumer.hpp"
#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"
#include "pelto/pwr/wounds.hpp"
#include "pelto/pwr/signature.hpp"
#include "pelto/wsync/wsync.hpp"
#include "stow/pool.hpp"

namespace pelto::pwr {

// Runs of damaged bytes are reported in pieces of at most this size.
inline constexpr std::int64_t kMaxWoundSize = 4 * 1024 * 1024;

struct ValidatorContext {
    // When set (not fail-fast), wounds go to a wounds file at this path.
    std::string WoundsPath;
    // When set (not fail-fast), wounds are healed from the source this spec names.
    std::string HealPath;
    // Progress, labels and debug messages; none are reported when absent.
    const pelto::Consumer* Consumer = nullptr;
    // The first wound ends the run and is its error.
    bool FailFast = false;
    // Files are checked by this many threads side by side (not while healing);
    // wounds and messages still come in file order.
    int Threads = 1;
    // Filled by the case fixing that precedes healing.
    stow::CaseFixStats CaseFixStats;

    // Builds the healer for a HealPath: spec, target directory, the healer's
    // progress consumer. Validation refuses a HealPath while no healer can be built.
    std::function<Result<std::unique_ptr<WoundsConsumer>>(const std::string& spec, const std::string& target,
                                                          const pelto::Consumer& consumer)>
        NewHealer;

    Result<> Validate(const Context& ctx, const std::string& target, const wsync::SignatureInfo& signature);

private:
    Result<std::unique_ptr<WoundsConsumer>> make_consumer(const std::shared_ptr<const Container>& container,
                                                          const std::string& target,
                                                          std::shared_ptr<pelto::Consumer>& healer_consumer,
                                                          std::shared_ptr<double>& healer_progress);
};

// Checks blocks of a file against the signature's hashes.
class BlockValidator {
public:
    virtual ~BlockValidator() = default;
    [[nodiscard]] virtual std::int64_t BlockSize(std::int64_t file_index, std::int64_t block_index) const = 0;
    virtual Result<> ValidateAsError(std::int64_t file_index, std::int64_t block_index,
                                     std::span<const std::uint8_t> data) = 0;
    virtual Wound ValidateAsWound(std::int64_t file_index, std::int64_t block_index,
                                  std::span<const std::uint8_t> data) = 0;
};

[[nodiscard]] std::unique_ptr<BlockValidator> NewBlockValidator(const wsync::HashInfo& hash_info);

// A pool whose writers check everything written to them, block by block,
// against the signature of the file they write.
class ValidatingPool {
public:
    // Receives what is written once it has been checked; validation uses a
    // null pool, which drops it.
    stow::WritablePool* Pool = nullptr;
    std::shared_ptr<const container::Container> Container;
    const wsync::SignatureInfo* Signature = nullptr;
    // Receives block wounds; without it a mismatching block is an error instead.
    WoundSink Wounds;
    // Optional: given where a file's wounds should go, answers where to send them.
    std::function<std::unique_ptr<WoundStream>(WoundSink)> WoundsFilter;
    // Optional: called with the file index once a writer has closed cleanly.
    std::function<void(std::int64_t)> OnClose;

    Result<std::unique_ptr<stow::WriteCloser>> GetWriter(std::int64_t file_index);

private:
    std::optional<wsync::HashInfo> hashInfo;
};

}  // namespace pelto::pwr
