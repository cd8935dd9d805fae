/*
 * Builds healers from a spec and implements the archive healer, which takes wounds from a channel
 * and repairs the target directory from a ZIP archive. Directory and symlink wounds are fixed at
 * once on the calling thread. File wounds are queued, once per file index, to a rewrite task on
 * its own thread; that task opens the archive on first need and copies each file whole. A watcher
 * thread turns cancellation of the caller's context into cancellation of a derived token that the
 * rewrite task and its lock-map waits follow, and both threads share the progress counters under
 * progressMutex.
 */
#include "pelto/pwr/healer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "pelto/core/humanize.hpp"
#include "pelto/wire/opener.hpp"
#include "pelto/wire/zip_input.hpp"
#include "stow/beneath.hpp"
#include "stow/paths.hpp"
#include "stow/pools/fspool/fspool.hpp"

namespace pelto::pwr {

namespace {

constexpr std::size_t kCopyBufferSize = 16 * 1024;
// Bytes read between checks of the derived token while copying, so cancellation is noticed without
// testing it on every read.
constexpr std::int64_t kCancelCheckInterval = 256 * 1024;

}  // namespace

Result<std::unique_ptr<Healer>> NewHealer(const std::string& spec, const std::string& target) {
    // Only the first comma splits: "archive,a,b.zip" gives type "archive" and archive path
    // "a,b.zip".
    const auto comma = spec.find(',');
    if (comma == std::string::npos)
        return fail("Invalid healer spec: expected 'type,url' but got '" + spec + "'");
    const std::string type = spec.substr(0, comma);
    const std::string rest = spec.substr(comma + 1);
    if (type == "archive") return std::unique_ptr<Healer>(std::make_unique<ArchiveHealer>(target, rest));
    if (type == "manifest") return fail("Manifest healer: stub");
    return fail("Unknown healer type " + type);
}

// The state of one Do: what the wound-taking side and the rewrite task share.
struct ArchiveHealer::Run {
    // Cancelled by the watcher when the caller's context is, and by Do itself on the way out.
    Context derived = Context::cancellable();
    // File indices already sent, so a second wound on the same file is not rewritten again and its
    // closing wound does not count as healthy.
    std::set<std::int64_t> queued;
    // Sized to the file count (at least 1); queued keeps each index from being sent twice, so it
    // never holds more than that.
    std::unique_ptr<Chan<std::int64_t>> fileIndices;
    // The rewrite task's result, read when the wound stream ends cleanly or when processWound
    // finds the task has already stopped.
    std::future<Result<>> result;
    std::unique_ptr<fspool::FsPool> targetPool;
};

std::int64_t ArchiveHealer::TotalHealed() const {
    // The rewrite task raises totalHealed on its own thread, so reads take the same lock.
    std::lock_guard lock(progressMutex);
    return totalHealed;
}

void ArchiveHealer::reportProgress() {
    // With no consumer or an empty container there is nothing to report, and a zero size would
    // divide by zero.
    if (!Consumer || !container || container->size() <= 0) return;
    // Healthy plus healed bytes over the total: 300 healthy and 100 healed of 1000 reports 0.4.
    Consumer->progress(static_cast<double>(totalHealthy + totalHealed) / static_cast<double>(container->size()));
}

Result<> ArchiveHealer::Do(const Context& ctx, const Container& c, WoundChan& wounds) {
    // A shared copy, since both pools and the rewrite task read it.
    container = std::make_shared<const Container>(c);
    Run run;
    run.fileIndices = std::make_unique<Chan<std::int64_t>>(static_cast<std::size_t>(std::max(1, c.files_size())));
    run.targetPool = fspool::New(container, Target);

    // The derived token follows the given one, and is cancelled on every way out
    // of Do, which ends the rewrite task.
    std::jthread watcher([&ctx, derived = run.derived](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (ctx.cancelled()) {
                derived.cancel();
                return;
            }
            // Polls every 10 ms; the stop request at the end of Do makes it return within one
            // poll.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::packaged_task<Result<>()> task([this, &run] { return rewriteTask(run); });
    run.result = task.get_future();
    std::thread rewriter(std::move(task));

    Result<> result;
    bool ended_early = false;
    // Cancellation is checked only as each wound arrives, before it is processed.
    while (auto wound = wounds.recv()) {
        if (ctx.cancelled() || run.derived.cancelled()) {
            result = fail(std::string(kCancelledText), Error::Kind::cancelled);
            ended_early = true;
            break;
        }
        if (auto r = processWound(run, *wound); !r) {
            result = std::move(r);
            ended_early = true;
            break;
        }
    }
    // On a clean end, closing the channel lets the rewrite task drain the queued files and return,
    // and its result becomes Do's. After an early end the task's result is not read; the error
    // that stopped the loop is returned.
    if (!ended_early) {
        run.fileIndices->close();
        result = run.result.get();
    }

    // Teardown runs on every path: the archive is released, the token cancel and a second channel
    // close wake a rewrite task still waiting, and only then is it joined.
    closeArchive();
    run.derived.cancel();
    run.fileIndices->close();
    rewriter.join();
    watcher.request_stop();
    return result;
}

Result<> ArchiveHealer::processWound(Run& run, const Wound& wound) {
    // A closing-file wound reports a file's end, not damage, so only the other kinds count toward
    // totalCorrupted.
    if (wound.kind() != WoundKind::CLOSED_FILE) {
        std::lock_guard lock(progressMutex);
        totalCorrupted += WoundSize(wound);
        hasWounds = true;
    }
    switch (wound.kind()) {
        case WoundKind::FILE: {
            if (wound.index() < 0 || wound.index() >= container->files_size())
                return fail("file wound index " + std::to_string(wound.index()) + " out of range");
            if (run.queued.contains(wound.index())) return {};  // rewritten whole, once
            const auto& f = container->files(static_cast<int>(wound.index()));
            if (Consumer) Consumer->progress_label(f.path());
            {
                std::lock_guard lock(progressMutex);
                // Bytes scheduled for rewrite, counted before the index is sent.
                totalHealing += f.size();
                reportProgress();
            }
            run.queued.insert(wound.index());
            // A zero-second wait only polls the future; an index sent to a task that has returned
            // would never be read.
            if (run.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                // The rewrite task has ended; its error ends the healing.
                if (auto r = run.result.get(); !r) return r;
                // The channel is not yet closed here, so a clean return can only mean the task saw
                // the derived token cancelled.
                return fail("healer rewrite task ended early");
            }
            run.fileIndices->send(wound.index());
            return {};
        }
        case WoundKind::SYMLINK: return healSymlink(wound);
        case WoundKind::DIR: return healDir(wound);
        case WoundKind::CLOSED_FILE: {
            // An out-of-range closing wound is ignored rather than failing the run.
            if (wound.index() < 0 || wound.index() >= container->files_size()) return {};
            const auto& f = container->files(static_cast<int>(wound.index()));
            // Counts as healthy only if the file was not queued and its closing wound reaches the
            // signed size: a 4096-byte file closed at end 4096 adds 4096.
            if (!run.queued.contains(wound.index()) && wound.end() == f.size()) {
                std::lock_guard lock(progressMutex);
                totalHealthy += f.size();
                reportProgress();
            }
            return {};
        }
        default: return fail("Unknown wound kind: " + std::to_string(static_cast<int>(wound.kind())));
    }
}

Result<> ArchiveHealer::healSymlink(const Wound& wound) {
    if (wound.index() < 0 || wound.index() >= container->symlinks_size())
        return fail("symlink wound index " + std::to_string(wound.index()) + " out of range");
    const auto& link = container->symlinks(static_cast<int>(wound.index()));
    // Paths and targets come from a signature: nothing may be made outside Target.
    auto rel = stow::checked_rel_path(link.path());
    if (!rel) return std::unexpected(rel.error());
    // The link destination is checked against the link's own relative path before anything on disk
    // changes.
    if (auto r = stow::check_symlink_dest(*rel, link.dest()); !r) return r;
    const std::string path = stow::beneath::join(Target, *rel);

    // The link's parent is made first; a top-level link has no slash, so the empty relative path
    // names Target itself.
    const auto slash = rel->rfind('/');
    if (auto r = stow::beneath::mkdir_all(Target, slash == std::string::npos ? "" : rel->substr(0, slash), 0755); !r)
        return std::unexpected(r.error());
    // lstat looks at the entry without following it; an empty result means nothing is there.
    auto st = stow::beneath::lstat(Target, *rel);
    if (!st) return std::unexpected(st.error());
    if (*st) {
        // Whatever holds the path is removed so the symlink can be made: a directory recursively,
        // anything else singly.
        if (S_ISDIR((*st)->st_mode)) {
            debug("For symlink wound, found dir (" + path + "), doing RemoveAll");
            if (auto r = stow::beneath::remove_all(Target, *rel); !r) return r;
        } else {
            debug("For symlink wound, found file/symlink (" + path + "), doing Remove");
            if (auto r = stow::beneath::remove(Target, *rel); !r) return r;
        }
    }
    debug("For symlink wound, doing Symlink (" + path + ") => (" + link.dest() + ")");
    return stow::beneath::symlink(Target, *rel, link.dest());
}

Result<> ArchiveHealer::healDir(const Wound& wound) {
    if (wound.index() < 0 || wound.index() >= container->dirs_size())
        return fail("dir wound index " + std::to_string(wound.index()) + " out of range");
    auto rel = stow::checked_rel_path(container->dirs(static_cast<int>(wound.index())).path());
    if (!rel) return std::unexpected(rel.error());
    const std::string path = stow::beneath::join(Target, *rel);
    auto st = stow::beneath::lstat(Target, *rel);
    if (!st) return std::unexpected(st.error());
    if (*st) {
        // An existing directory is left alone; mkdir_all below then has nothing to make.
        if (S_ISDIR((*st)->st_mode)) {
            debug("For dir wound, found existing dir (" + path + "), all good");
        } else {
            debug("For dir wound, found file/symlink (" + path + "), removing");
            if (auto r = stow::beneath::remove(Target, *rel); !r) return r;
        }
    }
    debug("For dir wound, doing MkdirAll (" + path + ")");
    if (auto r = stow::beneath::mkdir_all(Target, *rel, 0755); !r) return std::unexpected(r.error());
    return {};
}

Result<> ArchiveHealer::rewriteTask(Run& run) {
    std::unique_ptr<zippool::ZipPool> source;
    Result<> result;
    for (;;) {
        bool cancelled = false;
        auto index = run.fileIndices->recv(run.derived, &cancelled);
        if (!index) break;  // closed or cancelled: not an error
        // The archive is opened only when the first file needs rewriting, so a run with no file
        // wounds never opens it.
        if (!source) {
            auto a = openArchive();
            if (!a) {
                result = std::unexpected(a.error());
                break;
            }
            source = zippool::New(container, *a);
        }
        // The first failing file stops the task; files still queued are not rewritten.
        if (auto r = healOne(run, *source, *index); !r) {
            result = std::move(r);
            break;
        }
    }
    if (source) (void)source->Close();
    return result;
}

Result<> ArchiveHealer::healOne(Run& run, zippool::ZipPool& source, std::int64_t fileIndex) {
    // Waiting here holds up the whole rewrite task, so later queued files wait too; a cancelled
    // derived token ends the wait with a cancelled error.
    if (fileIndex < static_cast<std::int64_t>(lockMap_.size()) && lockMap_[static_cast<std::size_t>(fileIndex)]) {
        bool cancelled = false;
        lockMap_[static_cast<std::size_t>(fileIndex)]->recv(run.derived, &cancelled);
        if (cancelled) return fail(std::string(kCancelledText), Error::Kind::cancelled);
    }
    const auto& f = container->files(static_cast<int>(fileIndex));
    debug("Healing (" + f.path() + ") " + format_bytes(f.size()));

    auto reader = source.GetReader(fileIndex);
    if (!reader) return std::unexpected(reader.error());
    auto writer = run.targetPool->GetWriter(fileIndex);
    if (!writer) return std::unexpected(writer.error());
    // When the target is a plain file, its size before the rewrite is only logged.
    if (auto* fw = dynamic_cast<stow::FileWriter*>(writer->get())) {
        struct stat st {};
        if (::fstat(fw->fd(), &st) != 0)
            debug("Was a file but can't stat: " + stow::sys_error("fstat", fw->path(), errno).message);
        else
            debug("Was a file: " + format_bytes(static_cast<std::int64_t>(st.st_size)));
    }

    // An archive entry may inflate far beyond what the signature says (a small
    // hostile ZIP, or an entry that lies about its size): one byte past the signed
    // size is read to tell it is too long, and nothing past that size is written.
    const std::int64_t size = f.size();
    // One byte past the size, except at INT64_MAX where adding one would overflow: a 10-byte entry
    // is read up to 11 bytes.
    const std::int64_t limit = size < INT64_MAX ? size + 1 : size;
    std::vector<std::uint8_t> buf(kCopyBufferSize);
    std::int64_t copied = 0;
    std::int64_t since_check = 0;
    Result<> result;
    while (copied < limit) {
        const auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit - copied));
        auto n = (*reader)->read(std::span(buf).first(want));
        if (!n) {
            result = std::unexpected(n.error());
            break;
        }
        // A zero read ends the entry; a short entry then fails the size check below.
        if (*n == 0) break;
        // Only bytes within the signed size are written: with size 10 and 11 bytes read, fits is
        // 10 and the extra byte is dropped.
        const auto fits =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(*n), size - copied));
        if (auto w = fits > 0 ? (*writer)->write(std::span(buf).first(fits)) : Result<std::size_t>(0); !w) {
            result = std::unexpected(w.error());
            break;
        }
        // Counts every byte read, including the one past the size, so an over-long entry shows in
        // the final comparison.
        copied += static_cast<std::int64_t>(*n);
        {
            std::lock_guard lock(progressMutex);
            totalHealed += static_cast<std::int64_t>(fits);
            reportProgress();
        }
        since_check += static_cast<std::int64_t>(*n);
        if (since_check >= kCancelCheckInterval) {
            since_check = 0;
            if (run.derived.cancelled()) {
                result = fail(std::string(kCancelledText), Error::Kind::cancelled);
                break;
            }
        }
    }
    // The writer buffers: a failed close loses the file's tail, so it counts.
    auto closed = (*writer)->close();
    // A copy error takes precedence over a close error, but the writer is closed first either way.
    if (!result) return result;
    if (!closed) return closed;
    // Too short or too long both fail: 11 bytes read for a 10-byte file reports 11 against 10.
    if (copied != f.size())
        return fail("healed '" + f.path() + "' is " + std::to_string(copied) + " bytes, but the signature expects " +
                    std::to_string(f.size()));
    return {};
}

Result<std::shared_ptr<zippool::ZipArchive>> ArchiveHealer::openArchive() {
    // The archive is opened at most once; a failed open is kept and returned on every later call.
    std::lock_guard lock(archiveMutex);
    if (!archiveOpened) {
        archiveOpened = true;
        if (wire::is_remote_path(ArchivePath)) {
            // Read by byte ranges: only the entries of wounded files are fetched.
            auto z = wire::open_zip_input(ArchivePath, Consumer ? &*Consumer : nullptr);
            if (z) archive = std::make_shared<zippool::ZipArchive>(*z);
            else archiveError = std::move(z.error());
        } else {
            auto a = zippool::ZipArchive::open(ArchivePath);
            if (a) archive = std::move(*a);
            else archiveError = std::move(a.error());
        }
    }
    if (archiveError) return std::unexpected(*archiveError);
    return archive;
}

void ArchiveHealer::closeArchive() {
    std::lock_guard lock(archiveMutex);
    // Releases the healer's own reference to the opened archive.
    archive.reset();
}

}  // namespace pelto::pwr
