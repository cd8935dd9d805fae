/*
 * Builds sync ops, headers and whole patch byte streams for the apply tests. It also captures a
 * directory tree as a map so that two trees can be compared with ==. BrokenPool supplies one file
 * whose reads start failing after a set number of bytes, and diff_broken_pool runs a diff over it
 * against an empty old tree. make_patch frames messages with a write context over an in-memory
 * sink, and the caller's body then writes the per-file headers and ops.
 */
#pragma once
// Helpers for the signature, diff and apply tests: patch files written message
// by message, and trees compared entry by entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pelto/pwr/diff.hpp"
#include "pelto/pwr/pwr.hpp"
#include "pelto/wire/context.hpp"
#include "pelto/wire/sink.hpp"
#include "stow/container/container.hpp"
#include "stow/pool.hpp"
#include "stow_fixture.hpp"

namespace sync_test {

namespace fs = std::filesystem;
using pelto::container::Container;

// Each op builder sets only the type and the fields that type carries.
inline pelto::pwr::SyncOp block_range(std::int64_t file, std::int64_t block, std::int64_t span) {
    pelto::pwr::SyncOp op;
    op.set_type(pelto::pwr::SyncOp::BLOCK_RANGE);
    op.set_fileindex(file);
    op.set_blockindex(block);
    op.set_blockspan(span);
    return op;
}

inline pelto::pwr::SyncOp data_op(const std::string& bytes) {
    pelto::pwr::SyncOp op;
    op.set_type(pelto::pwr::SyncOp::DATA);
    op.set_data(bytes);
    return op;
}

inline pelto::pwr::SyncOp end_op() {
    pelto::pwr::SyncOp op;
    op.set_type(pelto::pwr::SyncOp::HEY_YOU_DID_IT);
    return op;
}

inline pelto::pwr::SyncHeader sync_header(std::int64_t file, int type = pelto::pwr::SyncHeader::RSYNC) {
    pelto::pwr::SyncHeader h;
    // The type is taken as an int and cast, so a test can pass a raw header type value.
    h.set_type(static_cast<pelto::pwr::SyncHeader_Type>(type));
    h.set_fileindex(file);
    return h;
}

// A patch's bytes: magic, header, both containers, then whatever `body` writes.
inline std::string make_patch(const Container& target, const Container& source,
                              const std::function<void(pelto::wire::WriteContext&)>& body) {
    auto sink = std::make_shared<pelto::wire::MemorySink>();
    auto w = pelto::wire::NewWriteContext(sink);
    EXPECT_TRUE(w->WriteMagic(pelto::pwr::kPatchMagic));
    pelto::pwr::PatchHeader header;
    // Touching the compression field makes it present in the header with default values.
    header.mutable_compression();
    EXPECT_TRUE(w->WriteMessage(header));
    // The target container is written before the source. Whatever body writes follows them, and
    // body's own results are for the caller to check.
    EXPECT_TRUE(w->WriteMessage(target));
    EXPECT_TRUE(w->WriteMessage(source));
    body(*w);
    return sink->bytes();
}

// Every entry under root: "f path" with its bytes and permission bits, "d path",
// "l path" with its target.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator does not follow directory links, so a link is recorded with its target and
    // never walked. Any filesystem error throws.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            out["l " + rel] = fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out["d " + rel] = "";
        } else {
            // Only the low nine permission bits are kept, and they are written in decimal, so mode
            // 0644 appears as "420:" before the content.
            auto perms = static_cast<unsigned>(fs::status(it->path()).permissions()) & 0777;
            out["f " + rel] = std::to_string(perms) + ":" + stow_test::read_file(it->path());
        }
    }
    return out;
}

// A pool of one file "a" of `size` bytes whose reads fail with "disk on fire"
// once `good` bytes have been read.
struct BrokenPool final : pelto::stow::Pool {
    // One reader serves every index, so all requests share its position.
    struct Reader final : pelto::stow::ReadSeeker {
        std::int64_t good = 0;
        std::int64_t size_ = 0;
        std::int64_t pos = 0;
        pelto::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
            // Reads never return 0. Once pos reaches good they fail, even at the end of the file.
            // With size 100 and good 40, a 64-byte read returns 40 bytes of value 7, and the next
            // read fails.
            if (pos >= good) return pelto::fail("disk on fire");
            auto n = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(good - pos));
            std::memset(buf.data(), 7, n);
            pos += static_cast<std::int64_t>(n);
            return n;
        }
        // whence is ignored and offset is taken as absolute, so seeking back below good makes
        // reads succeed again.
        pelto::Result<std::int64_t> seek(std::int64_t offset, int) override { return pos = offset; }
        pelto::Result<std::size_t> read_at(std::span<std::uint8_t>, std::int64_t) override {
            return pelto::fail("unused");
        }
        pelto::Result<std::int64_t> size() override { return size_; }
        pelto::Result<> close() override { return {}; }
    } reader;
    // Set by Close so that a test can check the pool was closed.
    bool closed = false;

    BrokenPool(std::int64_t size, std::int64_t good) {
        reader.size_ = size;
        reader.good = good;
    }
    pelto::Result<> Close() override {
        closed = true;
        return {};
    }
    pelto::Result<pelto::stow::ReadSeeker*> GetReadSeeker(std::int64_t) override { return &reader; }
    pelto::Result<pelto::stow::Reader*> GetReader(std::int64_t) override { return &reader; }
    std::int64_t GetSize(std::int64_t) override { return reader.size_; }
};

// Diffs the pool's one file against an empty old tree.
inline pelto::Result<> diff_broken_pool(BrokenPool& pool) {
    // The new tree holds only "a", sized from the reader, and the old container is empty.
    auto source = std::make_shared<Container>();
    auto* f = source->add_files();
    f->set_path("a");
    f->set_size(pool.reader.size_);
    source->set_size(pool.reader.size_);
    pelto::pwr::CompressionSettings none;
    pelto::pwr::DiffContext dctx;
    dctx.Compression = &none;
    dctx.SourceContainer = source;
    dctx.Pool = &pool;
    dctx.TargetContainer = std::make_shared<Container>();
    // Both sinks are in-memory and discarded; only the result of WritePatch reaches the caller.
    return dctx.WritePatch(pelto::Context::background(), std::make_shared<pelto::wire::MemorySink>(),
                           std::make_shared<pelto::wire::MemorySink>());
}

}  // namespace sync_test
