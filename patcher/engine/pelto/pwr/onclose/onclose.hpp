#pragma once
// A pass-through writer with hooks around its close: one before the inner writer
// is closed, one after it closed cleanly.
#include <functional>
#include <memory>

#include "stow/stream.hpp"

namespace pelto::pwr::onclose {

class Writer final : public stow::WriteCloser {
public:
    Writer(std::unique_ptr<stow::WriteCloser> inner, std::function<void()> before_close,
           std::function<void()> after_close)
        : Inner(std::move(inner)), BeforeClose(std::move(before_close)), AfterClose(std::move(after_close)) {}

    Result<std::size_t> write(std::span<const std::uint8_t> data) override { return Inner->write(data); }

    Result<> close() override {
        if (closed_) return {};
        closed_ = true;
        if (BeforeClose) BeforeClose();
        if (auto r = Inner->close(); !r) return r;
        if (AfterClose) AfterClose();
        return {};
    }

    std::unique_ptr<stow::WriteCloser> Inner;
    std::function<void()> BeforeClose;
    std::function<void()> AfterClose;

private:
    bool closed_ = false;
};

}  // namespace pelto::pwr::onclose
