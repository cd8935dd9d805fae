/*
 * Serves the wire parser from the fuzz input, held once in a shared string and read without
 * read-ahead copies. A source is a window of length_ bytes starting at base_ in that string.
 * section hands out new windows over the same string, so a section costs no copy. Positions,
 * checkpoints and sizes are all relative to the window. want_save requests a checkpoint, which is
 * handed to the save consumer just before the next read and carries the position at that moment.
 * resume returns to such an offset, or to 0 without one.
 */
#pragma once
// A byte source straight over the fuzz input. The engine's buffered source
// allocates a 1 MiB read-ahead buffer per source (and per section), which under
// the sanitizers costs more than parsing a small input; reading the input in
// place keeps the targets at thousands of runs a second.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "pelto/wire/source.hpp"

namespace pelto_fuzz {

class MemorySource final : public pelto::wire::SeekableByteSource {
public:
    explicit MemorySource(std::shared_ptr<const std::string> bytes)
        : bytes_(std::move(bytes)), base_(0), length_(static_cast<std::int64_t>(bytes_->size())) {}
    MemorySource(std::shared_ptr<const std::string> bytes, std::int64_t base, std::int64_t length)
        : bytes_(std::move(bytes)), base_(base), length_(length) {}

    pelto::Result<std::size_t> read(std::span<std::uint8_t> dest) override {
        deliver();
        // Reads are clamped to the bytes left in the window, so at its end the answer is 0.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(length_ - pos_, dest.size()));
        std::memcpy(dest.data(), bytes_->data() + base_ + pos_, n);
        pos_ += static_cast<std::int64_t>(n);
        return n;
    }
    pelto::Result<std::optional<std::uint8_t>> read_byte() override {
        deliver();
        if (pos_ >= length_) return std::optional<std::uint8_t>{};
        return static_cast<std::uint8_t>((*bytes_)[static_cast<std::size_t>(base_ + pos_++)]);
    }
    pelto::Result<std::int64_t> resume(const pelto::wire::ByteSourceCheckpoint* checkpoint) override {
        const std::int64_t target = checkpoint ? checkpoint->offset : 0;
        // The offset may equal length_, which resumes at the end with nothing left to read.
        if (target < 0 || target > length_) return pelto::fail("checkpoint outside the source");
        wants_save_ = false;
        pos_ = target;
        return pos_;
    }
    void want_save() override { wants_save_ = true; }
    void set_save_consumer(pelto::wire::SaveConsumer consumer) override { consumer_ = std::move(consumer); }
    [[nodiscard]] std::int64_t tell() const override { return pos_; }
    [[nodiscard]] std::int64_t size() const override { return length_; }
    // start and end are relative to this window. For example, base 10 with section(2, 5) gives a
    // child with base 12 and length 3.
    pelto::Result<std::shared_ptr<pelto::wire::SeekableByteSource>> section(std::int64_t start,
                                                                            std::int64_t end) override {
        if (start < 0 || end < start || end > length_) return pelto::fail("section outside the source");
        return std::shared_ptr<pelto::wire::SeekableByteSource>(
            std::make_shared<MemorySource>(bytes_, base_ + start, end - start));
    }

private:
    void deliver() {
        // The request is cleared before the consumer is called, so each want_save yields at most
        // one checkpoint.
        if (!wants_save_) return;
        wants_save_ = false;
        if (consumer_) consumer_(pelto::wire::ByteSourceCheckpoint{pos_, {}});
    }

    std::shared_ptr<const std::string> bytes_;
    std::int64_t base_, length_, pos_ = 0;
    bool wants_save_ = false;
    pelto::wire::SaveConsumer consumer_;
};

inline std::shared_ptr<MemorySource> source_of(const std::uint8_t* data, std::size_t size) {
    return std::make_shared<MemorySource>(
        std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size));
}

}  // namespace pelto_fuzz
