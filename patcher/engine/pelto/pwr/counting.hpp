#pragma once
// A reader that tells a callback how many bytes have passed through it so far.
#include <cstdint>
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "pelto/core/consumer.hpp"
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

// Progress reported from several workers: labels and fractions reach the
// consumer one at a time, and the fraction (bytes over total) never goes
// back, as files finish out of order.
class SharedProgress {
public:
    SharedProgress(const Consumer& consumer, double total) : consumer_(consumer), total_(total) {}
    void label(const std::string& path) {
        std::lock_guard lock(mu_);
        consumer_.progress_label(path);
    }
    void bytes(std::int64_t n) {
        if (total_ <= 0) return;
        std::lock_guard lock(mu_);
        reached_ = std::max(reached_, static_cast<double>(n) / total_);
        consumer_.progress(reached_);
    }

private:
    const Consumer& consumer_;
    const double total_;
    std::mutex mu_;
    double reached_ = 0;
};

}  // namespace pelto::pwr
