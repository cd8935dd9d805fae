#include "pelto/pwr/validate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <variant>
#include <thread>
#include <vector>

#include "pelto/pwr/drip/drip.hpp"
#include "pelto/pwr/onclose/onclose.hpp"
#include "pelto/pwr/stretches.hpp"
#include "pelto/taskgroup/inorder.hpp"
#include "stow/beneath.hpp"
#include "stow/paths.hpp"
#include "stow/pools/fspool/fspool.hpp"
#include "stow/pools/pools.hpp"
#include "stow/stream.hpp"

namespace pelto::pwr {

namespace {

constexpr std::int64_t kBlockSize = 65536;
// Validation reads this many blocks at a time.
constexpr std::size_t kReadBlocks = 16;
constexpr std::size_t kBlockBytes = static_cast<std::size_t>(kBlockSize);
// Checking side by side hands out runs of files of about this many bytes, and
// lets at most kAhead runs wait on the one whose wounds go out next. A file of
// twice kStretchBytes or more is checked in stretches of that size (a whole
// number of reads), several at a time.
constexpr std::int64_t kRunBytes = 4 << 20;
constexpr std::int64_t kStretchBytes = 4 << 20;
constexpr std::int64_t kAhead = 8;

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// Not-exist, as a tree on another platform reports a missing path: a missing
// entry, or a path through something that is no directory.
bool not_exist(int err) { return err == ENOENT || err == ENOTDIR; }

// The disk path of a container path below target; container paths come from a
// signature file and must not lead outside the tree.
Result<std::string> join_target(const std::string& target, std::string_view rel) {
    auto checked = stow::checked_rel_path(rel);
    if (!checked) return std::unexpected(checked.error());
    std::string out = target;
    if (out.empty() || out.back() != '/') out += '/';
    out += *checked;
    return out;
}

class blockValidator final : public BlockValidator {
public:
    explicit blockValidator(const wsync::HashInfo& hash_info) : hashInfo(hash_info) {}

    [[nodiscard]] std::int64_t BlockSize(std::int64_t file_index, std::int64_t block_index) const override {
        return wsync::ComputeBlockSize(file_size(file_index), block_index);
    }

    Result<> ValidateAsError(std::int64_t file_index, std::int64_t block_index,
                             std::span<const std::uint8_t> data) override {
        const auto group = group_of(file_index);
        const std::string path = file_path(file_index);
        if (block_index >= static_cast<std::int64_t>(group.size())) {
            return fail(path + ": too large (" + std::to_string(group.size()) + " blocks, tried to look up hash " +
                        std::to_string(block_index) + ")");
        }
        const auto& expected = group[static_cast<std::size_t>(block_index)];
        const auto [weak, strong] = sctx.HashBlock(data);
        if (weak != expected.WeakHash) {
            return fail("(" + path + ") at block " + std::to_string(block_index) + ", expected weak hash " +
                        hex32(expected.WeakHash) + ", got " + hex32(weak));
        }
        if (!expected.strong_equals(strong)) {
            return fail("(" + path + ") at block " + std::to_string(block_index) + ", expected strong hash " +
                        hex({expected.StrongHash.data(), expected.StrongLen}) + ", got " + hex(strong));
        }
        return {};
    }

    Wound ValidateAsWound(std::int64_t file_index, std::int64_t block_index,
                          std::span<const std::uint8_t> data) override {
        const std::int64_t start = block_index * kBlockSize;
        const std::int64_t size = file_size(file_index);
        // A block past the end the signature records has no hash to meet; the
        // wound covers what was found there.
        const std::int64_t end =
            start >= size ? start + static_cast<std::int64_t>(data.size()) : start + BlockSize(file_index, block_index);
        WoundKind kind = WoundKind::FILE;
        const auto group = group_of(file_index);
        if (block_index < static_cast<std::int64_t>(group.size())) {
            const auto& expected = group[static_cast<std::size_t>(block_index)];
            const auto [weak, strong] = sctx.HashBlock(data);
            if (weak == expected.WeakHash && expected.strong_equals(strong)) {
                kind = WoundKind::CLOSED_FILE;
            }
        }
        return MakeWound(kind, file_index, start, end);
    }

private:
    [[nodiscard]] std::span<const wsync::BlockHash> group_of(std::int64_t file_index) const {
        const auto it = hashInfo.Groups.find(file_index);
        if (it == hashInfo.Groups.end()) return {};
        return it->second;
    }
    [[nodiscard]] const container::File* file(std::int64_t file_index) const {
        const auto& c = *hashInfo.Container;
        if (file_index < 0 || file_index >= c.files_size()) return nullptr;
        return &c.files(static_cast<int>(file_index));
    }
    [[nodiscard]] std::int64_t file_size(std::int64_t file_index) const {
        const auto* f = file(file_index);
        return f ? f->size() : 0;
    }
    [[nodiscard]] std::string file_path(std::int64_t file_index) const {
        const auto* f = file(file_index);
        return f ? f->path() : std::string();
    }

    const wsync::HashInfo& hashInfo;
    wsync::Context sctx;
};

// Passes each wound straight on.
class DirectStream final : public WoundStream {
public:
    explicit DirectStream(WoundSink out) : out_(std::move(out)) {}
    void send(const Wound& w) override { out_(w); }
    void close() override {}

private:
    WoundSink out_;
};

}  // namespace

std::unique_ptr<BlockValidator> NewBlockValidator(const wsync::HashInfo& hash_info) {
    return std::make_unique<blockValidator>(hash_info);
}

Result<std::unique_ptr<stow::WriteCloser>> ValidatingPool::GetWriter(std::int64_t file_index) {
    std::shared_ptr<WoundStream> stream;
    if (Wounds) stream = WoundsFilter ? WoundsFilter(Wounds) : std::make_unique<DirectStream>(Wounds);

    if (!hashInfo) {
        auto info = ComputeHashInfo(*Signature);
        if (!info) return std::unexpected(info.error());
        hashInfo = std::move(*info);
    }
    auto inner = Pool->GetWriter(file_index);
    if (!inner) return std::unexpected(inner.error());

    std::shared_ptr<BlockValidator> validator = NewBlockValidator(*hashInfo);
    auto on_close = OnClose;
    auto closing = std::make_unique<onclose::Writer>(
        std::move(*inner), [stream] { if (stream) stream->close(); },
        [on_close, file_index] { if (on_close) on_close(file_index); });
    std::int64_t block_index = 0;
    auto validate = [stream, validator, file_index,
                     block_index](std::span<const std::uint8_t> block) mutable -> Result<> {
        const std::int64_t k = block_index++;
        if (stream) {
            stream->send(validator->ValidateAsWound(file_index, k, block));
            return {};
        }
        return validator->ValidateAsError(file_index, k, block);
    };
    return std::make_unique<drip::Writer>(static_cast<std::size_t>(kBlockSize), std::move(closing),
                                          std::move(validate));
}

Result<std::unique_ptr<WoundsConsumer>> ValidatorContext::make_consumer(
    const std::shared_ptr<const Container>& container, const std::string& target, std::shared_ptr<pelto::Consumer>& healer_consumer,
    std::shared_ptr<double>& healer_progress) {
    if (FailFast) {
        if (!WoundsPath.empty()) return fail("ValidatorContext: FailFast is not compatible with WoundsPath");
        if (!HealPath.empty()) return fail("ValidatorContext: FailFast is not compatible with HealPath");
        return std::make_unique<WoundsGuardian>();
    }
    if (!WoundsPath.empty()) return std::make_unique<WoundsWriter>(WoundsPath);
    if (!HealPath.empty()) {
        // Missing directories are made 0755; an existing target keeps its mode.
        if (auto r = stow::beneath::make_root(target, 0755); !r) return std::unexpected(r.error());
        // The healer rewrites entries whose names must match the signature exactly.
        auto pool = pools::New(container, target);
        if (!pool) return std::unexpected(pool.error());
        if (auto* fixer = dynamic_cast<stow::CaseFixerPool*>(pool->get())) {
            stow::CaseFixParams params;
            params.Stats = &CaseFixStats;
            params.Consumer = Consumer;
            if (auto r = fixer->FixExistingCase(params); !r) return std::unexpected(r.error());
        }
        if (!NewHealer) return fail("no healer available for " + HealPath);
        healer_progress = std::make_shared<double>(0.0);
        healer_consumer = std::make_shared<pelto::Consumer>();
        const pelto::Consumer* outer = Consumer;
        auto progress_cell = healer_progress;
        healer_consumer->on_progress = [progress_cell](double p) { *progress_cell = p; };
        if (outer && outer->on_progress_label) healer_consumer->on_progress_label = outer->on_progress_label;
        if (outer && outer->on_message) healer_consumer->on_message = outer->on_message;
        return NewHealer(HealPath, target, *healer_consumer);
    }
    return std::make_unique<WoundsPrinter>(Consumer);
}

Result<> ValidatorContext::Validate(const Context& ctx, const std::string& target,
                                    const wsync::SignatureInfo& signature) {
    // Without a consumer the run gets an empty one, so the wounds printer has
    // somewhere (nowhere) to send its messages instead of failing the run.
    static const pelto::Consumer kNoConsumer;
    if (Consumer == nullptr) Consumer = &kNoConsumer;
    const pelto::Consumer& consumer = *Consumer;
    std::shared_ptr<const container::Container> container = signature.Container;
    if (!container) return fail("malformed signature: missing container");

    std::shared_ptr<pelto::Consumer> healer_consumer;
    std::shared_ptr<double> healer_progress;
    auto chosen = make_consumer(container, target, healer_consumer, healer_progress);
    if (!chosen) return std::unexpected(chosen.error());
    std::unique_ptr<WoundsConsumer> wounds_consumer = std::move(*chosen);

    // Progress: bytes checked over the tree's size, or the healer's own progress.
    std::mutex progress_mu;
    std::int64_t bytes_checked = 0;
    const auto add_progress = [&](std::int64_t n) {
        std::lock_guard lock(progress_mu);
        bytes_checked += n;
        if (healer_progress) {
            consumer.progress(*healer_progress);
        } else if (container->size() > 0) {
            consumer.progress(static_cast<double>(bytes_checked) / static_cast<double>(container->size()));
        }
    };

    WoundChan wounds(1024);

    // Results of the consumer and worker tasks, in the order they arrive.
    std::mutex run_mu;
    std::condition_variable run_cv;
    std::vector<Result<>> arrivals;
    std::optional<Result<>> consumer_result, worker_result;
    std::int64_t taken = 0;
    std::atomic<bool> cancelled{false};

    std::thread consumer_task([&] {
        auto r = wounds_consumer->Do(ctx, *container, wounds);
        {
            std::lock_guard lock(run_mu);
            consumer_result = r;
            arrivals.push_back(r);
        }
        run_cv.notify_all();
        // Keep taking wounds so that no sender ever waits on a finished consumer.
        while (wounds.recv()) {
        }
    });
    const auto early_exit = [&](Error e) -> Result<> {
        cancelled = true;
        wounds.close();
        consumer_task.join();
        return std::unexpected(std::move(e));
    };
    // Every consumer but the healer skips healthy blocks; not queueing them
    // saves a hand-over to the consumer thread per block.
    const bool drop_healthy = HealPath.empty();
    const auto send = [&](const Wound& w) {
        if (drop_healthy && WoundHealthy(w)) return;
        if (!cancelled.load()) wounds.send(w);
    };

    // Directories.
    for (int i = 0; i < container->dirs_size(); ++i) {
        auto path = join_target(target, container->dirs(i).path());
        if (!path) return early_exit(path.error());
        struct stat st{};
        if (::lstat(path->c_str(), &st) != 0) {
            const int err = errno;
            if (!not_exist(err)) return early_exit(stow::sys_error("lstat", *path, err));
            send(MakeWound(WoundKind::DIR, i));
        } else if (!S_ISDIR(st.st_mode)) {
            send(MakeWound(WoundKind::DIR, i));
        }
    }

    // Symbolic links.
    for (int i = 0; i < container->symlinks_size(); ++i) {
        const auto& link = container->symlinks(i);
        auto path = join_target(target, link.path());
        if (!path) return early_exit(path.error());
        struct stat st{};
        if (::lstat(path->c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                consumer.debug("(" + *path + ") expected symlink, found dir");
                send(MakeWound(WoundKind::SYMLINK, i));
                continue;
            }
            if (!S_ISLNK(st.st_mode)) {
                consumer.debug("(" + *path + ") expected symlink, found.. not a symlink (regular file probably)");
                send(MakeWound(WoundKind::SYMLINK, i));
                continue;
            }
        }
        std::vector<char> buf(4096);
        ssize_t n = 0;
        for (;;) {
            n = ::readlink(path->c_str(), buf.data(), buf.size());
            if (n < 0 || static_cast<std::size_t>(n) < buf.size()) break;
            buf.resize(buf.size() * 2);
        }
        if (n < 0) {
            const int err = errno;
            if (!not_exist(err)) return early_exit(stow::sys_error("readlink", *path, err));
            consumer.debug("(" + *path + ") expected symlink, was missing");
            send(MakeWound(WoundKind::SYMLINK, i));
            continue;
        }
        const std::string found(buf.data(), static_cast<std::size_t>(n));
        if (found != link.dest()) {
            consumer.debug("(" + *path + ") expected symlink to (" + link.dest() + "), found symlink to (" + found +
                           ")");
            send(MakeWound(WoundKind::SYMLINK, i));
        }
    }

    // Files, in container order; with several threads, in runs of files and
    // stretches of large files checked side by side, whose wounds and
    // messages still go out in file order.
    const std::int64_t file_count = container->files_size();
    // The signature's hashes by file, worked out at the first file read.
    std::mutex hash_mu;
    std::optional<Result<wsync::HashInfo>> hash_info;
    const auto get_hash_info = [&]() -> Result<const wsync::HashInfo*> {
        std::lock_guard lock(hash_mu);
        if (!hash_info) hash_info = ComputeHashInfo(signature);
        if (!*hash_info) return std::unexpected(hash_info->error());
        return &**hash_info;
    };
    // What one thread needs to check files: a reading pool, a hasher, and one
    // buffer of whole blocks for every file.
    struct Checker {
        std::unique_ptr<stow::Pool> pool;
        std::unique_ptr<BlockValidator> validator;
        std::vector<std::uint8_t> read_buf = std::vector<std::uint8_t>(kReadBlocks * kBlockBytes);
    };
    const auto make_validator = [&](Checker& c) -> Result<> {
        if (c.validator) return {};
        auto info = get_hash_info();
        if (!info) return std::unexpected(info.error());
        c.validator = NewBlockValidator(**info);
        return {};
    };
    using Say = std::function<void(std::string)>;
    // File i on disk: its reader, or, when it is no file that can be read,
    // what to say of it (the whole file is then one wound).
    using Opened = std::variant<stow::Reader*, std::string>;
    const auto open_file = [&](stow::Pool& pool, std::int64_t i) -> Result<Opened> {
        const auto& f = container->files(static_cast<int>(i));
        auto path = join_target(target, f.path());
        if (!path) return std::unexpected(path.error());
        struct stat st{};
        if (::lstat(path->c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return "(" + *path + ") expected file but found dir";
            if (S_ISLNK(st.st_mode)) return "(" + *path + ") expected file but found symlink";
        }
        auto reader = pool.GetReader(i);
        if (!reader) return "(" + *path + ") expected file, got error " + reader.error().message;
        return *reader;
    };
    const auto whole_file_wound = [&](std::int64_t i, const WoundSink& emit) {
        const std::int64_t size = container->files(static_cast<int>(i)).size();
        add_progress(size);
        emit(MakeWound(WoundKind::FILE, i, 0, size));
    };
    // What a read of a file (or of a stretch that reached its end) leaves for
    // the file's end, past the wounds of its full blocks.
    struct Ending {
        std::int64_t copied = 0;  // bytes read from the start of the file
        std::optional<Wound> tail;  // the short last block's
        std::optional<Error> error;
    };
    // Checks the blocks the reader gives, block first_block of the file
    // first, where they were read, in reads of many blocks (no copy between
    // buffers, few system calls); each full block's wound goes to `block`.
    const auto check_blocks = [&](Checker& c, std::int64_t i, stow::Reader& reader, std::int64_t first_block,
                                  const WoundSink& block) -> Ending {
        Ending ending{.copied = first_block * kBlockSize};
        std::int64_t block_index = first_block;
        auto& read_buf = c.read_buf;
        std::size_t tail = 0;  // bytes of a short last block, held at the front of read_buf
        for (bool ended = false; !ended;) {
            std::size_t held = tail;
            while (held < read_buf.size()) {
                auto n = reader.read(std::span(read_buf).subspan(held));
                if (!n) {
                    ending.error = n.error();
                    ended = true;
                    break;
                }
                if (*n == 0) {
                    ended = true;
                    break;
                }
                held += *n;
                ending.copied += static_cast<std::int64_t>(*n);
            }
            if (held > tail) add_progress(static_cast<std::int64_t>(held - tail));
            const std::size_t full = held - held % kBlockBytes;
            for (std::size_t off = 0; off < full; off += kBlockBytes)
                block(c.validator->ValidateAsWound(i, block_index++, {read_buf.data() + off, kBlockBytes}));
            tail = held - full;
            if (tail > 0 && full > 0) std::memmove(read_buf.data(), read_buf.data() + full, tail);
        }
        if (tail > 0) ending.tail = c.validator->ValidateAsWound(i, block_index, {read_buf.data(), tail});
        return ending;
    };
    // The order of a file's wounds is that of a block-by-block writer: each
    // full block as it arrives (into `stream`), the size wounds, then the
    // short last block and the aggregator's rest.
    const auto finish_file = [&](std::int64_t i, const Ending& ending, WoundStream& stream,
                                 const WoundSink& emit) -> Result<> {
        const std::int64_t size = container->files(static_cast<int>(i)).size();
        if (!ending.error) {
            if (ending.copied < size) {
                add_progress(size - ending.copied);
                emit(MakeWound(WoundKind::FILE, i, ending.copied, size));
            } else if (ending.copied > size) {
                // Longer than signed: the bytes past the recorded end are the wound.
                emit(MakeWound(WoundKind::FILE, i, size, ending.copied));
            }
        }
        if (ending.tail) stream.send(*ending.tail);
        stream.close();
        if (ending.error) return std::unexpected(*ending.error);
        return {};
    };
    const auto check_file = [&](Checker& c, std::int64_t i, const WoundSink& emit, const Say& say) -> Result<> {
        auto opened = open_file(*c.pool, i);
        if (!opened) return std::unexpected(opened.error());
        if (const auto* text = std::get_if<std::string>(&*opened)) {
            say(*text);
            whole_file_wound(i, emit);
            return {};
        }
        if (auto r = make_validator(c); !r) return r;
        auto stream = AggregateWounds(emit, kMaxWoundSize);
        const auto ending = check_blocks(c, i, *std::get<stow::Reader*>(*opened), 0,
                                         [&](const Wound& w) { stream->send(w); });
        return finish_file(i, ending, *stream, emit);
    };
    const auto mark_taken = [&](std::int64_t n) {
        {
            std::lock_guard lock(run_mu);
            taken = n;
        }
        // The waiting thread only cares once the last file is taken.
        if (n == file_count) run_cv.notify_all();
    };

    const auto check_in_order = [&]() -> Result<> {
        Checker c;
        auto target_pool = pools::New(container, target);
        if (!target_pool) return std::unexpected(target_pool.error());
        c.pool = std::move(*target_pool);
        Result<> result;
        const Say say = [&](std::string text) { consumer.debug(text); };
        for (std::int64_t i = 0; i < file_count; ++i) {
            if (cancelled.load()) break;
            mark_taken(i + 1);
            result = check_file(c, i, send, say);
            if (!result) break;
        }
        if (auto closed = c.pool->Close(); !closed) result = closed;
        return result;
    };

    const auto check_side_by_side = [&]() -> Result<> {
        // Stretches need cheap positioned reads: files on disk, not archive entries.
        bool stretchable = false;
        {
            auto probe = pools::New(container, target);
            if (!probe) return std::unexpected(probe.error());
            stretchable = dynamic_cast<fspool::FsPool*>(probe->get()) != nullptr;
        }
        // Runs of files, so that small files cost one hand-over per run.
        const auto work = taskgroup::SplitWork(
            file_count, [&](std::int64_t i) { return container->files(static_cast<int>(i)).size(); }, kRunBytes,
            stretchable ? kStretchBytes : 0);
        const auto pieces = static_cast<std::int64_t>(work.size());
        taskgroup::InOrder order(pieces, kAhead);
        const auto take = [&]() -> std::int64_t {
            const auto p = order.take([&] { return cancelled.load(); });
            if (p >= 0) mark_taken(work[static_cast<std::size_t>(p)].files_done());
            return p;
        };
        // A file opened for its stretches, through a pool of its own that is
        // closed once they are all checked.
        struct StretchedFile {
            std::unique_ptr<stow::Pool> pool;
            Result<Opened> opened = std::string();
        };
        SharedOpens<StretchedFile> opens;
        // The file whose stretches are going out: its wounds' aggregator, and
        // whether it ended in an earlier stretch (it shrank since signing, or
        // cannot be read), after which a single reader would have stopped.
        // Only the give-out, in order and one at a time, touches these.
        std::unique_ptr<WoundStream> file_stream;
        bool file_ended = false;

        using Said = std::variant<Wound, std::string>;
        // What a piece found, given out once the pieces before it are out.
        struct Found {
            std::vector<Said> said;
            // A stretch's full blocks, for its file's aggregator.
            std::vector<Wound> blocks;
            // A stretch at whose end its file ended (or cannot be read: said tells it).
            bool file_ended = false;
            std::optional<Ending> ending;
            std::optional<Error> error;
        };
        const auto give_out = [&](const taskgroup::Work& piece, const Found& found) -> Result<> {
            if (piece.stretch == 0) {
                file_stream = AggregateWounds(send, kMaxWoundSize);
                file_ended = false;
            }
            if (piece.stretch > 0 && file_ended) return {};
            for (const auto& item : found.said) {
                if (const auto* w = std::get_if<Wound>(&item)) send(*w);
                else consumer.debug(std::get<std::string>(item));
            }
            if (piece.stretch >= 0) {
                for (const auto& w : found.blocks) file_stream->send(w);
                file_ended = found.file_ended;
                if (found.ending) return finish_file(piece.first, *found.ending, *file_stream, send);
            }
            if (found.error) return std::unexpected(*found.error);
            return {};
        };

        std::vector<std::thread> workers;
        for (int t = 0; t < std::min<std::int64_t>(Threads, pieces); ++t) {
            workers.emplace_back([&] {
                Checker c;
                for (std::int64_t p = take(); p >= 0; p = take()) {
                    const auto& piece = work[static_cast<std::size_t>(p)];
                    Found found;
                    const WoundSink emit = [&](const Wound& w) {
                        // Healthy blocks are dropped here already, as send would.
                        if (!WoundHealthy(w)) found.said.emplace_back(w);
                    };
                    const Say say = [&](std::string text) { found.said.emplace_back(std::move(text)); };
                    if (piece.stretch >= 0) {
                        const auto i = piece.first;
                        const auto file = opens.get(i, [&] {
                            StretchedFile opened;
                            auto made = pools::New(container, target);
                            if (!made) {
                                opened.opened = std::unexpected(made.error());
                                return opened;
                            }
                            opened.pool = std::move(*made);
                            opened.opened = open_file(*opened.pool, i);
                            return opened;
                        });
                        if (!file->opened) {
                            found.error = file->opened.error();
                        } else if (const auto* text = std::get_if<std::string>(&*file->opened)) {
                            // The first stretch tells it; the others have nothing to add.
                            if (piece.stretch == 0) {
                                say(*text);
                                whole_file_wound(i, emit);
                            }
                            found.file_ended = true;
                        } else if (auto made = make_validator(c); !made) {
                            found.error = made.error();
                        } else {
                            // Stretches are cut only in a tree on disk, whose readers all seek.
                            auto& whole = dynamic_cast<stow::ReadSeeker&>(*std::get<stow::Reader*>(*file->opened));
                            RangeReader range(whole, piece.from, piece.length);
                            auto ending = check_blocks(c, i, range, piece.from / kBlockSize,
                                                       [&](const Wound& w) { found.blocks.push_back(w); });
                            found.file_ended = range.file_ended() || ending.error;
                            if (found.file_ended) found.ending = std::move(ending);
                        }
                        if (auto done = opens.done(i, piece.stretches); done && done->pool) {
                            if (auto closed = done->pool->Close(); !closed) order.fail(pieces, closed.error());
                        }
                    } else {
                        if (!c.pool) {
                            auto target_pool = pools::New(container, target);
                            if (target_pool) c.pool = std::move(*target_pool);
                            else found.error = target_pool.error();
                        }
                        for (auto i = piece.first; !found.error && i < piece.end; ++i) {
                            if (auto checked = check_file(c, i, emit, say); !checked) found.error = checked.error();
                        }
                    }
                    order.finish(p, [&give_out, &piece, found = std::move(found)]() -> Result<> {
                        return give_out(piece, found);
                    });
                }
                if (c.pool) {
                    if (auto closed = c.pool->Close(); !closed) order.fail(pieces, closed.error());
                }
            });
        }
        for (auto& w : workers) w.join();
        if (auto e = order.error()) return std::unexpected(std::move(*e));
        return {};
    };

    // The healer takes wounds while files are still being checked, one at a
    // time in order; so does a run with one thread.
    const bool side_by_side = Threads > 1 && HealPath.empty();
    std::thread worker_task([&] {
        Result<> result = side_by_side ? check_side_by_side() : check_in_order();
        {
            std::lock_guard lock(run_mu);
            worker_result = result;
            arrivals.push_back(result);
        }
        run_cv.notify_all();
    });

    std::optional<Error> run_error;
    {
        std::unique_lock lock(run_mu);
        run_cv.wait(lock, [&] { return taken == file_count || !arrivals.empty(); });
        if (taken < file_count) {
            // A task finished before every file was handed out: its result
            // stands, and no further file is started.
            if (!arrivals.front()) run_error = arrivals.front().error();
            cancelled = true;
        }
    }
    worker_task.join();
    if (!run_error && worker_result && !*worker_result) run_error = worker_result->error();
    wounds.close();
    consumer_task.join();
    if (!run_error && consumer_result && !*consumer_result) run_error = consumer_result->error();
    if (run_error) return std::unexpected(*run_error);
    return {};
}

}  // namespace pelto::pwr
