// Framing of length-prefixed messages over real byte sources and sinks.
#include <gtest/gtest.h>

#include "test_hex.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pelto/pwr/pwr.pb.h"
#include "pelto/wire/context.hpp"
#include "pelto/wire/wire.pb.h"
#include "stow/container/container.pb.h"

namespace fs = std::filesystem;
using pelto::Error;
using namespace pelto::wire;

namespace {


// Counts the bytes of a base-128 varint, one per 7 bits: 127 needs 1, 128 needs 2, 16384 needs 3.
std::size_t varint_len(std::size_t v) {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}

// A Sample whose encoding is exactly n bytes long (n >= 2): the data field,
// plus the two-byte number field where no data length fits exactly.
pelto::wire::Sample sample_of_encoded_size(std::size_t n) {
    pelto::wire::Sample s;
    // The encoding is one tag byte, the data length as a varint of len bytes and d data bytes,
    // plus extra for the number field. Example n = 130: d = 128 needs 2 length bytes, not 1, and d
    // = 127 needs 1, not 2, so no plain layout fits; with the number field, len 1 gives d = 126,
    // which fits.
    for (std::size_t extra : {0, 2}) {
        for (std::size_t len = 1; len <= 5; ++len) {
            if (n < 1 + len + extra) continue;
            std::size_t d = n - 1 - len - extra;
            if (varint_len(d) != len) continue;
            s.set_data(std::string(d, 'q'));
            if (extra) s.set_number(1);
            return s;
        }
    }
    ADD_FAILURE() << "no sample of size " << n;
    return s;
}

// Frames each message through one WriteContext into memory and returns the joined bytes, each body
// preceded by its varint length.
std::string frame_all(std::initializer_list<const google::protobuf::Message*> messages) {
    auto sink = std::make_shared<MemorySink>();
    WriteContext w(sink);
    for (const auto* m : messages) EXPECT_TRUE(w.WriteMessage(*m).has_value());
    return sink->bytes();
}

// A source that cannot tell its size or seek, as a decompressing one would be.
class StreamOnly final : public ByteSource {
public:
    // Every call goes straight to a memory source, but only the plain ByteSource calls are
    // exposed.
    explicit StreamOnly(std::string bytes) : inner_(memory_source(std::move(bytes))) {}
    pelto::Result<std::size_t> read(std::span<std::uint8_t> d) override { return inner_->read(d); }
    pelto::Result<std::optional<std::uint8_t>> read_byte() override { return inner_->read_byte(); }
    pelto::Result<std::int64_t> resume(const ByteSourceCheckpoint* c) override { return inner_->resume(c); }
    void want_save() override { inner_->want_save(); }
    void set_save_consumer(SaveConsumer c) override { inner_->set_save_consumer(std::move(c)); }

private:
    std::shared_ptr<BufferedSource> inner_;
};

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the buffer
        // must be writable; the destructor removes the directory with its contents.
        std::string tmpl = (fs::temp_directory_path() / "wire-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(WireFraming, LengthPrefixesAndRoundTrip) {
    // Lengths around every varint boundary, read back through a source that
    // hands out at most 7 bytes per read.
    const std::size_t sizes[] = {2, 127, 128, 300, 16383, 16384, 40000};
    // The sizes sit on both sides of varint boundaries: 127/128 and 16383/16384 move the prefix
    // from 1 to 2 and from 2 to 3 bytes.
    for (std::size_t n : sizes) {
        auto msg = sample_of_encoded_size(n);
        std::string framed = frame_all({&msg});
        // 7-byte reads make prefixes and bodies span several reads.
        ReadContext r(memory_source(framed, 7));
        pelto::wire::Sample back;
        back.set_number(99);  // must be replaced, not merged into
        ASSERT_TRUE(r.ReadMessage(back).has_value()) << n;
        EXPECT_EQ(back.data(), msg.data()) << n;
        EXPECT_EQ(back.number(), msg.number()) << n;
        // Offset counts prefix and body, so after the one message it equals the frame's length.
        EXPECT_EQ(r.Offset(), static_cast<std::int64_t>(framed.size())) << n;
        EXPECT_TRUE(r.ReadMessage(back).error().is(Error::Kind::eof)) << n;
    }
    auto s300 = sample_of_encoded_size(300);
    // 300 = 0x12C; its low seven bits 0x2C with the continuation bit give AC, and the remaining 2
    // gives 02.
    EXPECT_EQ(hex(frame_all({&s300}).substr(0, 2)), "AC 02");

    pelto::wire::Sample empty;
    // An empty Sample encodes to no bytes, so its frame is only a zero length.
    EXPECT_EQ(hex(frame_all({&empty})), "00");
    pelto::wire::Sample back;
    back.set_eof(true);
    // A zero-length body must still clear eof, which was set beforehand.
    ReadContext r(memory_source(unhex("00")));
    ASSERT_TRUE(r.ReadMessage(back).has_value());
    EXPECT_FALSE(back.eof());
}

TEST(WireFraming, BufferGrowsToPowersOfTwoAndNeverShrinks) {
    auto a = sample_of_encoded_size(40000), b = sample_of_encoded_size(70000), c = sample_of_encoded_size(10);
    ReadContext r(memory_source(frame_all({&c, &a, &b, &c})));
    pelto::wire::Sample m;
    // Capacity becomes the smallest power of two that holds the message: 40000 needs 65536, 70000
    // needs 131072, and the small message after them leaves it at 131072.
    const std::size_t expected[] = {32768, 65536, 131072, 131072};
    for (std::size_t cap : expected) {
        ASSERT_TRUE(r.ReadMessage(m).has_value());
        EXPECT_EQ(r.BufferCapacity(), cap);
    }
}

// A bytes field that closes the message is handed out as a view of the read
// buffer; every other layout is parsed whole. Either way the caller sees what
// ReadMessage gives, errors included.
TEST(WireFraming, TailFieldIsViewedWhenLastAndParsedOtherwise) {
    // Each case is read twice, once with ReadMessage as the reference and once with
    // ReadMessageTail, which must agree on success, error text and fields.
    struct Case {
        const char* name;
        const char* message;  // a SyncOp's encoding, without its length
        bool viewed;
    };
    const Case cases[] = {
        {"type then data", "08 01 2A 03 61 62 63", true},
        {"empty data last", "08 01 2A 00", true},
        {"data alone", "2A 02 78 79", true},
        {"data then type", "2A 03 61 62 63 08 01", false},
        {"data twice, the last wins", "2A 01 78 08 01 2A 03 61 62 63", true},
        {"no data", "08 81 10 10 02", false},
        {"field 5 as a number", "08 01 28 05", false},
        {"data longer than the message", "08 01 2A 05 61", false},
        {"cut tag", "08 01 2A", false},
    };
    for (const auto& c : cases) {
        const std::string bytes = unhex(c.message);
        // A one-byte length prefix is enough because every case's body is under 128 bytes.
        const std::string framed = static_cast<char>(bytes.size()) + bytes;
        pelto::pwr::SyncOp whole;
        ReadContext plain(memory_source(framed));
        auto expected = plain.ReadMessage(whole);

        pelto::pwr::SyncOp op;
        op.set_blockspan(7);  // replaced, not merged into
        // 3-byte reads, so the viewed field can span several reads.
        ReadContext r(memory_source(framed, 3));
        auto tail = r.ReadMessageTail(op, pelto::pwr::SyncOp::kDataFieldNumber);
        ASSERT_EQ(tail.has_value(), expected.has_value()) << c.name;
        if (!expected) {
            EXPECT_EQ(tail.error().message, expected.error().message) << c.name;
            continue;
        }
        // A value in the optional means the data field was handed out as a view; otherwise it was
        // parsed into op.
        ASSERT_EQ(tail->has_value(), c.viewed) << c.name;
        // Viewed data lives in the read buffer, not in op, so it is taken from the view.
        const std::string data = *tail ? std::string((*tail)->begin(), (*tail)->end()) : op.data();
        EXPECT_EQ(data, whole.data()) << c.name;
        EXPECT_EQ(op.type(), whole.type()) << c.name;
        EXPECT_EQ(op.fileindex(), whole.fileindex()) << c.name;
        EXPECT_EQ(op.blockspan(), 0) << c.name;
        // Viewed or parsed, the whole frame is consumed.
        EXPECT_EQ(r.Offset(), static_cast<std::int64_t>(framed.size())) << c.name;
    }
}

TEST(WireFraming, EndOfStreamAndMalformedInput) {
    struct Case {
        const char* name;
        std::string bytes;
        int good;  // messages that read before the failure
        Error::Kind kind;
        std::string text;
    };
    // A single well-formed frame; cases starting with it expect one good read before the failure.
    const std::string one = unhex("03 0A 01 41");
    // A length prefix with no body after it reads as plain EOF, while a cut prefix or a body cut
    // short reads as unexpected EOF. The cap is 268435456 = 2^28 bytes; lengths above it, or
    // varints beyond 64 bits, fail as generic errors.
    const Case cases[] = {
        {"empty stream", "", 0, Error::Kind::eof, "EOF"},
        {"after the last message", one, 1, Error::Kind::eof, "EOF"},
        {"inside a length prefix", one + unhex("80"), 1, Error::Kind::unexpected_eof, "unexpected EOF"},
        {"after a prefix, before the body", one + unhex("05"), 1, Error::Kind::eof, "EOF"},
        {"inside a body", one + unhex("05 0A 03 41"), 1, Error::Kind::unexpected_eof, "unexpected EOF"},
        {"varint of 11 bytes", unhex("FF FF FF FF FF FF FF FF FF 80 01"), 0, Error::Kind::generic,
         "varint overflows a 64-bit integer"},
        {"varint above 2^64", unhex("FF FF FF FF FF FF FF FF FF 02"), 0, Error::Kind::generic,
         "varint overflows a 64-bit integer"},
        {"length at 2^63", unhex("80 80 80 80 80 80 80 80 80 01"), 0, Error::Kind::generic,
         "message length 9223372036854775808 exceeds the limit of 268435456 bytes"},
        {"length just above the cap", unhex("81 80 80 80 01"), 0, Error::Kind::generic,
         "message length 268435457 exceeds the limit of 268435456 bytes"},
        // 200 MiB announced, three bytes present: a cut file, refused before allocating.
        {"length beyond the rest of the file", unhex("80 80 80 64 0A 01 41"), 0, Error::Kind::unexpected_eof,
         "unexpected EOF"},
        {"bad wire type", unhex("02 0F 00"), 0, Error::Kind::generic,
         "cannot parse pelto.wire.Sample: invalid wire-format data"},
        {"field longer than the message", unhex("02 0A 05"), 0, Error::Kind::generic,
         "cannot parse pelto.wire.Sample: invalid wire-format data"},
    };
    // Every case runs over a sized source with 3-byte reads and over a StreamOnly, and both must
    // give the same message and kind.
    for (bool sized : {true, false}) {
        for (const auto& c : cases) {
            std::shared_ptr<ByteSource> source = memory_source(c.bytes, 3);
            if (!sized) source = std::make_shared<StreamOnly>(c.bytes);
            ReadContext r(source);
            pelto::wire::Sample m;
            for (int i = 0; i < c.good; ++i) ASSERT_TRUE(r.ReadMessage(m).has_value()) << c.name;
            auto res = r.ReadMessage(m);
            ASSERT_FALSE(res.has_value()) << c.name;
            EXPECT_EQ(res.error().message, c.text) << c.name << (sized ? "" : " (stream)");
            EXPECT_TRUE(res.error().is(c.kind)) << c.name;
            // A sized source refuses what it cannot hold before allocating for it.
            if (sized) {
                // With a known size, refused lengths never enlarge the buffer, so capacity stays
                // at its starting value.
                EXPECT_EQ(r.BufferCapacity(), ReadContext::kInitialBufferSize) << c.name;
            }
        }
    }

    // Without a known size only the cap protects the reader.
    ReadContext stream(std::make_shared<StreamOnly>(unhex("80 80 80 80 10")));
    pelto::wire::Sample m;
    EXPECT_EQ(stream.ReadMessage(m).error().message,
              "message length 4294967296 exceeds the limit of 268435456 bytes");
}

TEST(WireFraming, Magic) {
    struct Case {
        std::string bytes;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"", "EOF"},
        {unhex("01 5F EF"), "unexpected EOF"},
        {unhex("00 5F EF 0F"), "wrong magic (invalid input file)"},
        {unhex("01 5F EF 0F"), ""},
    };
    for (const auto& c : cases) {
        // One-byte reads: no bytes gives EOF, three of four gives unexpected EOF, a wrong first
        // byte gives wrong magic.
        ReadContext r(memory_source(c.bytes, 1));
        auto res = r.ExpectMagic(0x0FEF5F01);
        if (c.error.empty()) {
            EXPECT_TRUE(res.has_value());
            // Accepting the magic consumes exactly its four bytes.
            EXPECT_EQ(r.Offset(), 4);
        } else {
            ASSERT_FALSE(res.has_value()) << hex(c.bytes);
            EXPECT_EQ(res.error().message, c.error);
        }
    }
    // ErrFormat carries the wrong_magic kind, which callers can test for.
    EXPECT_TRUE(ErrFormat().is(Error::Kind::wrong_magic));

    auto sink = std::make_shared<MemorySink>();
    WriteContext w(sink);
    ASSERT_TRUE(w.WriteMagic(0x0FEF5F03).has_value());
    // WriteMagic writes the lowest byte first.
    EXPECT_EQ(hex(sink->bytes()), "03 5F EF 0F");
}

TEST(WireFraming, CheckpointAndResume) {
    auto big = sample_of_encoded_size(10000);  // more than one 4 KiB discard step
    pelto::wire::Sample a, b, c;
    a.set_number(1);
    b.set_number(2);
    c.set_number(3);
    // The magic, then four frames, the big one second.
    std::string bytes = unhex("01 5F EF 0F") + frame_all({&a, &big, &b, &c});
    auto source = memory_source(bytes);
    auto r = NewReadContext(source);
    ASSERT_TRUE(r->ExpectMagic(0x0FEF5F01).has_value());
    pelto::wire::Sample m;
    ASSERT_TRUE(r->ReadMessage(m).has_value());

    EXPECT_FALSE(r->PopCheckpoint().has_value());  // nothing asked
    // Two requests before any read make one checkpoint: the second Pop below finds none.
    r->WantSave();
    r->WantSave();
    EXPECT_FALSE(r->PopCheckpoint().has_value());  // asked, not yet delivered
    ASSERT_TRUE(r->ReadMessage(m).has_value());    // the big one
    // The checkpoint is delivered while the big message is read, and resuming from it yields
    // message 2, so its Offset lies just after the big message.
    auto cp = r->PopCheckpoint();
    ASSERT_TRUE(cp.has_value());
    EXPECT_FALSE(r->PopCheckpoint().has_value());
    ASSERT_TRUE(cp->SourceCheckpoint.has_value());
    EXPECT_LT(cp->SourceCheckpoint->offset, cp->Offset);  // the source stood before the big message
    ASSERT_TRUE(r->ReadMessage(m).has_value());
    ASSERT_TRUE(r->ReadMessage(m).has_value());
    EXPECT_EQ(m.number(), 3);

    // A fresh context over the same source picks up where the checkpoint was.
    auto again = NewReadContext(source);
    // A new context over the same source restores the checkpoint's Offset, and its next read gives
    // b.
    ASSERT_TRUE(again->Resume(&*cp).has_value());
    EXPECT_EQ(again->Offset(), cp->Offset);
    ASSERT_TRUE(again->ReadMessage(m).has_value());
    EXPECT_EQ(m.number(), 2);

    // nullptr rewinds to the start, where the magic reads again.
    ASSERT_TRUE(again->Resume(nullptr).has_value());
    EXPECT_EQ(again->Offset(), 0);
    ASSERT_TRUE(again->ExpectMagic(0x0FEF5F01).has_value());

    // Resume fails without a source checkpoint, when the source would stand ahead of the reader's
    // offset, and when the source position lies beyond the data.
    MessageReaderCheckpoint no_source{cp->Offset, std::nullopt};
    EXPECT_EQ(again->Resume(&no_source).error().message, "ReadContext: missing sourceCheckpoint");
    MessageReaderCheckpoint ahead{5, ByteSourceCheckpoint{10, {}}};
    EXPECT_EQ(again->Resume(&ahead).error().message,
              "ReadContext: source (10) resumed after our offset (5), can't recover from that");
    MessageReaderCheckpoint past_end{cp->Offset, ByteSourceCheckpoint{1 << 30, {}}};
    EXPECT_FALSE(again->Resume(&past_end).has_value());
}

TEST(WireFraming, SourceOutlivingItsContextIgnoresLateCheckpoints) {
    // A save is requested, then the context is destroyed; the source is still read afterwards and
    // must not fail.
    auto source = memory_source(unhex("00 00"));
    auto r = NewReadContext(source);
    r->WantSave();
    r.reset();
    EXPECT_TRUE(source->read_byte().has_value());  // delivers to a context that is gone
}

TEST(WireFraming, StringsMustBeUtf8BothWays) {
    pelto::container::Container tree;
    // A valid non-ASCII path sits next to a symlink target that is not UTF-8; writing fails on the
    // target's field and leaves the sink empty.
    tree.add_files()->set_path("ok/päivä.txt");
    tree.add_symlinks()->set_dest("\xC3\x28");
    auto sink = std::make_shared<MemorySink>();
    WriteContext w(sink);
    auto res = w.WriteMessage(tree);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message, "string field pelto.container.Symlink.dest is not valid UTF-8");
    EXPECT_TRUE(sink->bytes().empty());

    // Container { files: File { path: C3 28 } }, as another writer might send it.
    testing::internal::CaptureStderr();
    // Standard error is captured to show the failure is reported only through the returned error.
    ReadContext r(memory_source(unhex("06 0A 04 0A 02 C3 28")));
    auto read = r.ReadMessage(tree);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message,
              "cannot parse pelto.container.Container: string field pelto.container.File.path is not valid UTF-8");
}

TEST(WireFraming, FileSinkAndFileSourceRoundTrip) {
    TempDir dir;
    auto path = (dir.path / "out.pws").string();
    { std::ofstream(path) << std::string(3 << 20, 'z'); }  // longer than what follows: must be truncated

    pelto::pwr::BlockHash hash;
    hash.set_stronghash(std::string(16, '\x5A'));
    // One 5 MiB message in the middle of 100000 small hashes.
    auto huge = sample_of_encoded_size(5 << 20);  // larger than both buffers
    {
        auto sink = FileSink::create(path);
        ASSERT_TRUE(sink.has_value());
        WriteContext w(*sink);
        ASSERT_TRUE(w.WriteMagic(0x0FEF5F01).has_value());
        for (std::uint32_t i = 0; i < 100000; ++i) {
            hash.set_weakhash(i);
            ASSERT_TRUE(w.WriteMessage(hash).has_value());
            if (i == 50000) {
                ASSERT_TRUE(w.WriteMessage(huge).has_value());
            }
        }
        // Closing the context closes the sink too; a second close is refused with the path in the
        // message.
        ASSERT_TRUE(w.Close().has_value());
        EXPECT_TRUE((*sink)->closed());
        EXPECT_EQ((*sink)->close().error().message, "close " + path + ": file already closed");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and restored at once; the file
    // must have mode 0666 minus that mask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    auto source = open_file_source(path);
    ASSERT_TRUE(source.has_value());
    ReadContext r(*source);
    ASSERT_TRUE(r.ExpectMagic(0x0FEF5F01).has_value());
    pelto::wire::Sample big;
    for (std::uint32_t i = 0; i < 100000; ++i) {
        ASSERT_TRUE(r.ReadMessage(hash).has_value());
        ASSERT_EQ(hash.weakhash(), i);
        if (i == 50000) {
            ASSERT_TRUE(r.ReadMessage(big).has_value());
            ASSERT_EQ(big.data(), huge.data());
        }
    }
    EXPECT_TRUE(r.ReadMessage(hash).error().is(Error::Kind::eof));
    // Offset equals the file size, so nothing of the 3 MiB written earlier remains.
    EXPECT_EQ(r.Offset(), static_cast<std::int64_t>(fs::file_size(path)));
}

TEST(WireFraming, FileSourceOpening) {
    // /dev/null opens but is empty, so reading the magic ends with EOF.
    auto null = open_file_source("/dev/null");
    ASSERT_TRUE(null.has_value());
    ReadContext r(*null);
    EXPECT_TRUE(r.ExpectMagic(0x0FEF5F01).error().is(Error::Kind::eof));

    auto missing = open_file_source("/nonexistent/sig.pws");
    ASSERT_FALSE(missing.has_value());
    // Open errors name the path and the system's error text.
    EXPECT_EQ(missing.error().message, "open /nonexistent/sig.pws: No such file or directory");

    // A section sees only its range, with positions from 0.
    auto src = memory_source("0123456789");
    // section(3, 7) covers bytes 3 to 6, and tell counts from the section's start.
    auto sec = src->section(3, 7);
    ASSERT_TRUE(sec.has_value());
    std::uint8_t buf[16];
    auto n = (*sec)->read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "3456");
    EXPECT_EQ((*sec)->tell(), 4);
    // End 11 lies past the 10 bytes, so that section is refused.
    EXPECT_FALSE(src->section(3, 11).has_value());
}

// A long bytes field that closes the message, in a patch read from a local
// file, can be left there: the reader says where it lies and reads on after
// it. Any other message reads as ReadMessageTail reads it.
TEST(WireFraming, LongTailFieldIsLeftWhereItLiesInAFile) {
    // Encodes a SyncOp; with data_first the data field's encoding comes ahead of the rest.
    // Protobuf parses concatenated encodings as one message, so both layouts parse to the same
    // fields.
    auto op_of = [](int type, std::int64_t span, std::string data, bool data_first) {
        pelto::pwr::SyncOp op;
        op.set_type(static_cast<pelto::pwr::SyncOp_Type>(type));
        op.set_blockspan(span);
        op.set_data(std::move(data));
        std::string bytes = op.SerializeAsString();
        if (data_first) {  // data, then the other fields
            pelto::pwr::SyncOp head = op, tail;
            head.clear_data();
            tail.set_data(op.data());
            bytes = tail.SerializeAsString() + head.SerializeAsString();
        }
        return bytes;
    };
    // edge.size(), 4096, is passed below as the least data length that may be left in the file.
    std::string big(100000, '\0'), edge(4096, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    for (std::size_t i = 0; i < edge.size(); ++i) edge[i] = static_cast<char>(i * 13);
    struct Case {
        const char* name;
        std::string message;
        bool left;  // in the file
    };
    // Only data that is last and at least 4096 bytes long is left: 4096 bytes is, 4095 is not, and
    // long data placed first is read.
    const std::vector<Case> cases = {
        {"long data last", op_of(1, 3, big, false), true},
        {"short data last", op_of(1, 0, "abc", false), false},
        {"long data first", op_of(1, 2, big, true), false},
        {"data exactly as long as asked", op_of(1, 0, edge, false), true},
        {"data a byte shorter", op_of(1, 0, edge.substr(1), false), false},
        {"no data", op_of(2, 5, "", false), false},
        {"long data again", op_of(1, 9, big.substr(5), false), true},
    };
    std::string body;
    for (const auto& c : cases) {
        std::string prefix;
        // Writes the length as a varint by hand, seven bits per byte, lowest first.
        for (std::uint64_t v = c.message.size();; v >>= 7) {
            prefix += static_cast<char>(v < 0x80 ? v : (v & 0x7F) | 0x80);
            if (v < 0x80) break;
        }
        body += prefix + c.message;
    }
    const auto path = std::filesystem::temp_directory_path() / ("wire-tail-" + std::to_string(::getpid()));
    // Four junk bytes precede the frames; the section starting at 4 sees the frames from position
    // 0.
    std::ofstream(path, std::ios::binary) << "junk" << body;
    auto file = open_file_source(path.string());
    ASSERT_TRUE(file);
    auto section = (*file)->section(4, static_cast<std::int64_t>(body.size()) + 4);  // as a patch body is read
    ASSERT_TRUE(section);
    // Reads the whole file by absolute position; left data is read here at in_file->at.offset, so
    // that offset counts from the file's start, junk bytes included.
    auto raw = FileReaderAt::open(path.string());
    ASSERT_TRUE(raw);

    for (bool in_a_file : {true, false}) {
        // The same frames from memory, 3 bytes per read, are never left in place, since there is
        // no file to point into.
        ReadContext r(in_a_file ? *section : std::static_pointer_cast<SeekableByteSource>(memory_source(body, 3)));
        for (const auto& c : cases) {
            pelto::pwr::SyncOp whole;
            ASSERT_TRUE(whole.ParseFromString(c.message));
            pelto::pwr::SyncOp op;
            std::optional<ReadContext::FileTail> in_file;
            auto tail = r.ReadMessageTail(op, pelto::pwr::SyncOp::kDataFieldNumber, &in_file, edge.size());
            ASSERT_TRUE(tail) << c.name;
            ASSERT_EQ(in_file.has_value(), c.left && in_a_file) << c.name;
            std::string data;
            if (in_file) {
                // Left data is in neither op nor a view, so it must be read from the file.
                data.resize(in_file->length);
                auto n = (*raw)->read_at({reinterpret_cast<std::uint8_t*>(data.data()), data.size()},
                                         in_file->at.offset);
                ASSERT_TRUE(n && *n == data.size()) << c.name;
            } else {
                data = *tail ? std::string((*tail)->begin(), (*tail)->end()) : op.data();
            }
            EXPECT_TRUE(data == whole.data()) << c.name;
            EXPECT_EQ(op.type(), whole.type()) << c.name;
            EXPECT_EQ(op.blockspan(), whole.blockspan()) << c.name;
        }
        // Reading on after left data skips over it, so the offset still reaches the end of the
        // frames.
        EXPECT_EQ(r.Offset(), static_cast<std::int64_t>(body.size()));
        pelto::pwr::SyncOp after;
        auto end = r.ReadMessage(after);
        ASSERT_FALSE(end);
        EXPECT_TRUE(end.error().is(Error::Kind::eof));
    }
    std::filesystem::remove(path);
}
