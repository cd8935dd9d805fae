#include "pelto/multiread/multiread.hpp"

#include <algorithm>
#include <cstring>

#include "pelto/ctxcopy/ctxcopy.hpp"

namespace pelto::multiread {

namespace {

Error closed_pipe() { return Error{"io: read/write on closed pipe"}; }

class PipeReader final : public stow::Reader {
public:
    explicit PipeReader(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
    ~PipeReader() override { pipe_->close_read(); }
    Result<std::size_t> read(std::span<std::uint8_t> buf) override { return pipe_->read(buf); }
    Result<> close() override {
        pipe_->close_read();
        return {};
    }

private:
    std::shared_ptr<Pipe> pipe_;
};

class FailingReader final : public stow::Reader {
public:
    Result<std::size_t> read(std::span<std::uint8_t>) override {
        return fail("multiread: cannot call Reader() after Do()");
    }
    Result<> close() override { return {}; }
};

class FanWriter final : public stow::WriteCloser {
public:
    explicit FanWriter(const std::vector<std::shared_ptr<Pipe>>& pipes) : pipes_(pipes) {}
    Result<std::size_t> write(std::span<const std::uint8_t> data) override {
        for (const auto& p : pipes_) {
            if (auto n = p->write(data); !n) return n;
        }
        return data.size();
    }
    Result<> close() override { return {}; }

private:
    const std::vector<std::shared_ptr<Pipe>>& pipes_;
};

}  // namespace

Result<std::size_t> Pipe::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return left_ > 0 || writeClosed_ || readClosed_; });
    if (readClosed_) return std::unexpected(closed_pipe());
    if (left_ > 0) {
        std::size_t n = std::min(buf.size(), left_);
        std::memcpy(buf.data(), data_, n);
        data_ += n;
        left_ -= n;
        if (left_ == 0) cv_.notify_all();
        return n;
    }
    if (writeErr_) return std::unexpected(*writeErr_);
    return std::size_t{0};
}

Result<std::size_t> Pipe::write(std::span<const std::uint8_t> data) {
    std::unique_lock lock(mu_);
    if (readClosed_ || writeClosed_) return std::unexpected(closed_pipe());
    if (data.empty()) return std::size_t{0};
    data_ = data.data();
    left_ = data.size();
    cv_.notify_all();
    cv_.wait(lock, [&] { return left_ == 0 || readClosed_; });
    if (left_ > 0) {
        left_ = 0;
        data_ = nullptr;
        return std::unexpected(closed_pipe());
    }
    return data.size();
}

void Pipe::close_write(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    if (writeClosed_) return;
    writeClosed_ = true;
    writeErr_ = std::move(err);
    cv_.notify_all();
}

void Pipe::close_read() {
    std::lock_guard lock(mu_);
    readClosed_ = true;
    cv_.notify_all();
}

std::unique_ptr<stow::Reader> MultiReader::Reader() {
    std::lock_guard lock(doingLock);
    if (doing) return std::make_unique<FailingReader>();
    auto pipe = std::make_shared<Pipe>();
    writers.push_back(pipe);
    return std::make_unique<PipeReader>(std::move(pipe));
}

Result<> MultiReader::Do(const Context& ctx) {
    {
        std::lock_guard lock(doingLock);
        doing = true;
    }
    std::vector<std::uint8_t> own;
    std::span<std::uint8_t> buf = buffer;
    if (buf.empty()) {
        own.resize(kFanBufferSize);
        buf = own;
    }
    FanWriter fan(writers);
    auto copied = ctxcopy::DoBuffer(ctx, fan, upstream, buf);
    for (const auto& p : writers) {
        if (copied) p->close_write();
        else p->close_write(copied.error());
    }
    if (!copied) return std::unexpected(std::move(copied.error()));
    return {};
}

void MultiReader::Abort() {
    std::lock_guard lock(doingLock);
    for (const auto& p : writers) {
        p->close_write(Error{"multiread: aborted"});
        p->close_read();
    }
}

}  // namespace pelto::multiread
