#pragma once
// Reading one large file in stretches on several threads at once (signing and
// verifying): each stretch reads its own byte range by positioned reads, and
// every stretch of a file reads through the one descriptor opened for it.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "pelto/core/error.hpp"
#include "stow/stream.hpp"

namespace pelto::pwr {

// Bytes [from, from + length) of a file, or from `from` to wherever the file
// ends for a length of -1. A read of 0 is the range's end or the file's.
class RangeReader final : public stow::Reader {
public:
    RangeReader(stow::ReadSeeker& file, std::int64_t from, std::int64_t length)
        : file_(file), pos_(from), left_(length) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (left_ >= 0) buf = buf.first(static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buf.size()))));
        if (buf.empty()) return 0;
        auto n = file_.read_at(buf, pos_);
        if (!n) return n;
        // A positioned read comes back short only where the file ends.
        if (*n < buf.size()) fileEnded_ = true;
        pos_ += static_cast<std::int64_t>(*n);
        if (left_ >= 0) left_ -= static_cast<std::int64_t>(*n);
        return n;
    }
    // The file belongs to whoever opened it.
    Result<> close() override { return {}; }

    // Whether the file ended inside the range, as it always does for a last
    // stretch: what a single reader would have taken for the file's end.
    [[nodiscard]] bool file_ended() const { return fileEnded_ || left_ < 0; }

private:
    stow::ReadSeeker& file_;
    std::int64_t pos_, left_;
    bool fileEnded_ = false;
};

// The files being read in stretches. A file is opened once, by whichever of
// its stretches comes first, and all of them read through what that opened,
// as one reader would: a file replaced or cut while it is read is the same
// file to each stretch. Opened is what opening answered (a reader, or why
// there is none).
template <class Opened>
class SharedOpens {
public:
    std::shared_ptr<Opened> get(std::int64_t file, const std::function<Opened()>& open) {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(mu_);
            auto& s = slots_[file];
            if (!s) s = std::make_shared<Slot>();
            slot = s;
        }
        std::lock_guard lock(slot->mu);
        if (!slot->opened) slot->opened = std::make_shared<Opened>(open());
        return slot->opened;
    }

    // One of the file's `stretches` is through with it. Once all are, answers
    // what was opened (perhaps nothing), for the caller to close; otherwise null.
    std::shared_ptr<Opened> done(std::int64_t file, std::int64_t stretches) {
        std::lock_guard lock(mu_);
        auto& s = slots_[file];
        if (!s) s = std::make_shared<Slot>();
        if (++s->done < stretches) return nullptr;
        std::shared_ptr<Slot> slot = std::move(s);
        slots_.erase(file);
        std::lock_guard slot_lock(slot->mu);
        return slot->opened;
    }

private:
    struct Slot {
        std::mutex mu;
        std::shared_ptr<Opened> opened;
        std::int64_t done = 0;
    };
    std::mutex mu_;
    std::map<std::int64_t, std::shared_ptr<Slot>> slots_;
};

}  // namespace pelto::pwr
