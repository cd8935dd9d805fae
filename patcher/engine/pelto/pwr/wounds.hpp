#pragma once
// Wounds: what validation reports about a tree that does not match its signature
// (a missing or wrong directory or link, a damaged byte range of a file), and the
// consumers that take them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pelto/core/consumer.hpp"
#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"
#include "pelto/pwr/pwr.hpp"
#include "pelto/pwr/pwr.pb.h"
#include "pelto/pwr/wound_chan.hpp"
#include "stow/container/container.pb.h"

namespace pelto::pwr {

using Container = pelto::container::Container;

// The in-memory wound is the Wound message itself. Size is End - Start; a wound
// read from a file may hold any values, so the difference wraps instead of overflowing.
[[nodiscard]] inline std::int64_t WoundSize(const Wound& w) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(w.end()) - static_cast<std::uint64_t>(w.start()));
}
// A block that was checked and found good; it travels with the wounds so that
// consumers can count healthy bytes, and is no wound.
[[nodiscard]] inline bool WoundHealthy(const Wound& w) { return w.kind() == WoundKind::CLOSED_FILE; }
[[nodiscard]] Wound MakeWound(WoundKind kind, std::int64_t index, std::int64_t start = 0, std::int64_t end = 0);
[[nodiscard]] std::string PrettyString(const Wound& w, const Container& container);

using WoundChan = Chan<Wound>;

// The error that ends a fail-fast validation: the first wound, told in words.
[[nodiscard]] Error ErrHasWound(const Wound& wound, const Container& container);

class WoundsConsumer {
public:
    virtual ~WoundsConsumer() = default;
    // Takes wounds until the channel is closed or ctx is cancelled.
    virtual Result<> Do(const Context& ctx, const Container& container, WoundChan& wounds) = 0;
    [[nodiscard]] virtual bool HasWounds() const = 0;
    // The summed size of the wounds taken, healthy ones excluded.
    [[nodiscard]] virtual std::int64_t TotalCorrupted() const = 0;
};

// Stops at the first wound.
class WoundsGuardian final : public WoundsConsumer {
public:
    Result<> Do(const Context& ctx, const Container& container, WoundChan& wounds) override;
    [[nodiscard]] bool HasWounds() const override { return hasWounds; }
    [[nodiscard]] std::int64_t TotalCorrupted() const override { return totalCorrupted; }

private:
    std::int64_t totalCorrupted = 0;
    bool hasWounds = false;
};

// Writes every wound to a wounds file, made at the first wound.
class WoundsWriter final : public WoundsConsumer {
public:
    explicit WoundsWriter(std::string wounds_path) : WoundsPath(std::move(wounds_path)) {}
    Result<> Do(const Context& ctx, const Container& container, WoundChan& wounds) override;
    [[nodiscard]] bool HasWounds() const override { return hasWounds; }
    [[nodiscard]] std::int64_t TotalCorrupted() const override { return totalCorrupted; }

    std::string WoundsPath;

private:
    std::int64_t totalCorrupted = 0;
    bool hasWounds = false;
};

// Tells every wound to a progress consumer as a debug message.
class WoundsPrinter final : public WoundsConsumer {
public:
    explicit WoundsPrinter(const pelto::Consumer* consumer) : Consumer(consumer) {}
    Result<> Do(const Context& ctx, const Container& container, WoundChan& wounds) override;
    [[nodiscard]] bool HasWounds() const override { return hasWounds; }
    [[nodiscard]] std::int64_t TotalCorrupted() const override { return totalCorrupted; }

    const pelto::Consumer* Consumer;

private:
    std::int64_t totalCorrupted = 0;
    bool hasWounds = false;
};

// One file's stream of block wounds on its way to the run's wound channel.
class WoundStream {
public:
    virtual ~WoundStream() = default;
    virtual void send(const Wound& wound) = 0;
    // No more wounds: pass on what is held.
    virtual void close() = 0;
};

using WoundSink = std::function<void(const Wound&)>;

// Merges runs of FILE wounds that follow each other into one wound of at most
// max_size bytes; every other wound passes after the pending run.
[[nodiscard]] std::unique_ptr<WoundStream> AggregateWounds(WoundSink out, std::int64_t max_size);

}  // namespace pelto::pwr
