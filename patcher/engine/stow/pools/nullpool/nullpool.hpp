#pragma once
// Files that read as nothing and swallow what is written: validation writes
// through it while checking the bytes on their way.
#include <memory>

#include "stow/container/container.hpp"
#include "stow/pool.hpp"

namespace pelto::nullpool {

// Reads yield the count of bytes but leave the buffer untouched.
class NullReader final : public stow::ReadSeeker {
public:
    explicit NullReader(std::int64_t size) : size_(size) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    Result<std::int64_t> seek(std::int64_t offset, int whence) override;
    Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::int64_t offset) override;
    Result<std::int64_t> size() override { return size_; }
    Result<> close() override { return {}; }

private:
    std::int64_t offset_ = 0;
    std::int64_t size_;
};

class NopWriteCloser final : public stow::WriteCloser {
public:
    Result<std::size_t> write(std::span<const std::uint8_t> data) override { return data.size(); }
    Result<> close() override { return {}; }
};

class NullPool final : public stow::WritablePool {
public:
    explicit NullPool(std::shared_ptr<const container::Container> c) : container(std::move(c)) {}
    Result<> Close() override { return {}; }
    Result<stow::ReadSeeker*> GetReadSeeker(std::int64_t file_index) override;
    Result<stow::Reader*> GetReader(std::int64_t file_index) override;
    std::int64_t GetSize(std::int64_t) override { return 0; }
    Result<std::unique_ptr<stow::WriteCloser>> GetWriter(std::int64_t file_index) override;

private:
    std::shared_ptr<const container::Container> container;
    std::unique_ptr<NullReader> current;  // keeps the last handed-out reader alive
};

std::unique_ptr<NullPool> New(std::shared_ptr<const container::Container> c);

}  // namespace pelto::nullpool
