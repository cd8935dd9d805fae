#pragma once
// A writer that cuts what it is given into fixed-size blocks and lets a check see
// each block before passing it on. Only the last block, flushed by Close, may be short.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "stow/stream.hpp"

namespace pelto::pwr::drip {

class Writer final : public stow::WriteCloser {
public:
    using ValidateFunc = std::function<Result<>(std::span<const std::uint8_t> block)>;

    Writer(std::size_t block_size, std::unique_ptr<stow::WriteCloser> inner, ValidateFunc validate)
        : Buffer(block_size), Inner(std::move(inner)), Validate(std::move(validate)) {}

    Result<std::size_t> write(std::span<const std::uint8_t> data) override;
    Result<> close() override;

    std::vector<std::uint8_t> Buffer;
    std::unique_ptr<stow::WriteCloser> Inner;
    ValidateFunc Validate;

private:
    Result<> flush_block(std::size_t n);

    std::size_t offset_ = 0;  // bytes held in Buffer
    bool closed_ = false;
};

}  // namespace pelto::pwr::drip
