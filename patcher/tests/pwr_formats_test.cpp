// The bytes of the signature and patch formats, and the compression hooks.
#include <gtest/gtest.h>

#include "test_hex.hpp"
#include <google/protobuf/util/message_differencer.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "pelto/bsdiff/bsdiff.pb.h"
#include "pelto/pwr/overlay/overlay.pb.h"
#include "pelto/pwr/pwr.hpp"
#include "stow/container/container.pb.h"

namespace fs = std::filesystem;
using namespace pelto::pwr;
using pelto::container::Container;
using pelto::wire::MemorySink;

namespace {


// Writes one message through a WriteContext into an in-memory sink and returns everything the sink
// received as hex. The expected strings therefore cover every byte the context emits for a
// message, not only the protobuf encoding. A failed write is recorded as a test failure, but the
// hex of whatever was written is still returned.
std::string framed(const google::protobuf::Message& m) {
    auto sink = std::make_shared<MemorySink>();
    pelto::wire::WriteContext w(sink);
    EXPECT_TRUE(w.WriteMessage(m).has_value());
    return hex(sink->bytes());
}

// Static storage means the settings are built on first use and outlive every caller. This matters
// because tests pass its address to CompressWire and DecompressWire.
const CompressionSettings& no_compression() {
    static const CompressionSettings settings;  // NONE, quality 0
    return settings;
}

}  // namespace

// Each case pins the exact bytes for one message. first keeps every field at its default, and
// fourth differs from it only in fileindex, so the pair shows what setting a single field adds.
TEST(PwrFormats, MessageEncodings) {
    pelto::container::File file;
    file.set_path("a.txt");
    file.set_mode(0644);
    file.set_size(5);
    SyncHeader first, fourth;
    fourth.set_fileindex(3);
    SyncOp end, range, negative;
    end.set_type(SyncOp::HEY_YOU_DID_IT);
    range.set_blockspan(1);
    negative.set_blockindex(-1);
    pelto::overlay::OverlayOp overlay_end;
    overlay_end.set_type(pelto::overlay::OverlayOp::HEY_YOU_DID_IT);
    BlockHash empty_file;
    empty_file.set_stronghash(unhex("d4 1d 8c d9 8f 00 b2 04 e9 80 09 98 ec f8 42 7e"));
    SignatureHeader sig_header;
    *sig_header.mutable_compression() = no_compression();

    // Holding a pointer to the base Message lets messages of different types share one table. name
    // is streamed into the failure output to tell which row broke.
    struct Case {
        const char* name;
        const google::protobuf::Message* message;
        const char* bytes;
    };
    const Case cases[] = {
        {"file", &file, "0C 0A 05 61 2E 74 78 74 10 A4 03 18 05"},
        {"sync header of file 0", &first, "00"},
        {"sync header of file 3", &fourth, "03 80 01 03"},
        {"end of a sync series", &end, "03 08 81 10"},
        {"block range 0/0/1", &range, "02 20 01"},
        {"negative int64 takes ten bytes", &negative, "0B 18 FF FF FF FF FF FF FF FF FF 01"},
        {"end of an overlay series", &overlay_end, "03 08 F8 0F"},
        {"hash of an empty file", &empty_file,
         "12 12 10 D4 1D 8C D9 8F 00 B2 04 E9 80 09 98 EC F8 42 7E"},
        {"header with empty compression", &sig_header, "02 0A 00"},
    };
    // Comparing hex strings makes a mismatch print both byte sequences in readable form.
    for (const auto& c : cases) EXPECT_EQ(framed(*c.message), c.bytes) << c.name;
}

TEST(PwrFormats, ReadersAreLenient) {
    // Fields out of order, a repeated scalar (last wins), an unknown field
    // (kept) and enum values without names (kept).
    std::string bytes = unhex("0D 20 07 10 05 08 07 18 01 10 09 B8 01 2A");
    pelto::wire::ReadContext r(pelto::wire::memory_source(bytes));
    SyncOp op;
    ASSERT_TRUE(r.ReadMessage(op).has_value());
    EXPECT_EQ(op.type(), 7);
    EXPECT_EQ(op.fileindex(), 9);
    EXPECT_EQ(op.blockindex(), 1);
    EXPECT_EQ(op.blockspan(), 7);
    // The unknown field stays in op's unknown-field set rather than being dropped, so writing op
    // out again would carry it along.
    EXPECT_EQ(op.GetReflection()->GetUnknownFields(op).field_count(), 1);

    // ToString prints the algorithm's name when the enum has one and its number otherwise, then
    // "-q" and the quality. A quality of -1 therefore gives "ZSTD-q-1".
    CompressionSettings odd;
    odd.set_algorithm(static_cast<CompressionAlgorithm>(7));
    odd.set_quality(3);
    EXPECT_EQ(ToString(odd), "7-q3");
    EXPECT_EQ(ToString(no_compression()), "NONE-q0");
    CompressionSettings zstd;
    zstd.set_algorithm(ZSTD);
    zstd.set_quality(-1);
    EXPECT_EQ(ToString(zstd), "ZSTD-q-1");
}

// A null settings pointer is an error of its own, separate from an unknown algorithm. For NONE,
// CompressWire hands back the very same context object, so body writes go straight to the original
// sink.
TEST(PwrFormats, CompressionHooksOnlyKnowNone) {
    auto ctx = pelto::wire::NewWriteContext(std::make_shared<MemorySink>());
    EXPECT_EQ(CompressWire(ctx, nullptr).error().message, "no compression specified");
    auto same = CompressWire(ctx, &no_compression());
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->get(), ctx.get());

    CompressionSettings zstd, seven;
    zstd.set_algorithm(ZSTD);
    seven.set_algorithm(static_cast<CompressionAlgorithm>(7));
    // The algorithm is named the same way ToString names it: ZSTD by name, the unnamed value as
    // the bare number 7.
    EXPECT_EQ(CompressWire(ctx, &zstd).error().message, "no compressor registered for ZSTD");
    EXPECT_EQ(CompressWire(ctx, &seven).error().message, "no compressor registered for 7");

    // The stream holds a signature magic, a header and one body message. The three failing
    // DecompressWire calls below must leave the reader untouched, because the magic is still
    // expected at the start afterwards.
    pelto::wire::ReadContext r(pelto::wire::memory_source(unhex("01 5F EF 0F 02 0A 00 02 08 05")));
    EXPECT_EQ(DecompressWire(r, nullptr).error().message, "no compression specified");
    EXPECT_EQ(DecompressWire(r, &zstd).error().message, "no decompressor registered for ZSTD");
    EXPECT_EQ(DecompressWire(r, &seven).error().message, "no decompressor registered for 7");

    // NONE continues from where the header ended, counting from 0 again.
    ASSERT_TRUE(r.ExpectMagic(kSignatureMagic).has_value());
    SignatureHeader header;
    ASSERT_TRUE(r.ReadMessage(header).has_value());
    // The header's compression is passed only when present. An absent field would give null and so
    // the "no compression specified" error.
    auto body = DecompressWire(r, header.has_compression() ? &header.compression() : nullptr);
    ASSERT_TRUE(body.has_value());
    // The decompressed body counts offsets from zero, relative to the end of the header rather
    // than the start of the stream.
    EXPECT_EQ((*body)->Offset(), 0);
    BlockHash h;
    ASSERT_TRUE((*body)->ReadMessage(h).has_value());
    // After one BlockHash the offset is 3, the number of bytes that message took in the body.
    EXPECT_EQ((*body)->Offset(), 3);
    EXPECT_EQ(h.weakhash(), 5u);
    // Reading past the last message reports the eof kind rather than a generic failure. This is
    // how a reader knows the list of hashes has ended.
    EXPECT_TRUE((*body)->ReadMessage(h).error().is(pelto::Error::Kind::eof));
}

// The two expected strings are identical apart from their leading byte. The magic is therefore the
// only thing that tells a signature from a patch with the same empty body.
TEST(PwrFormats, HeadersAndEmptyTree) {
    struct Case {
        std::int32_t magic;
        bool patch;
        const char* bytes;
    };
    for (const Case& c : {Case{kSignatureMagic, false, "01 5F EF 0F 02 0A 00 00"},
                          Case{kPatchMagic, true, "00 5F EF 0F 02 0A 00 00"}}) {
        auto sink = std::make_shared<MemorySink>();
        auto w = pelto::wire::NewWriteContext(sink);
        ASSERT_TRUE(w->WriteMagic(c.magic).has_value());
        if (c.patch) {
            PatchHeader h;
            *h.mutable_compression() = no_compression();
            ASSERT_TRUE(w->WriteMessage(h).has_value());
        } else {
            SignatureHeader h;
            *h.mutable_compression() = no_compression();
            ASSERT_TRUE(w->WriteMessage(h).has_value());
        }
        auto body = CompressWire(w, &no_compression());
        ASSERT_TRUE(body.has_value());
        ASSERT_TRUE((*body)->WriteMessage(Container{}).has_value());
        // Closing the body also closes the sink underneath, as checked next, since with NONE the
        // body is the outer context itself.
        ASSERT_TRUE((*body)->Close().has_value());
        EXPECT_TRUE(sink->closed());
        EXPECT_EQ(hex(sink->bytes()), c.bytes);
    }
}

// The tree mixes a non-ASCII path, a directory, a symlink whose destination is that path, and a
// file over 64 KiB. The signature goes to a real file on disk and is read back field by field.
TEST(PwrFormats, SignatureRoundTripsThroughAFile) {
    Container tree;
    auto* f1 = tree.add_files();
    f1->set_path("bin/päivä.exe");
    f1->set_mode(0755);
    f1->set_size(65537);
    auto* f2 = tree.add_files();
    f2->set_path("empty.txt");
    f2->set_mode(0644);
    f2->set_offset(65537);
    auto* d = tree.add_dirs();
    d->set_path("bin");
    d->set_mode(0x80000000u | 0755);
    auto* l = tree.add_symlinks();
    l->set_path("latest");
    l->set_mode(0x08000000u | 0777);
    l->set_dest("bin/päivä.exe");
    tree.set_size(65537);

    std::vector<BlockHash> hashes(3);  // two blocks of the first file, one for the empty one
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        hashes[i].set_weakhash(static_cast<std::uint32_t>(i * 1000));
        hashes[i].set_stronghash(std::string(16, static_cast<char>('A' + i)));
    }

    // mkdtemp rewrites the X characters of tmpl in place, which is why tmpl is a writable char
    // array and not a string literal.
    char tmpl[] = "/tmp/pwr-test-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    auto path = (dir / "tree.pws").string();
    {
        // The enclosing scope ends the file sink and writers before the same path is opened for
        // reading.
        auto file = pelto::wire::FileSink::create(path);
        ASSERT_TRUE(file.has_value());
        auto w = pelto::wire::NewWriteContext(*file);
        ASSERT_TRUE(w->WriteMagic(kSignatureMagic).has_value());
        SignatureHeader header;
        *header.mutable_compression() = no_compression();
        ASSERT_TRUE(w->WriteMessage(header).has_value());
        auto body = CompressWire(w, &header.compression());
        ASSERT_TRUE(body.has_value());
        ASSERT_TRUE((*body)->WriteMessage(tree).has_value());
        for (const auto& h : hashes) ASSERT_TRUE((*body)->WriteMessage(h).has_value());
        ASSERT_TRUE((*body)->Close().has_value());
    }

    auto source = pelto::wire::open_file_source(path);
    ASSERT_TRUE(source.has_value());
    pelto::wire::ReadContext raw(*source);
    // A wrong magic fails with the wrong_magic kind. Resume(nullptr) then makes the reader usable
    // again: the signature magic is still found, so the failed check did not cost the reader its
    // place.
    EXPECT_TRUE(raw.ExpectMagic(kPatchMagic).error().is(pelto::Error::Kind::wrong_magic));
    ASSERT_TRUE(raw.Resume(nullptr).has_value());
    ASSERT_TRUE(raw.ExpectMagic(kSignatureMagic).has_value());
    SignatureHeader header;
    ASSERT_TRUE(raw.ReadMessage(header).has_value());
    ASSERT_TRUE(header.has_compression());
    EXPECT_EQ(ToString(header.compression()), "NONE-q0");
    auto body = DecompressWire(raw, &header.compression());
    ASSERT_TRUE(body.has_value());

    Container back;
    ASSERT_TRUE((*body)->ReadMessage(back).has_value());
    // MessageDifferencer compares field by field. On a mismatch, the decoded tree is printed for
    // comparison.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, tree)) << back.DebugString();
    BlockHash h;
    for (const auto& want : hashes) {
        ASSERT_TRUE((*body)->ReadMessage(h).has_value());
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(h, want));
    }
    // Exactly three hashes follow the tree, so a fourth read must hit the end of the stream.
    EXPECT_TRUE((*body)->ReadMessage(h).error().is(pelto::Error::Kind::eof));
    fs::remove_all(dir);
}
