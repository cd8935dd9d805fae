/*
 * Builds wounds, renders them as readable text, and provides three consumers that drain a wound
 * channel until it closes or the context is cancelled. Each consumer skips healthy wounds and
 * counts the rest in hasWounds and totalCorrupted. The guardian stops at the first wound and
 * returns it as an error. The writer streams wounds to a file it opens only when needed. The
 * printer sends each wound to the consumer's debug output. The aggregator merges file wounds
 * before passing them on.
 */
#include "pelto/pwr/wounds.hpp"

#include <optional>

#include "pelto/core/humanize.hpp"
#include "pelto/wire/context.hpp"
#include "pelto/wire/sink.hpp"

namespace pelto::pwr {

Wound MakeWound(WoundKind kind, std::int64_t index, std::int64_t start, std::int64_t end) {
    Wound w;
    w.set_kind(kind);
    w.set_index(index);
    w.set_start(start);
    w.set_end(end);
    return w;
}

std::string PrettyString(const Wound& w, const Container& container) {
    // An index outside the container's table yields an empty path instead of an out-of-range
    // lookup.
    const auto in_range = [&](int count) { return w.index() >= 0 && w.index() < count; };
    switch (w.kind()) {
        case WoundKind::FILE: {
            const std::string path = in_range(container.files_size()) ? container.files(static_cast<int>(w.index())).path() : "";
            return "~" + format_bytes(WoundSize(w)) + " wound " + format_bytes(w.start()) + " into " + path;
        }
        case WoundKind::SYMLINK: {
            if (!in_range(container.symlinks_size())) return "symlink wound ( should point to )";
            const auto& link = container.symlinks(static_cast<int>(w.index()));
            return "symlink wound (" + link.path() + " should point to " + link.dest() + ")";
        }
        case WoundKind::DIR: {
            const std::string path = in_range(container.dirs_size()) ? container.dirs(static_cast<int>(w.index())).path() : "";
            return "directory wound (" + path + " should exist)";
        }
        default:
            return "unknown wound (" + std::to_string(static_cast<int>(w.kind())) + ")";
    }
}

Error ErrHasWound(const Wound& wound, const Container& container) {
    return Error{PrettyString(wound, container)};
}

Result<> WoundsGuardian::Do(const Context& ctx, const Container& container, WoundChan& wounds) {
    for (;;) {
        // Nothing comes back both when the channel is closed and drained and when ctx is
        // cancelled, so both end the run without an error.
        auto w = wounds.recv(ctx, nullptr);
        if (!w) return {};  // closed, or cancelled
        // Healthy wounds are dropped without touching the counters.
        if (WoundHealthy(*w)) continue;
        hasWounds = true;
        totalCorrupted += WoundSize(*w);
        return std::unexpected(ErrHasWound(*w, container));
    }
}

Result<> WoundsWriter::Do(const Context& ctx, const Container& container, WoundChan& wounds) {
    std::shared_ptr<wire::WriteContext> wc;
    std::shared_ptr<wire::FileSink> file;
    // Every way out closes the writer and the file; their errors do not count.
    struct Closer {
        std::shared_ptr<wire::WriteContext>& wc;
        std::shared_ptr<wire::FileSink>& file;
        ~Closer() {
            if (wc) (void)wc->Close();
            if (file && !file->closed()) (void)file->close();
        }
    } closer{wc, file};

    for (;;) {
        auto w = wounds.recv(ctx, nullptr);
        if (!w) return {};
        if (WoundHealthy(*w)) continue;
        hasWounds = true;
        totalCorrupted += WoundSize(*w);
        // The file is created only on the first real wound, so a clean run writes no wounds file.
        // Its layout is magic, header, container, then one message per wound.
        if (!wc) {
            auto created = wire::FileSink::create(WoundsPath);
            if (!created) return std::unexpected(created.error());
            file = *created;
            wc = wire::NewWriteContext(file);
            if (auto r = wc->WriteMagic(kWoundsMagic); !r) return r;
            if (auto r = wc->WriteMessage(WoundsHeader{}); !r) return r;
            if (auto r = wc->WriteMessage(container); !r) return r;
        }
        if (auto r = wc->WriteMessage(*w); !r) return r;
    }
}

Result<> WoundsPrinter::Do(const Context& ctx, const Container& container, WoundChan& wounds) {
    // Checked before receiving anything, so a missing consumer fails even when the channel holds
    // no wounds.
    if (Consumer == nullptr) return fail("Missing Consumer in WoundsPrinter");
    for (;;) {
        auto w = wounds.recv(ctx, nullptr);
        if (!w) return {};
        if (WoundHealthy(*w)) continue;
        hasWounds = true;
        totalCorrupted += WoundSize(*w);
        Consumer->debug(PrettyString(*w, container));
    }
}

namespace {

class Aggregator final : public WoundStream {
public:
    Aggregator(WoundSink out, std::int64_t max_size) : out_(std::move(out)), max_(max_size) {}

    // Wounds of other kinds first flush the pending file wound, which keeps them in their arrival
    // order.
    void send(const Wound& w) override {
        if (w.kind() != WoundKind::FILE) {
            flush();
            out_(w);
            return;
        }
        // A file wound that starts at or after the pending one's end stretches the pending wound
        // to its end. For example, pending [0,100) followed by [100,250) becomes [0,250).
        if (pending_ && w.start() >= pending_->end()) {
            pending_->set_end(w.end());
            // Once the merged run reaches max_, it goes out and the next file wound starts a fresh
            // run.
            if (WoundSize(*pending_) >= max_) flush();
            return;
        }
        flush();
        pending_ = w;
    }

    // The last pending wound is sent only here, so callers must close the stream.
    void close() override { flush(); }

private:
    void flush() {
        if (!pending_) return;
        Wound w = std::move(*pending_);
        pending_.reset();
        out_(w);
    }

    WoundSink out_;
    std::int64_t max_;
    std::optional<Wound> pending_;
};

}  // namespace

std::unique_ptr<WoundStream> AggregateWounds(WoundSink out, std::int64_t max_size) {
    return std::make_unique<Aggregator>(std::move(out), max_size);
}

}  // namespace pelto::pwr
