// Bsdiff series: the old-file view, one control, whole series through Patch and
// through the patcher's processBsdiff, with series made by a test-only encoder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "bsdiff_encoder.hpp"
#include "pelto/bsdiff/bsdiff.hpp"
#include "pelto/pwr/pwr.pb.h"
#include "pelto/wire/context.hpp"
#include "stow/pools/fspool/fspool.hpp"
#include "stow_fixture.hpp"

namespace {

using namespace pelto;
using bsdiff::Control;
using stow_test::TempDir;

std::vector<std::uint8_t> to_vec(const std::string& s) { return {s.begin(), s.end()}; }

class MemWriter final : public bsdiff::Writer {
public:
    Result<std::size_t> Write(std::span<const std::uint8_t> d) override {
        bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
        return d.size();
    }
    std::string bytes;
};

Control ctrl(std::string add, std::string copy, std::int64_t seek, bool eof = false) {
    Control c;
    c.set_add(std::move(add));
    c.set_copy(std::move(copy));
    c.set_seek(seek);
    c.set_eof(eof);
    return c;
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Applies controls through Patch; answers the new bytes or the error text.
std::string patch_through(const std::string& old, const std::vector<Control>& controls, std::int64_t new_size,
                          std::string* error = nullptr) {
    stow::BufferReader reader(to_vec(old));
    MemWriter out;
    bsdiff::PatchContext ctx;
    std::size_t next = 0;
    auto r = ctx.Patch(reader, out, new_size, [&](Control& c) -> Result<> {
        if (next == controls.size()) return fail("no more controls", Error::Kind::eof);
        c = controls[next++];
        return {};
    });
    if (error) *error = r ? "" : r.error().message;
    return out.bytes;
}

// --- lrufile -----------------------------------------------------------------

TEST(BsdiffLruFile, ReadsSeeksAndEndOfFile) {
    const std::string data = random_bytes(10, 1);
    stow::BufferReader reader(to_vec(data));
    auto f = bsdiff::lrufile::New(4, 2);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Reset(&reader));

    // A read across chunk boundaries, past the end: what exists, then end of input.
    ASSERT_TRUE((*f)->Seek(3, 0));
    std::uint8_t buf[16];
    auto n = (*f)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), data.substr(3));
    n = (*f)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);

    struct Case { std::int64_t off; int whence; std::int64_t want; const char* err; };
    const Case cases[] = {
        {10, 0, 10, nullptr},
        {0, 2, 10, nullptr},
        {-10, 2, 0, nullptr},
        {11, 0, 0, "invalid seek to 11, must be in [0,10]"},
        {-1, 0, 0, "invalid seek to -1, must be in [0,10]"},
        {1, 2, 0, "invalid seek to 11, must be in [0,10]"},
        {0, 3, 0, "invalid whence: 3"},
        {INT64_MAX, 2, 0, "invalid seek by 9223372036854775807 from 10: out of range"},
    };
    for (const auto& c : cases) {
        auto r = (*f)->Seek(c.off, c.whence);
        if (c.err) {
            ASSERT_FALSE(r) << c.off;
            EXPECT_EQ(r.error().message, c.err);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, c.want);
        }
    }
    // A failed seek leaves the position at 0.
    ASSERT_FALSE((*f)->Seek(11, 0));
    n = (*f)->Read(std::span(buf, 2));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), data.substr(0, 2));

    EXPECT_FALSE(bsdiff::lrufile::New(4, 0));
    EXPECT_EQ(bsdiff::lrufile::New(4, 0).error().message, "must provide a positive size");
}

TEST(BsdiffLruFile, EvictsLeastRecentlyUsedChunk) {
    constexpr std::int64_t kChunk = 4, kEntries = 1024;
    const std::string data = random_bytes(kChunk * (kEntries + 1), 2);
    stow::BufferReader reader(to_vec(data));
    auto made = bsdiff::lrufile::New(kChunk, kEntries);
    ASSERT_TRUE(made);
    auto& f = **made;
    ASSERT_TRUE(f.Reset(&reader));

    auto read_chunk = [&](std::int64_t chunk) {
        EXPECT_TRUE(f.Seek(chunk * kChunk, 0));
        std::uint8_t buf[kChunk];
        auto n = f.Read(buf);
        EXPECT_TRUE(n && *n == kChunk);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), kChunk), data.substr(chunk * kChunk, kChunk));
    };
    for (std::int64_t c = 0; c < kEntries; ++c) read_chunk(c);
    read_chunk(0);  // chunk 0 becomes the most recently used, chunk 1 the least
    EXPECT_EQ(f.Stats().Hits, 1);
    EXPECT_EQ(f.Stats().Misses, kEntries);

    read_chunk(kEntries);  // the 1025th chunk takes chunk 1's slot
    read_chunk(0);
    EXPECT_EQ(f.Stats().Hits, 2);
    EXPECT_EQ(f.Stats().Misses, kEntries + 1);
    read_chunk(1);  // was evicted
    EXPECT_EQ(f.Stats().Misses, kEntries + 2);

    ASSERT_TRUE(f.Reset(&reader));
    EXPECT_EQ(f.Stats().Hits, 0);
    EXPECT_EQ(f.Stats().Misses, 0);
}

// --- controls and series -----------------------------------------------------

TEST(BsdiffApply, ControlsActOnTheOldOffset) {
    struct Case {
        const char* name;
        std::string old;
        std::vector<Control> controls;
        std::string want;  // new bytes, or the error text
        bool fails = false;
    };
    const std::string ten{"\x0a\x14\xff", 3};
    const Case cases[] = {
        {"add wraps modulo 256", ten, {ctrl({"\x01\x02\x03", 3}, "", 0)}, {"\x0b\x16\x02", 3}},
        {"copy follows add", ten, {ctrl({"\x00", 1}, "xy", 1), ctrl({"\x00", 1}, "", 0)}, "\x0axy\xff"},
        {"negative seek moves back", "abcdef", {ctrl({"\0\0\0", 3}, "", -3), ctrl({"\0\0", 2}, "", 0)}, "abcab"},
        {"seek past a region", "abcdef", {ctrl({"\0", 1}, "-", 3), ctrl({"\0\0", 2}, "", 0)}, "a-ef"},
        {"add past the old end", "abc", {ctrl({"\0\0\0\0\0", 5}, "", 0)},
         "bsdiff-add: expected to copy 5 bytes but copied 3", true},
        {"seek before the start", "abc", {ctrl({"\0", 1}, "", -2), ctrl({"\0", 1}, "", 0)},
         "invalid seek to -1, must be in [0,3]", true},
        {"seek overflow", "abc", {ctrl({"\0", 1}, "", INT64_MAX)},
         "bsdiff: seek by 9223372036854775807 overflows the old offset", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto controls = c.controls;
        controls.push_back(ctrl("", "", 0, true));
        std::string err;
        const std::string got =
            patch_through(c.old, controls, c.fails ? 0 : static_cast<std::int64_t>(c.want.size()), &err);
        if (c.fails) {
            EXPECT_EQ(err, c.want);
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(BsdiffApply, AddMovesOldOffsetByItsLength) {
    stow::BufferReader reader(to_vec(std::string("\x0a\x14\xff", 3)));
    MemWriter out;
    bsdiff::PatchContext ctx;
    auto ipc = ctx.NewIndividualPatchContext(reader, 0, out);
    ASSERT_TRUE(ipc);
    ASSERT_TRUE(ipc->Apply(ctrl({"\x01\x02\x03", 3}, "", 0)));
    EXPECT_EQ(ipc->OldOffset, 3);
    EXPECT_EQ(out.bytes, std::string("\x0b\x16\x02", 3));
    ASSERT_TRUE(ipc->Apply(ctrl("", "z", -2)));
    EXPECT_EQ(ipc->OldOffset, 1);
}

TEST(BsdiffApply, EncodedSeriesRebuildTheNewFile) {
    const std::string base = random_bytes(90'000, 3);
    std::string inserted = base;
    inserted.insert(1000, "some inserted text");
    std::string scattered = base;
    for (std::size_t i = 500; i < scattered.size(); i += 9000) scattered[i] ^= 0x5a;
    std::string moved = base.substr(60'000) + base.substr(0, 60'000);

    const std::pair<std::string, std::string> pairs[] = {
        {base, base},       {base, inserted}, {base, scattered}, {base, moved},
        {"", "fresh only"}, {base, ""},       {base, base.substr(0, 70'000) + random_bytes(90'000, 4)},
    };
    for (const auto& [old, next] : pairs) {
        auto controls = bsdiff_test::encode(old, next);
        std::string err;
        EXPECT_EQ(patch_through(old, controls, static_cast<std::int64_t>(next.size()), &err), next);
        EXPECT_EQ(err, "");
    }
    // One byte short of the expected size.
    std::string err;
    patch_through(base, bsdiff_test::encode(base, inserted), static_cast<std::int64_t>(inserted.size()) + 1, &err);
    EXPECT_EQ(err, "bsdiff: expected new file to be 90019, was 90018 (1 B difference)");
}

// --- processBsdiff -----------------------------------------------------------

// A bowl writer over a real output file, counting its closes.
class FileEntryWriter final : public bsdiff::EntryWriter {
public:
    FileEntryWriter(std::string path, int* closes, std::string close_error = {})
        : path_(std::move(path)), closes_(closes), close_error_(std::move(close_error)) {}
    ~FileEntryWriter() override {
        if (fd_ >= 0) ::close(fd_);
    }
    Result<std::int64_t> Resume(const bsdiff::WriterCheckpoint* cp) override {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd_ < 0) return fail("open " + path_);
        offset_ = cp ? cp->Offset : 0;
        ::lseek(fd_, offset_, SEEK_SET);
        return offset_;
    }
    Result<std::size_t> Write(std::span<const std::uint8_t> d) override {
        auto n = ::write(fd_, d.data(), d.size());
        if (n < 0) return fail("write " + path_);
        offset_ += n;
        return static_cast<std::size_t>(n);
    }
    [[nodiscard]] std::int64_t Tell() const override { return offset_; }
    Result<> Finalize() override {
        finalized = true;
        return {};
    }
    Result<> Close() override {
        ++*closes_;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!close_error_.empty()) return fail(close_error_);
        return {};
    }
    bool finalized = false;

private:
    std::string path_;
    int* closes_;
    std::string close_error_;
    int fd_ = -1;
    std::int64_t offset_ = 0;
};

struct SeriesFixture {
    TempDir old_dir, out_dir;
    std::shared_ptr<container::Container> target = std::make_shared<container::Container>();
    container::Container source;

    SeriesFixture(const std::string& old, std::int64_t new_size) {
        stow_test::write_file(old_dir / "a.bin", old);
        auto* f = target->add_files();
        f->set_path("a.bin");
        f->set_size(static_cast<std::int64_t>(old.size()));
        auto* g = source.add_files();
        g->set_path("b.bin");
        g->set_size(new_size);
    }

    // Runs processBsdiff over the framed messages; answers the error text, "" on success.
    std::string run(const std::vector<const google::protobuf::Message*>& messages, int* closes,
                    const bsdiff::BsdiffCheckpoint* cp = nullptr, std::string close_error = {},
                    std::vector<std::string>* debug = nullptr) {
        auto sink = std::make_shared<wire::MemorySink>();
        wire::WriteContext wctx(sink);
        for (const auto* m : messages) EXPECT_TRUE(wctx.WriteMessage(*m));
        wire::ReadContext rctx(wire::memory_source(sink->bytes()));
        fspool::FsPool pool(target, old_dir.str());
        Consumer consumer;
        consumer.on_message = [&](std::string_view, std::string_view text) {
            if (debug) debug->emplace_back(text);
        };
        std::unique_ptr<bsdiff::PatchContext> ctx;
        const std::string out_path = (out_dir / "b.bin").string();
        bsdiff::SeriesParams params{
            .rctx = rctx,
            .targetContainer = *target,
            .sourceContainer = source,
            .fileIndex = 0,
            .targetPool = pool,
            .consumer = consumer,
            .getWriter = [&]() -> Result<std::unique_ptr<bsdiff::EntryWriter>> {
                return std::make_unique<FileEntryWriter>(out_path, closes, close_error);
            },
            .checkpoint = cp,
        };
        auto r = bsdiff::processBsdiff(ctx, params);
        return r ? "" : r.error().message;
    }
};

pwr::SyncOp sync_op(pwr::SyncOp::Type t) {
    pwr::SyncOp op;
    op.set_type(t);
    return op;
}

TEST(BsdiffProcess, RebuildsFileAndChecksTheEnd) {
    const std::string old = random_bytes(100'000, 5);
    std::string next = old;
    next.replace(40'000, 10, "0123456789abcdef");
    const auto controls = bsdiff_test::encode(old, next);

    pwr::BsdiffHeader header;  // target index 0
    pwr::BsdiffHeader bad_header;
    bad_header.set_targetindex(1);
    const auto end = sync_op(pwr::SyncOp::HEY_YOU_DID_IT);
    const auto data = sync_op(pwr::SyncOp::DATA);

    auto series = [&](const pwr::BsdiffHeader& h, const pwr::SyncOp* tail, std::size_t drop_last = 0) {
        std::vector<const google::protobuf::Message*> m{&h};
        for (std::size_t i = 0; i + drop_last < controls.size(); ++i) m.push_back(&controls[i]);
        if (tail) m.push_back(tail);
        return m;
    };

    struct Case {
        const char* name;
        std::vector<const google::protobuf::Message*> messages;
        std::int64_t new_size;
        std::string want;
    };
    const auto n = static_cast<std::int64_t>(next.size());
    const Case cases[] = {
        {"whole series", series(header, &end), n, ""},
        {"one byte short", series(header, &end), n + 1,
         "corrupted patch: expected 'b.bin' to be 97.66 KiB (100007 bytes) after patching, but it's 97.66 KiB "
         "(100006 bytes)"},
        {"data instead of the end marker", series(header, &data), n,
         "corrupt patch: expected sentinel SyncOp after bsdiff series, got DATA"},
        {"no eof control", series(header, nullptr, 1), n, "EOF"},
        {"target index outside the target", series(bad_header, &end), n,
         "bsdiff: target file index 1 out of range (target has 1 files)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeriesFixture fx(old, c.new_size);
        int closes = 0;
        EXPECT_EQ(fx.run(c.messages, &closes), c.want);
        // The writer is closed exactly once, except when it was never made.
        EXPECT_EQ(closes, std::string(c.name).starts_with("target index") ? 0 : 1);
        if (c.want.empty()) {
            EXPECT_EQ(stow_test::read_file(fx.out_dir / "b.bin"), next);
        }
    }
}

TEST(BsdiffProcess, CloseErrorAndResume) {
    const std::string old = "hello old world";
    const std::string next = "hello new world";
    const auto controls = bsdiff_test::encode(old, next);
    pwr::BsdiffHeader header;
    const auto end = sync_op(pwr::SyncOp::HEY_YOU_DID_IT);
    std::vector<const google::protobuf::Message*> messages{&header};
    for (const auto& c : controls) messages.push_back(&c);
    messages.push_back(&end);

    {
        SeriesFixture fx(old, static_cast<std::int64_t>(next.size()));
        int closes = 0;
        EXPECT_EQ(fx.run(messages, &closes, nullptr, "disk full on close"), "disk full on close");
        EXPECT_EQ(closes, 1);
    }
    {
        // Resuming at a checkpoint: the header was read before; the series goes
        // on at the saved old offset and writer offset.
        SeriesFixture fx(old, static_cast<std::int64_t>(next.size()));
        stow_test::write_file(fx.out_dir / "b.bin", "hello ");
        const Control rest[] = {ctrl("", "new", 3), ctrl(std::string(6, '\0'), "", 0), ctrl("", "", 0, true)};
        std::vector<const google::protobuf::Message*> tail{&rest[0], &rest[1], &rest[2], &end};
        bsdiff::BsdiffCheckpoint cp{.Writer = {.Offset = 6}, .OldOffset = 6, .TargetIndex = 0};
        int closes = 0;
        std::vector<std::string> debug;
        EXPECT_EQ(fx.run(tail, &closes, &cp, {}, &debug), "");
        EXPECT_EQ(stow_test::read_file(fx.out_dir / "b.bin"), next);
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_EQ(debug[0], "↺ Resuming bsdiff entry @ 6 B / 15 B");
    }
}

}  // namespace
