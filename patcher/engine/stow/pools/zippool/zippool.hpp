#pragma once
// Files of a container inside a ZIP archive (libzip). Plain reads stream an
// entry; seekable reads load the entry whole into memory.
#include <map>
#include <memory>
#include <string>

#include "stow/container/container.hpp"
#include "stow/pool.hpp"

typedef struct zip zip_t;

namespace pelto::zippool {

// An archive opened for reading.
class ZipArchive {
public:
    // Takes ownership of fd; name is used in error texts.
    static Result<std::shared_ptr<ZipArchive>> from_fd(int fd, const std::string& name);
    static Result<std::shared_ptr<ZipArchive>> open(const std::string& path);
    explicit ZipArchive(zip_t* z) : zip_(z) {}
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    [[nodiscard]] zip_t* get() const { return zip_; }

private:
    zip_t* zip_;
};

// An entry name as the pool looks it up: backslashes become slashes and the
// path is cleaned.
std::string normalize_entry_name(std::string_view name);

class ZipPool final : public stow::Pool {
public:
    ZipPool(std::shared_ptr<const container::Container> c, std::shared_ptr<ZipArchive> archive);
    ~ZipPool() override;

    Result<> Close() override;
    Result<stow::ReadSeeker*> GetReadSeeker(std::int64_t file_index) override;
    Result<stow::Reader*> GetReader(std::int64_t file_index) override;
    std::int64_t GetSize(std::int64_t file_index) override;
    Result<std::string> GetRelativePath(std::int64_t file_index) const;

private:
    std::shared_ptr<const container::Container> container;
    std::shared_ptr<ZipArchive> archive;
    std::map<std::string, std::int64_t> fmap;  // normalised name -> entry index
    std::int64_t fileIndex = -1;
    std::unique_ptr<stow::Reader> reader;
    std::int64_t seekFileIndex = -1;
    std::unique_ptr<stow::ReadSeeker> readSeeker;
};

std::unique_ptr<ZipPool> New(std::shared_ptr<const container::Container> c, std::shared_ptr<ZipArchive> archive);

}  // namespace pelto::zippool
