// Signatures from outside: sizes in a container that no tree could have must
// still give the completeness check's plain refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cli_support.hpp"

namespace {

using pelto::testing::run_patcher;
using pelto::testing::TempDir;
using pelto::testing::write_file;

std::string varint(std::uint64_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
    out += static_cast<char>(v);
    return out;
}

// Magic, an uncompressed header and a container of `count` files named f, each
// of the given size; no block hashes.
std::string signature_of_sizes(std::size_t count, std::int64_t size) {
    std::string file = "\x0A\x01" "f";
    file += '\x18' + varint(static_cast<std::uint64_t>(size));
    std::string container;
    for (std::size_t i = 0; i < count; ++i) container += '\x0A' + varint(file.size()) + file;
    return std::string("\x01\x5F\xEF\x0F\x02\x0A\x00", 7) + varint(container.size()) + container;
}

TEST(ReviewPatcherOps, HugeFileSizesGiveTheIncompleteSignatureText) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "d");
    struct Case {
        std::size_t count;
        std::int64_t size;
        std::string need;
    };
    const std::vector<Case> cases = {
        {1, INT64_MAX, "140737488355328"},
        // 65,536 files of 2^47 blocks each need 2^63 hashes, one more than the
        // count can hold: the count stops at its largest value.
        {65536, INT64_MAX, "9223372036854775807"},
    };
    for (const auto& c : cases) {
        write_file(tmp.path() / "s.pws", signature_of_sizes(c.count, c.size));
        const auto r = run_patcher({"verify", tmp.str("d"), tmp.str("s.pws")});
        EXPECT_EQ(r.status, 1) << c.count;
        EXPECT_EQ(r.err, "error: verify: incomplete signature: have 0 block hashes, need " + c.need +
                             " (truncated .pws?)\n")
            << c.count;
    }
}

}  // namespace
