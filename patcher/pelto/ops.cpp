/*
 * Implements the top-level Sign, Verify, Diff and Apply operations by connecting directory walks,
 * filesystem pools, wire file sinks and sources, and the pwr signature, validation, diff and patch
 * routines. Every output is written uncompressed, and progress goes to a silent consumer. Output
 * files are closed by CloseAndCapture objects, whose destructors run at the end of an inner block.
 * Failures collect in one optional slot, which finish turns into the result, so the first failure
 * recorded is the one the caller sees.
 */
#include "pelto/ops.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "pelto/core/consumer.hpp"
#include "pelto/pwr/diff.hpp"
#include "pelto/pwr/patch_fresh.hpp"
#include "pelto/pwr/pwr.hpp"
#include "pelto/pwr/validate.hpp"
#include "pelto/wire/context.hpp"
#include "pelto/wire/opener.hpp"
#include "pelto/wire/sink.hpp"
#include "pelto/wire/source.hpp"
#include "pelto/pwr/signature.hpp"
#include "pelto/wsync/wsync.hpp"
#include "stow/container/container.hpp"
#include "stow/pools/fspool/fspool.hpp"

namespace pelto {

namespace {

// Signing and verifying use up to four threads. A diff worker may hold about
// 15 MiB (its 4 MiB window, a 4 MiB data operation twice over while it is
// encoded, its fan-out ring and read buffers), so diffing uses three, which
// keeps the peak under 64 MiB.
int workerThreads(unsigned most = 4) {
    // hardware_concurrency may answer 0 when the count is unknown, which the clamp turns into 1.
    // For example, 16 cores give 4 threads, or 3 for diffing.
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, most));
}

// Every file this program writes is uncompressed after its header.
const pwr::CompressionSettings& noCompression() {
    // A function-local static built once, so the address handed to the wire and diff contexts
    // stays valid for the whole program.
    static const pwr::CompressionSettings settings = [] {
        pwr::CompressionSettings s;
        s.set_algorithm(pwr::NONE);
        s.set_quality(0);
        return s;
    }();
    return settings;
}

const Consumer& silent() { return silent_consumer(); }

std::unexpected<Error> wrapped(const Error& e, std::string_view step) { return fail_wrapped(e, step); }

// The deferred close of an output file. A file the write context already
// closed is the normal case; otherwise the close's failure counts only when no
// earlier failure stands.
class CloseAndCapture {
public:
    CloseAndCapture(std::shared_ptr<wire::FileSink> file, std::string label, std::optional<Error>& slot)
        : file_(std::move(file)), label_(std::move(label)), slot_(slot) {}
    ~CloseAndCapture() {
        // A null file, or one the write context already closed, needs nothing.
        if (!file_ || file_->closed()) return;
        // The close failure is wrapped with the label, e.g. "close sig", and recorded only when
        // the slot is still empty.
        if (auto r = file_->close(); !r && !slot_) slot_ = wrap(r.error(), "close " + label_);
    }
    CloseAndCapture(const CloseAndCapture&) = delete;
    CloseAndCapture& operator=(const CloseAndCapture&) = delete;

private:
    std::shared_ptr<wire::FileSink> file_;
    std::string label_;
    // Refers to the caller's slot, which must outlive this object. Each caller declares the slot
    // before the inner block that holds the closer.
    std::optional<Error>& slot_;
};

Result<> finish(std::optional<Error>& slot) {
    if (slot) return std::unexpected(*slot);
    return {};
}

Result<std::shared_ptr<const container::Container>> walk(const std::string& dir) {
    container::WalkOpts opts;
    opts.Filter = container::PresetFilter;
    auto c = container::WalkDir(dir, opts);
    if (!c) return std::unexpected(c.error());
    // The container is shared because the pools, the workers and the diff context all hold it at
    // once.
    return std::make_shared<const container::Container>(std::move(*c));
}

Result<> checkSignatureComplete(const wsync::SignatureInfo& signature) {
    if (!signature.Container) return fail("malformed signature: missing container");
    const std::int64_t need = pwr::CountNeededHashes(*signature.Container);
    const auto have = static_cast<std::int64_t>(signature.Hashes.size());
    // Example: a container that needs 10 block hashes, when only 7 were read, fails here, before
    // validation or diffing would run against a short hash list.
    if (have < need) {
        return fail("incomplete signature: have " + std::to_string(have) + " block hashes, need " +
                    std::to_string(need) + " (truncated .pws?)");
    }
    return {};
}

Result<> verifySource(const Context& ctx, const std::string& dirPath,
                      const std::shared_ptr<wire::SeekableByteSource>& source) {
    // The source is resumed with no checkpoint before the first message is read.
    if (auto r = source->resume(nullptr); !r) return wrapped(r.error(), "resume sig source");
    auto signature = pwr::ReadSignature(ctx, source);
    if (!signature) return wrapped(signature.error(), "read signature");
    if (auto r = checkSignatureComplete(*signature); !r) return r;
    pwr::ValidatorContext vctx;
    vctx.Consumer = &silent();
    vctx.FailFast = true;
    vctx.Threads = workerThreads();
    if (auto r = vctx.Validate(ctx, dirPath, *signature); !r) return wrapped(r.error(), "validate");
    return {};
}

// The signature of an old tree, read whole; its file is closed once read.
Result<wsync::SignatureInfo> readSig(const Context& ctx, const std::string& sigPath) {
    auto source = wire::open_input(sigPath);
    if (!source) return wrapped(source.error(), "open sig");
    if (auto r = (*source)->resume(nullptr); !r) return wrapped(r.error(), "resume sig source");
    auto signature = pwr::ReadSignature(ctx, *source);
    if (!signature) return wrapped(signature.error(), "read signature");
    if (auto r = checkSignatureComplete(*signature); !r) return std::unexpected(r.error());
    return signature;
}

Result<> applySource(const Context& ctx, const std::string& targetDir,
                     const std::shared_ptr<wire::SeekableByteSource>& source, const std::string& outDir) {
    (void)ctx;  // the patcher runs to the end once started
    if (auto r = source->resume(nullptr); !r) return wrapped(r.error(), "resume patch source");
    pwr::PatchFreshParams params;
    params.PatchReader = source;
    params.TargetDir = targetDir;
    params.OutputDir = outDir;
    params.Consumer = &silent();
    if (auto r = pwr::PatchFresh(params); !r) return wrapped(r.error(), "patch");
    return {};
}

}  // namespace

Result<> Sign(const Context& ctx, const std::string& dirPath, const std::string& sigOutPath) {
    auto container = walk(dirPath);
    if (!container) return wrapped(container.error(), "walk");
    // This pool serves the calling thread; the workers build their own pools through new_pool
    // below.
    auto pool = fspool::New(*container, dirPath);

    auto file = wire::FileSink::create(sigOutPath);
    if (!file) return wrapped(file.error(), "create sig");
    std::optional<Error> slot;
    {
        // Declared inside the block so that it closes the file when the block ends. By then the
        // lambda has stored its outcome in slot, and finish has not yet read it.
        CloseAndCapture closer(*file, "sig", slot);
        // The lambda returns the first error or nullopt. The assignment to slot happens before the
        // closer runs, so a close failure is recorded only when writing succeeded.
        slot = [&]() -> std::optional<Error> {
            auto wctx = wire::NewWriteContext(*file);
            if (auto r = wctx->WriteMagic(pwr::kSignatureMagic); !r) return wrap(r.error(), "write magic");
            pwr::SignatureHeader header;
            *header.mutable_compression() = noCompression();
            if (auto r = wctx->WriteMessage(header); !r) return wrap(r.error(), "write header");
            // Everything after the header goes through this wire, including the container and the
            // block hashes. It is closed explicitly at the end, so that its failure is reported as
            // "close wire".
            auto compressed = pwr::CompressWire(wctx, &noCompression());
            if (!compressed) return wrap(compressed.error(), "compress wire");
            if (auto r = (*compressed)->WriteMessage(**container); !r) return wrap(r.error(), "write container");
            // Files are hashed side by side, each worker reading through a pool of its own.
            const auto new_pool = [&]() -> Result<std::unique_ptr<stow::Pool>> {
                return fspool::New(*container, dirPath);
            };
            if (auto r = pwr::ComputeSignatureToWriter(ctx, **container, *pool, silent(),
                                                       pwr::NewBlockHashWriter(*compressed), new_pool,
                                                       workerThreads());
                !r) {
                return wrap(r.error(), "compute signature");
            }
            if (auto r = (*compressed)->Close(); !r) return wrap(r.error(), "close wire");
            return std::nullopt;
        }();
    }
    return finish(slot);
}

Result<> Verify(const Context& ctx, const std::string& dirPath, const std::string& sigPath) {
    auto source = wire::open_input(sigPath);
    if (!source) return wrapped(source.error(), "open sig");
    return verifySource(ctx, dirPath, *source);
}

Result<> Diff(const Context& ctx, const std::string& oldSigPath, const std::string& newDirPath,
              const std::string& patchOutPath, const std::string& newSigOutPath) {
    // The old signature is read and checked before the new tree is walked or any output file is
    // created, so a bad signature leaves no outputs behind.
    auto oldSig = readSig(ctx, oldSigPath);
    if (!oldSig) return std::unexpected(oldSig.error());
    auto container = walk(newDirPath);
    if (!container) return wrapped(container.error(), "walk new dir");
    auto pool = fspool::New(*container, newDirPath);

    auto patchFile = wire::FileSink::create(patchOutPath);
    if (!patchFile) return wrapped(patchFile.error(), "create patch");
    std::optional<Error> slot;
    {
        // Declared before sigCloser, so when the block ends the new signature file is closed first
        // and the patch file last.
        CloseAndCapture patchCloser(*patchFile, "patch", slot);
        auto sigFile = wire::FileSink::create(newSigOutPath);
        if (!sigFile) {
            // Without the signature file, no patch is written. The patch file is still closed by
            // its closer, and the create error is the one reported.
            slot = wrap(sigFile.error(), "create new sig");
        } else {
            CloseAndCapture sigCloser(*sigFile, "new sig", slot);
            pwr::DiffContext dctx;
            dctx.Compression = &noCompression();
            dctx.Consumer = &silent();
            dctx.SourceContainer = *container;
            dctx.Pool = pool.get();
            dctx.TargetContainer = oldSig->Container;
            dctx.TargetSignature = oldSig->Hashes;
            // Files are diffed side by side, each worker reading through a pool of its own.
            dctx.NewPool = [&]() -> Result<std::unique_ptr<stow::Pool>> { return fspool::New(*container, newDirPath); };
            // Three workers instead of four keep diff memory within the peak described at
            // workerThreads.
            dctx.Threads = workerThreads(3);
            if (auto r = dctx.WritePatch(ctx, *patchFile, *sigFile); !r) slot = wrap(r.error(), "write patch");
        }
    }
    return finish(slot);
}

Result<> Apply(const Context& ctx, const std::string& targetDir, const std::string& patchPath,
               const std::string& outDir) {
    auto source = wire::open_input(patchPath);
    if (!source) return wrapped(source.error(), "open patch");
    return applySource(ctx, targetDir, *source, outDir);
}

}  // namespace pelto
