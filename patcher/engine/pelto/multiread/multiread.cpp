/*
 * Fans one upstream reader out to several readers, each of which receives every byte in order. Do
 * is the producer: it fills the slots of a ring one after another and hands each piece to all open
 * readers, refilling a slot only once its pending count reaches zero. Readers are made with Reader
 * before Do starts and block on the condition variable until their next piece is filled, the copy
 * ends or Abort is called.
 */
#include "pelto/multiread/multiread.hpp"

#include <algorithm>
#include <cstring>

#include "pelto/ctxcopy/ctxcopy.hpp"

namespace pelto::multiread {

namespace {

Error closed_pipe() { return Error{"io: read/write on closed pipe"}; }

// Returned once Do has begun; every read on it fails.
class FailingReader final : public stow::Reader {
public:
    Result<std::size_t> read(std::span<std::uint8_t>) override {
        return fail("multiread: cannot call Reader() after Do()");
    }
    Result<> close() override { return {}; }
};

}  // namespace

class MultiReader::RingReader final : public stow::Reader {
public:
    RingReader(MultiReader& owner, std::size_t index) : owner_(owner), index_(index) {}
    ~RingReader() override { owner_.close_reader(index_); }
    Result<std::size_t> read(std::span<std::uint8_t> buf) override { return owner_.read(index_, buf); }
    Result<> close() override {
        owner_.close_reader(index_);
        return {};
    }

private:
    MultiReader& owner_;
    std::size_t index_;
};

std::unique_ptr<stow::Reader> MultiReader::Reader() {
    std::lock_guard lock(mu_);
    if (doing_) return std::make_unique<FailingReader>();
    readers_.emplace_back();
    return std::make_unique<RingReader>(*this, readers_.size() - 1);
}

// me.seq counts the pieces this reader has finished and me.off is its position inside the current
// one; it waits until piece me.seq exists.
Result<std::size_t> MultiReader::read(std::size_t reader, std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    std::unique_lock lock(mu_);
    auto& me = readers_[reader];
    cv_.wait(lock, [&] { return me.seq < filled_ || ended_ || aborted_ || me.closed; });
    if (aborted_ || me.closed) return std::unexpected(closed_pipe());
    // Past the last piece, a reader gets Do's error, or 0 for a clean end.
    if (me.seq >= filled_) {
        if (endError_) return std::unexpected(*endError_);
        return std::size_t{0};
    }
    auto& slot = slots_[me.seq % slots_.size()];
    const std::size_t n = std::min(buf.size(), slot.len - me.off);
    const std::uint8_t* from = slot.data + me.off;
    // The piece stays put until this reader is past it: copy without the lock.
    lock.unlock();
    std::memcpy(buf.data(), from, n);
    lock.lock();
    me.off += n;
    if (me.off == slot.len) {
        me.off = 0;
        ++me.seq;
        // Only the last reader of a piece wakes the producer, which is waiting for this slot to
        // drain.
        if (--slot.pending == 0) {
            lock.unlock();
            cv_.notify_all();
        }
    }
    return n;
}

// Closing twice does nothing; pieces already filled but not yet finished by this reader, from
// me.seq up to filled_, drop its claim so the producer stops waiting on it.
void MultiReader::close_reader(std::size_t reader) {
    {
        std::lock_guard lock(mu_);
        auto& me = readers_[reader];
        if (me.closed) return;
        me.closed = true;
        // Pieces put in the ring for it no longer wait on it.
        for (std::uint64_t s = me.seq; s < filled_; ++s) --slots_[s % slots_.size()].pending;
    }
    cv_.notify_all();
}

Result<> MultiReader::Do(const Context& ctx) {
    std::vector<std::uint8_t> own;
    std::span<std::uint8_t> ring = buffer_;
    // A buffer smaller than kSlots bytes would give zero-byte slots, so a kFanBufferSize ring is
    // used instead.
    if (ring.size() < kSlots) {
        own.resize(kFanBufferSize);
        ring = own;
    }
    const std::size_t slotSize = ring.size() / kSlots;
    {
        std::lock_guard lock(mu_);
        doing_ = true;
        slots_.resize(kSlots);
        for (std::size_t k = 0; k < kSlots; ++k) slots_[k].data = ring.data() + k * slotSize;
    }

    const auto end = [&](std::optional<Error> err) -> Result<> {
        {
            std::lock_guard lock(mu_);
            ended_ = true;
            endError_ = err;
        }
        cv_.notify_all();
        if (err) return std::unexpected(std::move(*err));
        return {};
    };

    std::int64_t sinceCheck = 0;
    for (std::uint64_t seq = 0;; ++seq) {
        auto& slot = slots_[seq % kSlots];
        {
            std::unique_lock lock(mu_);
            // Piece seq reuses the slot of piece seq - kSlots, so it waits until every reader has
            // finished that older piece.
            cv_.wait(lock, [&] { return slot.pending == 0 || aborted_; });
            if (aborted_) return end(closed_pipe());
            // A reader gone before the end fails the copy, as a closed pipe would.
            if (std::any_of(readers_.begin(), readers_.end(), [](const ReaderState& r) { return r.closed; }))
                return end(closed_pipe());
        }
        // No reader looks at this slot until it is handed out below.
        auto n = upstream_.read({slot.data, slotSize});
        if (!n) return end(std::move(n.error()));
        if (*n == 0) return end(std::nullopt);
        {
            std::lock_guard lock(mu_);
            slot.len = *n;
            slot.pending = static_cast<std::size_t>(
                std::count_if(readers_.begin(), readers_.end(), [](const ReaderState& r) { return !r.closed; }));
            // filled_ is raised under the lock only after len and pending are set, so readers
            // never see a half-made piece.
            filled_ = seq + 1;
        }
        cv_.notify_all();
        sinceCheck += static_cast<std::int64_t>(*n);
        if (sinceCheck > ctxcopy::kCheckEvery) {
            sinceCheck = 0;
            if (auto r = ctx.check(); !r) return end(std::move(r.error()));
        }
    }
}

// Wakes every waiter: readers then fail with the closed-pipe error, and Do stops before its next
// fill.
void MultiReader::Abort() {
    {
        std::lock_guard lock(mu_);
        aborted_ = true;
    }
    cv_.notify_all();
}

}  // namespace pelto::multiread
