/*
 * Tests block signatures. It covers the weak and strong block hashes, how a stream is cut into
 * 65536-byte blocks and what each block's hash records, and when cancellation is noticed. It also
 * checks that signing a large file across several threads gives the same hashes as one reader, and
 * that the shared digest table hands each caller its own block's digest. Finally, a signature
 * written to a stream must read back, and truncated, padded, overfull and mislabelled signatures
 * are each handled as expected. Data comes from seeded generators, so runs repeat exactly.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pelto/pwr/pwr.hpp"
#include "pelto/pwr/signature.hpp"
#include "pelto/wire/context.hpp"
#include "pelto/wire/sink.hpp"
#include "pelto/wsync/wsync.hpp"
#include "stow/pools/fspool/fspool.hpp"
#include "stow_fixture.hpp"

using namespace pelto;
using stow_test::TempDir;
using stow_test::write_file;

namespace {

// A view over the string's bytes, valid only while the string lives.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two lowercase hex digits per byte, high nibble first.
std::string hex(const wsync::Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The weak hash exactly as defined: plain sum and position-weighted sum, each mod 2^16.
std::uint32_t reference_weak(std::span<const std::uint8_t> x) {
    // For "abc": a = 97+98+99 = 294 and b = 3·97 + 2·98 + 1·99 = 586. That gives 586·65536 + 294 =
    // 38404390, the value checked below.
    std::uint64_t a = 0, b = 0, n = x.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        a += x[i];
        b += (n - i) * x[i];
    }
    return static_cast<std::uint32_t>(((b % 65536) << 16) | (a % 65536));
}

std::string random_bytes(std::size_t n, unsigned seed) {
    // The same seed gives the same bytes, so a failure reproduces.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Hands out at most `chunk` bytes per read, so block cutting cannot lean on read sizes.
class ChunkyReader final : public stow::Reader {
public:
    ChunkyReader(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        // Returns 0 once all the data has been handed out, which ends the stream.
        std::size_t n = std::min({buf.size(), chunk_, data_.size() - at_});
        std::memcpy(buf.data(), data_.data() + at_, n);
        at_ += n;
        return n;
    }
    Result<> close() override { return {}; }

private:
    std::string data_;
    std::size_t chunk_;
    std::size_t at_ = 0;
};

std::vector<wsync::BlockHash> sign_bytes(const std::string& data, const Context& ctx = Context::background(),
                                         Result<>* result = nullptr) {
    wsync::Context hctx;
    // 10000 does not divide 65536, so block boundaries fall inside reads.
    ChunkyReader reader(data, 10000);
    std::vector<wsync::BlockHash> out;
    // Signs the data as file index 7, collecting hashes in order. The result is stored for the
    // caller when asked for; otherwise it must succeed.
    auto r = hctx.CreateSignature(ctx, 7, reader, [&](const wsync::BlockHash& h) -> Result<> {
        out.push_back(h);
        return {};
    });
    if (result) *result = r;
    else EXPECT_TRUE(r) << r.error().message;
    return out;
}

}  // namespace

TEST(SyncSignature, WeakAndStrongHashVectors) {
    wsync::Context hctx;
    auto [weak, strong] = hctx.HashBlock(bytes_of("abc"));
    EXPECT_EQ(weak, 38404390u);
    EXPECT_EQ(hex(strong), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(wsync::WeakHash({}), 0u);
    EXPECT_EQ(wsync::WeakHash(bytes_of(std::string(65536, '\0'))), 0u);
    EXPECT_EQ(hex(hctx.uniqueHash({})), "d41d8cd98f00b204e9800998ecf8427e");

    // Both sums must wrap at 16 bits for every length, including a full block of 0xFF.
    for (std::size_t n : {1u, 2u, 3u, 5u, 255u, 4097u, 65535u, 65536u}) {
        auto data = random_bytes(n, static_cast<unsigned>(n));
        EXPECT_EQ(wsync::WeakHash(bytes_of(data)), reference_weak(bytes_of(data))) << n;
    }
    auto ones = std::string(65536, '\xFF');
    EXPECT_EQ(wsync::WeakHash(bytes_of(ones)), reference_weak(bytes_of(ones)));
}

TEST(SyncSignature, BlocksOfAFile) {
    struct Case {
        std::size_t size;
        std::vector<std::int32_t> short_sizes;
    };
    const Case cases[] = {
        {0, {0}}, {1, {1}}, {65535, {65535}}, {65536, {0}}, {65537, {0, 1}}, {131072, {0, 0}}, {200000, {0, 0, 0, 3392}},
    };
    wsync::Context hctx;
    for (const auto& c : cases) {
        auto data = random_bytes(c.size, 1);
        auto hashes = sign_bytes(data);
        ASSERT_EQ(hashes.size(), c.short_sizes.size()) << c.size;
        for (std::size_t k = 0; k < hashes.size(); ++k) {
            EXPECT_EQ(hashes[k].FileIndex, 7);
            EXPECT_EQ(hashes[k].BlockIndex, static_cast<std::int64_t>(k));
            EXPECT_EQ(hashes[k].ShortSize, c.short_sizes[k]) << c.size << " block " << k;
            auto block = bytes_of(data).subspan(k * 65536, std::min<std::size_t>(65536, c.size - k * 65536));
            EXPECT_EQ(hashes[k].WeakHash, wsync::WeakHash(block));
            EXPECT_TRUE(hashes[k].strong_equals(hctx.uniqueHash(block)));
        }
        EXPECT_EQ(wsync::ComputeNumBlocks(static_cast<std::int64_t>(c.size)),
                  c.size == 0 ? 0 : static_cast<std::int64_t>(c.short_sizes.size()));
    }
    // ComputeBlockSize gives the size of block k. In a 131072-byte file block 2 is empty, in
    // 131073 bytes it holds 1 byte, and block 1 is full.
    EXPECT_EQ(wsync::ComputeBlockSize(131072, 2), 0);
    EXPECT_EQ(wsync::ComputeBlockSize(131073, 2), 1);
    EXPECT_EQ(wsync::ComputeBlockSize(131073, 1), 65536);
}

TEST(SyncSignature, CancellationIsSeenOnlyAfter129Blocks) {
    auto ctx = Context::cancellable();
    // The context is cancelled before signing starts. Yet 129 blocks are all signed successfully,
    // while 130 blocks stop with "cancelled" after the 129th hash.
    ctx.cancel();
    Result<> r;
    auto hashes = sign_bytes(std::string(129 * 65536, 'x'), ctx, &r);
    EXPECT_TRUE(r);
    EXPECT_EQ(hashes.size(), 129u);

    hashes = sign_bytes(std::string(130 * 65536, 'x'), ctx, &r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cancelled");
    EXPECT_EQ(hashes.size(), 129u);
}

TEST(SyncSignature, StretchesOfALargeFileHashAsOneReaderDoes) {
    TempDir dir;
    // Several threads hash it in three stretches: [0, 4 MiB), [4, 8 MiB), [8 MiB, end).
    const std::string original = random_bytes((12 << 20) + 777, 4);
    write_file(dir / "a/small", random_bytes(1000, 5));
    write_file(dir / "big", original);
    write_file(dir / "c/empty", "");
    write_file(dir / "d/mid", random_bytes(300000, 6));
    // The walk comes first, as when a file changes while it is signed.
    auto walked = container::WalkDir(dir.str());
    ASSERT_TRUE(walked) << walked.error().message;
    const auto c = std::make_shared<container::Container>(std::move(*walked));

    using Hash = std::tuple<std::int64_t, std::int64_t, std::uint32_t, std::int32_t, std::string>;
    const auto hashes = [&](int threads) {
        fspool::FsPool pool(c, dir.str());
        std::vector<Hash> out;
        auto r = pwr::ComputeSignatureToWriter(
            Context::background(), *c, pool, silent_consumer(),
            [&](const wsync::BlockHash& h) -> Result<> {
                out.emplace_back(h.FileIndex, h.BlockIndex, h.WeakHash, h.ShortSize,
                                 std::string(reinterpret_cast<const char*>(h.StrongHash.data()), h.StrongLen));
                return {};
            },
            [&]() -> Result<std::unique_ptr<stow::Pool>> { return fspool::New(c, dir.str()); }, threads);
        EXPECT_TRUE(r) << r.error().message;
        return out;
    };
    constexpr std::int64_t MiB = 1 << 20;
    struct Case {
        std::string name;
        std::int64_t size;  // what the big file is cut or grown to
        std::size_t big_hashes;
    };
    const auto whole = static_cast<std::int64_t>(original.size());
    // big is file index 1, and it is hashed at its current size rather than the walked one. 12 MiB
    // + 777 gives 192 full blocks plus one, 5 MiB + 100 gives 81, MiB + 7 gives 17, and 12 MiB +
    // 70777 gives 192 + 1 + 1 = 194.
    const Case cases[] = {
        {"as walked", whole, 193},
        {"cut in the middle of the second stretch", 5 * MiB + 100, 81},
        {"cut inside the first stretch", MiB + 7, 17},
        {"cut where the second stretch ends", 8 * MiB, 128},
        {"cut to nothing", 0, 1},
        {"grown", whole + 70000, 194},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        write_file(dir / "big", k.size > whole ? original + random_bytes(static_cast<std::size_t>(k.size - whole), 7)
                                               : original.substr(0, static_cast<std::size_t>(k.size)));
        const auto one = hashes(1);
        std::size_t big = 0;
        for (const auto& h : one) big += std::get<0>(h) == 1;
        EXPECT_EQ(big, k.big_hashes);
        // Two and four threads must give exactly the one-thread list, in the same order.
        for (const int threads : {2, 4}) EXPECT_EQ(hashes(threads), one) << threads << " threads";
    }
}

TEST(SyncSignature, SharedDigestsGiveEachTaskTheDigestOfItsOwnBlock) {
    // Short "blocks" of distinct bytes: the table does not care about sizes,
    // and a digest handed out for the wrong block shows at once.
    constexpr std::int64_t kChunks = 313, kBlocks = kChunks * 16;
    std::vector<std::string> blocks;
    for (std::int64_t k = 0; k < kBlocks; ++k) blocks.push_back(random_bytes(64, static_cast<unsigned>(k)));
    std::vector<wsync::Digest> expected;
    wsync::Context own;
    for (const auto& b : blocks) expected.push_back(own.uniqueHash(bytes_of(b)));
    const auto block = [&](std::int64_t k) { return bytes_of(blocks[static_cast<std::size_t>(k)]); };

    // One task goes block by block; the other as the signature does (every
    // other block of sixteen first, then the rest), starting `lead` sixteens
    // on: side by side, or far enough apart that the table's slots come round.
    for (const std::int64_t lead : {0, 1, 13}) {
        SCOPED_TRACE("lead " + std::to_string(lead));
        wsync::SharedDigests shared;
        std::vector<wsync::Digest> by_block(kBlocks), by_sixteen(kBlocks);
        std::thread in_order([&] {
            wsync::Context hctx;
            // get must yield the digest of block k, whichever thread computed it.
            for (std::int64_t k = 0; k < kBlocks; ++k) by_block[k] = shared.get(hctx, k, block(k));
        });
        std::thread by_halves([&] {
            wsync::Context hctx;
            for (std::int64_t c = 0; c < kChunks; ++c) {
                // The starting group is shifted by lead and wraps modulo kChunks, so each group is
                // visited exactly once.
                const std::int64_t start = (c + lead) % kChunks * 16;
                std::array<std::optional<wsync::Digest>, 16> got;
                // try_get may yield nothing. Odd blocks are asked for first, and any left empty
                // are fetched with get in the second pass.
                for (std::int64_t k = 1; k < 16; k += 2) got[k] = shared.try_get(hctx, start + k, block(start + k));
                for (std::int64_t k = 0; k < 16; ++k)
                    by_sixteen[start + k] = got[k] ? *got[k] : shared.get(hctx, start + k, block(start + k));
            }
        });
        in_order.join();
        by_halves.join();
        EXPECT_EQ(by_block, expected);
        EXPECT_EQ(by_sixteen, expected);
    }
}

class SyncSignatureFile : public ::testing::Test {
protected:
    void SetUp() override {
        // 65537 bytes make two blocks, the second holding one byte.
        write_file(dir / "a.bin", random_bytes(65537, 2));
        write_file(dir / "empty", "");
        write_file(dir / "sub/c.txt", "hello");
        auto walked = container::WalkDir(dir.str());
        ASSERT_TRUE(walked) << walked.error().message;
        c = std::make_shared<container::Container>(std::move(*walked));

        auto sink = std::make_shared<wire::MemorySink>();
        auto wctx = wire::NewWriteContext(sink);
        ASSERT_TRUE(wctx->WriteMagic(pwr::kSignatureMagic));
        pwr::SignatureHeader header;
        header.mutable_compression();
        ASSERT_TRUE(wctx->WriteMessage(header));
        // The offsets after the header and after the container let tests cut the stream at those
        // points.
        header_end = sink->bytes().size();
        ASSERT_TRUE(wctx->WriteMessage(*c));
        container_end = sink->bytes().size();
        fspool::FsPool pool(c, dir.str());
        // The hashes go through the same write context, after the container.
        auto r = pwr::ComputeSignatureToWriter(Context::background(), *c, pool, silent_consumer(),
                                               pwr::NewBlockHashWriter(wctx));
        ASSERT_TRUE(r) << r.error().message;
        pws = sink->bytes();
    }

    Result<pwr::SignatureInfo> read(const std::string& bytes) {
        return pwr::ReadSignature(Context::background(), wire::memory_source(bytes));
    }

    TempDir dir;
    std::shared_ptr<container::Container> c;
    std::string pws;
    std::size_t header_end = 0, container_end = 0;
};

TEST_F(SyncSignatureFile, ReadsBackWhatWasComputed) {
    auto info = read(pws);
    ASSERT_TRUE(info) << info.error().message;
    ASSERT_TRUE(info->Container);
    // a.bin: 2 blocks, empty: 1, sub/c.txt: 1.
    ASSERT_EQ(info->Hashes.size(), 4u);
    EXPECT_EQ(info->Hashes[1].ShortSize, 1);
    EXPECT_EQ(info->Hashes[2].ShortSize, 0);
    EXPECT_EQ(info->Hashes[3].ShortSize, 5);

    fspool::FsPool pool(c, dir.str());
    auto direct = pwr::ComputeSignature(Context::background(), *c, pool, silent_consumer());
    ASSERT_TRUE(direct);
    ASSERT_EQ(direct->size(), info->Hashes.size());
    for (std::size_t k = 0; k < direct->size(); ++k) {
        EXPECT_EQ((*direct)[k].FileIndex, info->Hashes[k].FileIndex);
        EXPECT_EQ((*direct)[k].BlockIndex, info->Hashes[k].BlockIndex);
        EXPECT_EQ((*direct)[k].WeakHash, info->Hashes[k].WeakHash);
        EXPECT_EQ((*direct)[k].ShortSize, info->Hashes[k].ShortSize);
        EXPECT_TRUE(info->Hashes[k].strong_equals((*direct)[k].StrongHash));
    }

    // ComputeHashInfo splits the flat hash list per file.
    auto grouped = pwr::ComputeHashInfo(*info);
    ASSERT_TRUE(grouped);
    EXPECT_EQ(grouped->Groups.size(), 2u);  // the empty file has no group
    EXPECT_EQ(grouped->Groups.at(0).size(), 2u);
    EXPECT_EQ(grouped->Groups.at(0).data(), info->Hashes.data());  // a view, not a copy
}

TEST_F(SyncSignatureFile, CutAndPaddedFiles) {
    // Framed hash messages are 19 bytes each (length byte, weak hash field, strong hash field)
    // or 18 when the weak hash is 0; find the message boundaries by reading lengths.
    std::vector<std::size_t> ends;
    // Each message starts with its length byte, so adding 1 plus that length steps to the next
    // message.
    for (std::size_t at = container_end; at < pws.size();) {
        at += 1 + static_cast<unsigned char>(pws[at]);
        ends.push_back(at);
    }
    ASSERT_EQ(ends.size(), 4u);

    // Cut right after the header, the stream still reads, but without a container.
    auto no_container = read(pws.substr(0, header_end));
    ASSERT_TRUE(no_container);
    EXPECT_FALSE(no_container->Container);

    // Cut after the second hash, reading still succeeds. The shortfall is only caught when
    // grouping against the container's four expected hashes.
    auto between = read(pws.substr(0, ends[1]));
    ASSERT_TRUE(between);
    EXPECT_EQ(between->Hashes.size(), 2u);
    auto grouped = pwr::ComputeHashInfo(*between);
    ASSERT_FALSE(grouped);
    EXPECT_EQ(grouped.error().message, "expected to have 4 hashes in signature, had 2");

    // Five bytes into the third message, the stream ends inside a message, which is an error.
    auto inside = read(pws.substr(0, ends[1] + 5));
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().message, "unexpected EOF");

    // An extra copy of the first hash message after the end is not read as a fifth hash.
    auto padded = read(pws + pws.substr(container_end, ends[0] - container_end));
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->Hashes.size(), 4u);

    // Adding a hash in memory makes grouping fail by count.
    auto too_many = *read(pws);
    too_many.Hashes.push_back(too_many.Hashes.back());
    auto g = pwr::ComputeHashInfo(too_many);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message, "expected to have 4 hashes in signature, had 5");

    // Overwriting the first four bytes breaks the magic.
    auto wrong = read("nope" + pws.substr(4));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(Error::Kind::wrong_magic));
}
