#pragma once
// A reader that tells a callback how many bytes have passed through it so far.
#include <cstdint>
#include <functional>
#include <utility>

#include "stow/stream.hpp"

namespace pelto::pwr {

class CountingReader final : public stow::Reader {
public:
    CountingReader(stow::Reader& inner, std::function<void(std::int64_t)> on_count)
        : inner_(inner), on_count_(std::move(on_count)) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        auto n = inner_.read(buf);
        if (n && *n > 0) {
            count_ += static_cast<std::int64_t>(*n);
            if (on_count_) on_count_(count_);
        }
        return n;
    }
    // The pool owns the inner reader.
    Result<> close() override { return {}; }
    [[nodiscard]] std::int64_t count() const { return count_; }

private:
    stow::Reader& inner_;
    std::function<void(std::int64_t)> on_count_;
    std::int64_t count_ = 0;
};

}  // namespace pelto::pwr
