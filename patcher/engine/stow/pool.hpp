#pragma once
// What the engine reads and writes a container's files through. A file is named
// by its index in the container's file list. Streams from GetReader and
// GetReadSeeker belong to the pool and stay valid until the next request for
// another index or Close; writers from GetWriter belong to the caller, who
// closes them.
#include <cstdint>
#include <memory>
#include <vector>

#include "pelto/core/consumer.hpp"
#include "pelto/core/error.hpp"
#include "stow/casefix.hpp"
#include "stow/stream.hpp"

namespace pelto::stow {

class Pool {
public:
    virtual ~Pool() = default;
    virtual Result<> Close() = 0;
    virtual Result<ReadSeeker*> GetReadSeeker(std::int64_t file_index) = 0;
    virtual Result<Reader*> GetReader(std::int64_t file_index) = 0;
    virtual std::int64_t GetSize(std::int64_t file_index) = 0;
    // A stream over the file that the caller owns, apart from the pool's own,
    // for positioned reads from other threads; none (and no error) when the
    // pool has no such streams to give.
    virtual Result<std::unique_ptr<ReadSeeker>> OpenReadSeeker(std::int64_t) {
        return std::unique_ptr<ReadSeeker>{};
    }
};

class WritablePool : public Pool {
public:
    virtual Result<std::unique_ptr<WriteCloser>> GetWriter(std::int64_t file_index) = 0;
};

struct CaseFixStats {
    std::vector<CaseFix> Fixes;
};

struct CaseFixParams {
    CaseFixStats* Stats = nullptr;
    const pelto::Consumer* Consumer = nullptr;
};

// Optional capability: ask for it with dynamic_cast.
class CaseFixerPool {
public:
    virtual ~CaseFixerPool() = default;
    virtual Result<> FixExistingCase(const CaseFixParams& params) = 0;
};

}  // namespace pelto::stow
