#pragma once
// Applies a patch to an old tree (the target), writing the new tree fresh into
// an output directory. The target is only read.
#include <memory>
#include <string>

#include "pelto/core/consumer.hpp"
#include "pelto/core/error.hpp"
#include "pelto/wire/source.hpp"

namespace pelto::pwr {

struct PatchFreshParams {
    std::shared_ptr<wire::SeekableByteSource> PatchReader;
    std::string TargetDir;
    std::string OutputDir;
    const pelto::Consumer* Consumer = nullptr;
};

Result<> PatchFresh(const PatchFreshParams& params);

}  // namespace pelto::pwr
