#pragma once
// Helpers for the signature, diff and apply tests: patch files written message
// by message, and trees compared entry by entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pelto/pwr/pwr.hpp"
#include "pelto/wire/context.hpp"
#include "pelto/wire/sink.hpp"
#include "stow/container/container.hpp"
#include "stow_fixture.hpp"

namespace sync_test {

namespace fs = std::filesystem;
using pelto::container::Container;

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
    header.mutable_compression();
    EXPECT_TRUE(w->WriteMessage(header));
    EXPECT_TRUE(w->WriteMessage(target));
    EXPECT_TRUE(w->WriteMessage(source));
    body(*w);
    return sink->bytes();
}

// Every entry under root: "f path" with its bytes and permission bits, "d path",
// "l path" with its target.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            out["l " + rel] = fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out["d " + rel] = "";
        } else {
            auto perms = static_cast<unsigned>(fs::status(it->path()).permissions()) & 0777;
            out["f " + rel] = std::to_string(perms) + ":" + stow_test::read_file(it->path());
        }
    }
    return out;
}

}  // namespace sync_test
