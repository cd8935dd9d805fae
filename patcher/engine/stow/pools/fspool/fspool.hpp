#pragma once
// Files of a container in a directory on disk.
#include <memory>
#include <string>

#include "stow/container/container.hpp"
#include "stow/filelayer.hpp"
#include "stow/pool.hpp"

namespace pelto::fspool {

class FsPool final : public stow::WritablePool, public stow::CaseFixerPool {
public:
    // layer defaults to the system's case-exact file layer.
    FsPool(std::shared_ptr<const container::Container> c, std::string basePath, stow::FileLayer* layer = nullptr);
    ~FsPool() override;

    Result<> Close() override;
    Result<stow::ReadSeeker*> GetReadSeeker(std::int64_t file_index) override;
    Result<stow::Reader*> GetReader(std::int64_t file_index) override;
    Result<std::unique_ptr<stow::ReadSeeker>> OpenReadSeeker(std::int64_t file_index) override;
    std::int64_t GetSize(std::int64_t file_index) override;
    Result<std::unique_ptr<stow::WriteCloser>> GetWriter(std::int64_t file_index) override;
    Result<> FixExistingCase(const stow::CaseFixParams& params) override;

    // The file's path on disk, or the refusal of an unsafe container path.
    Result<std::string> GetPath(std::int64_t file_index) const;
    Result<std::string> GetRelativePath(std::int64_t file_index) const;

    // Set by pools::New for a base path that is one plain file: it then
    // serves every index.
    std::unique_ptr<stow::ReadSeeker> UniqueReader;

    [[nodiscard]] const std::string& base_path() const { return basePath; }

private:
    Result<std::string> rel_path(std::int64_t file_index) const;

    std::shared_ptr<const container::Container> container;
    std::string basePath;
    stow::FileLayer* layer;
    std::int64_t fileIndex = -1;
    std::unique_ptr<stow::ReadSeeker> reader;
};

std::unique_ptr<FsPool> New(std::shared_ptr<const container::Container> c, std::string basePath);

}  // namespace pelto::fspool
