#include "pelto/pwr/patcher/copiers.hpp"

#include <algorithm>

#include "pelto/ctxcopy/ctxcopy.hpp"
#include "pelto/wire/context.hpp"

namespace pelto::patcher {

namespace {

// Old files kept open for the block ranges that follow: a new file takes its
// blocks from a few old ones, mostly the one at its own path.
constexpr std::size_t kOldFilesKept = 16;
constexpr std::int64_t kMemoryCopyBytes = 1 << 20;

// Copies data from the patch file inside the kernel. What the kernel does not
// copy goes through memory, so that a write that fails fails as the write of
// bytes read from the patch does.
Result<> copy_data(wsync::OutputWriter& out, const wire::FileBytes& from, std::int64_t length, ByteBuffer& buffer) {
    if (auto room = out.CheckRoom(length); !room) return room;
    std::int64_t done = 0;
    if (auto fast = ctxcopy::CopyFileRange(from.fd, from.offset, out.Fd(), out.Tell(), length); fast && *fast) {
        done = **fast;
        out.Advance(done);
    }
    if (done < length && buffer.size() < kMemoryCopyBytes) buffer.resize(kMemoryCopyBytes);
    while (done < length) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, kMemoryCopyBytes));
        auto n = from.reader->read_at({buffer.data(), want}, from.offset + done);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return std::unexpected(wire::ErrUnexpectedEOF());
        if (auto w = out.Write({buffer.data(), *n}); !w) return w;
        done += static_cast<std::int64_t>(*n);
    }
    return {};
}

}  // namespace

BlockCopiers::BlockCopiers(unsigned workers) : workers_(std::max(1u, workers)) {}

BlockCopiers::~BlockCopiers() { (void)finish({}); }

std::shared_ptr<BlockCopiers::File> BlockCopiers::open(std::unique_ptr<bowl::EntryWriter>& writer) {
    if (!writer->At(0)) return nullptr;
    auto file = std::make_shared<File>();
    file->writer = std::move(writer);
    files_.push_back(file);
    return file;
}

Result<std::shared_ptr<stow::ReadSeeker>> BlockCopiers::old_file(stow::Pool& pool, std::int64_t index) {
    for (auto it = olds_.begin(); it != olds_.end(); ++it) {
        if (it->first != index) continue;
        std::rotate(olds_.begin(), it, it + 1);
        return olds_.front().second;
    }
    auto opened = pool.OpenReadSeeker(index);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Only a plain file is known to take positioned reads from several threads.
    if (!*opened || dynamic_cast<stow::FileReader*>(opened->get()) == nullptr)
        return std::shared_ptr<stow::ReadSeeker>{};
    std::shared_ptr<stow::ReadSeeker> old = std::move(*opened);
    olds_.insert(olds_.begin(), {index, old});
    if (olds_.size() > kOldFilesKept) olds_.pop_back();
    return old;
}

void BlockCopiers::add(const std::shared_ptr<File>& file, std::shared_ptr<stow::ReadSeeker> old,
                       const wsync::Operation& op, wsync::BlockBytes bytes, std::int64_t offset) {
    queue(file, Copy{std::move(old), op, bytes, offset}, bytes.Length);
}

void BlockCopiers::add_data(const std::shared_ptr<File>& file, const wire::FileBytes& from, std::int64_t length,
                            std::int64_t offset) {
    queue(file, Copy{nullptr, {}, {}, offset, 0, from, length}, length);
}

void BlockCopiers::queue(const std::shared_ptr<File>& file, Copy copy, std::int64_t length) {
    if (open_.file != file) flush();
    open_.file = file;
    copy.seq = seq_++;
    open_.copies.push_back(std::move(copy));
    open_.bytes += length;
    if (open_.bytes >= kBatchBytes || open_.copies.size() >= kBatchCopies) flush();
}

void BlockCopiers::flush() {
    if (open_.copies.empty()) return;
    if (threads_.empty()) {
        threads_.reserve(workers_);
        for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
    }
    {
        std::unique_lock lock(mu_);
        // Enough batches ahead that the reader gets on to the next files
        // while one is copied; a batch holds no data, only what to copy.
        roomCv_.wait(lock, [&] { return queue_.size() < kQueuedBatches; });
        ++open_.file->pending;
        queue_.push_back(std::move(open_));
    }
    cv_.notify_one();
    open_ = Batch{};
}

void BlockCopiers::end(const std::shared_ptr<File>& file) {
    if (open_.file == file) flush();
    file->endedAt = seq_++;
    reap(false);
}

void BlockCopiers::record(std::int64_t seq, Error e) {
    std::lock_guard lock(mu_);
    if (!error_ || seq < errorSeq_) {
        error_ = std::move(e);
        errorSeq_ = seq;
    }
    failed_.store(true, std::memory_order_relaxed);
}

void BlockCopiers::reap(bool all) {
    while (!files_.empty()) {
        auto& file = files_.front();
        if (!all) {
            if (!file->endedAt) return;
            std::lock_guard lock(mu_);
            if (file->pending != 0) return;
        }
        // A file whose series did not end well follows whatever stopped it.
        if (auto closed = file->writer->Close(); !closed)
            record(file->endedAt.value_or(kUnordered), std::move(closed.error()));
        files_.pop_front();
    }
}

void BlockCopiers::work() {
    ByteBuffer buffer;  // only for copies the kernel cannot make
    for (;;) {
        Batch batch;
        {
            std::unique_lock lock(mu_);
            // One thread at a time writes a file: writes into one file wait on
            // each other in the kernel, so two threads would only take turns.
            auto next = queue_.end();
            cv_.wait(lock, [&] {
                next = std::find_if(queue_.begin(), queue_.end(), [](const Batch& b) { return !b.file->busy; });
                return next != queue_.end() || (stopping_ && queue_.empty());
            });
            if (next == queue_.end()) return;
            batch = std::move(*next);
            queue_.erase(next);
            batch.file->busy = true;
            // Copies after a failure cannot change the answer.
            if (error_ && batch.copies.front().seq > errorSeq_) batch.copies.clear();
        }
        roomCv_.notify_all();
        std::unique_ptr<wsync::OutputWriter> out;
        for (const auto& c : batch.copies) {
            if (!out) {
                out = batch.file->writer->At(c.offset);
            } else {
                out->Advance(c.offset - out->Tell());
            }
            auto r = c.old ? wsync::CopyBlockRange(*out, *c.old, true, c.op, c.bytes, buffer)
                           : copy_data(*out, c.from, c.length, buffer);
            if (!r) {
                record(c.seq, std::move(r.error()));
                break;
            }
        }
        {
            std::lock_guard lock(mu_);
            --batch.file->pending;
            batch.file->busy = false;
        }
        cv_.notify_all();
        roomCv_.notify_all();
    }
}

Result<> BlockCopiers::finish(Result<> read) {
    // Copies handed over before a failure of the reading thread still come
    // first: one of them may fail before it, as it would in one go.
    flush();
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    reap(true);
    olds_.clear();

    std::lock_guard lock(mu_);
    stopping_ = false;
    if (error_ && errorSeq_ != kUnordered) return std::unexpected(*error_);
    if (!read) return read;
    if (error_) return std::unexpected(*error_);
    return {};
}

}  // namespace pelto::patcher
