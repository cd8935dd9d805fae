#pragma once
// The cancellation token every engine operation takes. Operations look at it
// without waiting at fixed points (per file, every 129 hashed blocks, every
// 256 KiB copied) and stop with the "cancelled" error.
#include <atomic>
#include <memory>

#include "pelto/core/error.hpp"

namespace pelto {

class Context {
public:
    // A context that is never cancelled (the command line uses this one).
    static Context background() { return Context(); }
    static Context cancellable() {
        Context c;
        c.flag_ = std::make_shared<std::atomic<bool>>(false);
        return c;
    }

    void cancel() const {
        if (flag_) flag_->store(true, std::memory_order_relaxed);
    }
    [[nodiscard]] bool cancelled() const {
        return flag_ && flag_->load(std::memory_order_relaxed);
    }
    // Ok while running, the "cancelled" error once cancelled.
    [[nodiscard]] Result<> check() const {
        if (cancelled()) return fail(std::string(kCancelledText), Error::Kind::cancelled);
        return {};
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace pelto
