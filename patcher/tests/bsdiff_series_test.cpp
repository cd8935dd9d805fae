// Bsdiff series: the old-file view, one control, whole series through Patch and
// through the patcher's processBsdiff, with series made by a test-only encoder.
#include <gtest/gtest.h>

#include <random>

#include "bsdiff_encoder.hpp"
#include "pelto/bsdiff/bsdiff.hpp"
#include "pelto/core/humanize.hpp"
#include "pelto/pwr/bowl/bowl.hpp"
#include "pelto/pwr/patch_fresh.hpp"
#include "pelto/pwr/patcher/patcher.hpp"
#include "pelto/pwr/pwr.hpp"
#include "pelto/pwr/pwr.pb.h"
#include "pelto/wire/context.hpp"
#include "stow/pools/fspool/fspool.hpp"
#include "stow_fixture.hpp"

namespace {

using namespace pelto;
using bsdiff::Control;
using stow_test::TempDir;

std::vector<std::uint8_t> to_vec(const std::string& s) { return {s.begin(), s.end()}; }

// Collects everything Patch writes. Each Write appends the whole span and reports its full length,
// so writes are never short.
class MemWriter final : public bsdiff::Writer {
public:
    Result<std::size_t> Write(std::span<const std::uint8_t> d) override {
        bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
        return d.size();
    }
    std::string bytes;
};

// eof defaults to false, so most cases give only add, copy and seek.
Control ctrl(std::string add, std::string copy, std::int64_t seek, bool eof = false) {
    Control c;
    c.set_add(std::move(add));
    c.set_copy(std::move(copy));
    c.set_seek(seek);
    c.set_eof(eof);
    return c;
}

// The same seed always gives the same bytes, so fixtures are reproducible. Each char keeps the low
// 8 bits of one mt19937 output.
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
    // next is the index of the control handed out on the following callback call.
    std::size_t next = 0;
    auto r = ctx.Patch(reader, out, new_size, [&](Control& c) -> Result<> {
        // Once every control has been handed out, the callback fails with kind eof, so a series
        // without an eof control runs into this failure.
        if (next == controls.size()) return fail("no more controls", Error::Kind::eof);
        c = controls[next++];
        return {};
    });
    // An empty error means success. The returned bytes are whatever was written, even when Patch
    // failed.
    if (error) *error = r ? "" : r.error().message;
    return out.bytes;
}

// --- lrufile -----------------------------------------------------------------

TEST(BsdiffLruFile, ReadsSeeksAndEndOfFile) {
    const std::string data = random_bytes(10, 1);
    stow::BufferReader reader(to_vec(data));
    // Chunks of 4 bytes with at most 2 cached, over 10 bytes of data, so reads cross chunk
    // boundaries and evict.
    auto f = bsdiff::lrufile::New(4, 2);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Reset(&reader));

    // A read across chunk boundaries, past the end: what exists, then end of input.
    ASSERT_TRUE((*f)->Seek(3, 0));
    std::uint8_t buf[16];
    // buf has room for 16 bytes, more than the 7 left from offset 3, so this Read returns exactly
    // those 7.
    auto n = (*f)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), data.substr(3));
    n = (*f)->Read(buf);
    ASSERT_TRUE(n);
    // A read at the end gives 0 bytes, not an error.
    EXPECT_EQ(*n, 0u);

    struct Case { std::int64_t off; int whence; std::int64_t want; const char* err; };
    // whence 0 seeks from the start and 2 from the end. The valid range is [0, size] inclusive, so
    // 10 is allowed and 11 is not. The INT64_MAX case checks that 10 + INT64_MAX is reported as
    // out of range instead of wrapping.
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
    // The last good seek in the table ({-10, 2}) left the position at 0, so reading "data[0..2)"
    // shows the failed seeks after it did not move it.
    n = (*f)->Read(std::span(buf, 2));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), data.substr(0, 2));

    // Zero entries is refused.
    EXPECT_FALSE(bsdiff::lrufile::New(4, 0));
    EXPECT_EQ(bsdiff::lrufile::New(4, 0).error().message, "must provide a positive size");
}

TEST(BsdiffLruFile, EvictsLeastRecentlyUsedChunk) {
    // The data is one chunk longer than the cache holds, so reading every chunk overflows the
    // cache by exactly one.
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
    // The first pass misses 1024 times and fills every slot.
    for (std::int64_t c = 0; c < kEntries; ++c) read_chunk(c);
    read_chunk(0);  // chunk 0 becomes the most recently used, chunk 1 the least
    EXPECT_EQ(f.Stats().Hits, 1);
    EXPECT_EQ(f.Stats().Misses, kEntries);

    read_chunk(kEntries);  // the 1025th chunk takes chunk 1's slot
    read_chunk(0);
    // Chunk 0 was used after chunk 1, so it survived the eviction and hits.
    EXPECT_EQ(f.Stats().Hits, 2);
    EXPECT_EQ(f.Stats().Misses, kEntries + 1);
    read_chunk(1);  // was evicted
    EXPECT_EQ(f.Stats().Misses, kEntries + 2);

    // Reset on the same reader clears both counters.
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
    // The three old bytes are 0x0a, 0x14, 0xff. The explicit length keeps these byte strings
    // exact.
    const std::string ten{"\x0a\x14\xff", 3};
    // Worked example for the wrap case: 0xff + 0x03 = 0x102, kept as 0x02. For "copy follows add":
    // add old[0], copy "xy", seek 1 to skip old[1], then add old[2]. For "seek past a region": add
    // "a", copy "-", seek 3 from offset 1 to 4, then add "ef". For "seek before the start": after
    // one add the offset is 1, and -2 lands on -1.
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
        // Each case's series is closed by an eof control appended here.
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
    // The individual context applies one control at a time and exposes OldOffset between calls.
    auto ipc = ctx.NewIndividualPatchContext(reader, 0, out);
    ASSERT_TRUE(ipc);
    ASSERT_TRUE(ipc->Apply(ctrl({"\x01\x02\x03", 3}, "", 0)));
    // After 3 added bytes the offset is 3. The next control's seek of -2 brings it to 1, and its
    // copy "z" does not move it.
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
    // Flips one byte every 9000, starting at 500.
    for (std::size_t i = 500; i < scattered.size(); i += 9000) scattered[i] ^= 0x5a;
    // Rotation: the last 30000 bytes come first.
    std::string moved = base.substr(60'000) + base.substr(0, 60'000);

    // The pairs cover several cases: identity, an insert, scattered edits, a rotation, an empty
    // old file (all copy) and an empty new file (only the eof control). The last pair is a shared
    // prefix followed by new random data.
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
    // inserted is 90000 + 18 = 90018 bytes, so asking for 90019 makes Patch report a 1-byte
    // shortfall.
    patch_through(base, bsdiff_test::encode(base, inserted), static_cast<std::int64_t>(inserted.size()) + 1, &err);
    EXPECT_EQ(err, "bsdiff: expected new file to be 90019, was 90018 (1 B difference)");
}

// --- bsdiff series inside patches --------------------------------------------

pwr::SyncOp sync_op(pwr::SyncOp::Type t) {
    pwr::SyncOp op;
    op.set_type(t);
    return op;
}

using Messages = std::vector<const google::protobuf::Message*>;

// A patch of one old file a.bin into one new file b.bin of new_size bytes, whose
// series is the messages given (header, controls, end marker).
std::string make_patch(std::int64_t old_size, std::int64_t new_size, const Messages& series) {
    auto sink = std::make_shared<wire::MemorySink>();
    wire::WriteContext w(sink);
    EXPECT_TRUE(w.WriteMagic(pwr::kPatchMagic));
    pwr::PatchHeader header;
    // mutable_compression creates the compression submessage with default values, so the header
    // carries one.
    header.mutable_compression();
    EXPECT_TRUE(w.WriteMessage(header));
    // target describes the old side (a.bin) and source the new side (b.bin), each a single file.
    container::Container target, source;
    auto* a = target.add_files();
    a->set_path("a.bin");
    a->set_mode(0644);
    a->set_size(old_size);
    target.set_size(old_size);
    auto* b = source.add_files();
    b->set_path("b.bin");
    b->set_mode(0644);
    b->set_size(new_size);
    source.set_size(new_size);
    EXPECT_TRUE(w.WriteMessage(target));
    EXPECT_TRUE(w.WriteMessage(source));
    pwr::SyncHeader sh;
    sh.set_type(pwr::SyncHeader::BSDIFF);
    EXPECT_TRUE(w.WriteMessage(sh));
    // Messages are written exactly as given, so the caller decides what ends the series.
    for (const auto* m : series) EXPECT_TRUE(w.WriteMessage(*m));
    return sink->bytes();
}

// The result is the header, then the controls minus the last drop_last, then tail if given.
// drop_last = 1 removes the eof control that encode puts last. The result points into h and
// controls, so both must outlive it.
Messages series_of(const pwr::BsdiffHeader& h, const std::vector<Control>& controls, const pwr::SyncOp* tail,
                   std::size_t drop_last = 0) {
    Messages m{&h};
    for (std::size_t i = 0; i + drop_last < controls.size(); ++i) m.push_back(&controls[i]);
    if (tail) m.push_back(tail);
    return m;
}

TEST(BsdiffPatch, AppliesThroughThePatcherAndChecksTheEnd) {
    const std::string old = random_bytes(100'000, 5);
    std::string next = old;
    // Replacing 10 bytes with 16 makes next 100006 bytes.
    next.replace(40'000, 10, "0123456789abcdef");
    const auto controls = bsdiff_test::encode(old, next);

    pwr::BsdiffHeader header;  // target index 0
    pwr::BsdiffHeader bad_header;
    // The target holds one file, so index 1 is out of range.
    bad_header.set_targetindex(1);
    const auto end = sync_op(pwr::SyncOp::HEY_YOU_DID_IT);
    const auto data = sync_op(pwr::SyncOp::DATA);

    struct Case {
        const char* name;
        Messages series;
        std::int64_t new_size;
        std::string want;
    };
    const auto n = static_cast<std::int64_t>(next.size());
    const Case cases[] = {
        {"whole series", series_of(header, controls, &end), n, ""},
        {"one byte short", series_of(header, controls, &end), n + 1,
         "corrupted patch: expected 'b.bin' to be 97.66 KiB (100007 bytes) after patching, but it's 97.66 KiB "
         "(100006 bytes)"},
        {"data instead of the end marker", series_of(header, controls, &data), n,
         "corrupt patch: expected sentinel SyncOp after bsdiff series, got DATA"},
        {"no eof control", series_of(header, controls, nullptr, 1), n, "EOF"},
        {"target index outside the target", series_of(bad_header, controls, &end), n,
         "bsdiff: target file index 1 out of range (target has 1 files)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh directories per case, so one case's output cannot satisfy another.
        TempDir old_dir, out_dir;
        stow_test::write_file(old_dir / "a.bin", old);
        // The old size is always the real one. Only new_size varies, which lets the size check
        // fail.
        auto r = pwr::PatchFresh({.PatchReader = wire::memory_source(make_patch(
                                      static_cast<std::int64_t>(old.size()), c.new_size, c.series)),
                                  .TargetDir = old_dir.str(),
                                  .OutputDir = out_dir.str()});
        EXPECT_EQ(r ? "" : r.error().message, c.want);
        if (c.want.empty()) {
            EXPECT_EQ(stow_test::read_file(out_dir / "b.bin"), next);
        }
    }
}

// Delegates to the fresh bowl, counting the closes of its writers.
class CountingBowl final : public bowl::Bowl {
public:
    // When close_error is non-empty, it replaces the result of every writer Close.
    CountingBowl(std::unique_ptr<bowl::Bowl> inner, std::string close_error)
        : inner_(std::move(inner)), close_error_(std::move(close_error)) {}
    Result<> Close() override { return inner_->Close(); }
    Result<> Commit() override { return inner_->Commit(); }
    Result<> Resume(const bowl::BowlCheckpoint* c) override { return inner_->Resume(c); }
    Result<bowl::BowlCheckpoint> Save() override { return inner_->Save(); }
    Result<> Transpose(const bowl::Transposition& t) override { return inner_->Transpose(t); }
    Result<std::unique_ptr<bowl::EntryWriter>> GetWriter(std::int64_t i) override {
        auto w = inner_->GetWriter(i);
        if (!w) return w;
        // Wraps each writer so its Close is counted. A failed GetWriter is passed on unchanged.
        return std::make_unique<Writer>(std::move(*w), this);
    }
    int closes = 0;

private:
    class Writer final : public bowl::EntryWriter {
    public:
        Writer(std::unique_ptr<bowl::EntryWriter> w, CountingBowl* owner) : w_(std::move(w)), owner_(owner) {}
        Result<> Write(std::span<const std::uint8_t> d) override { return w_->Write(d); }
        [[nodiscard]] std::int64_t Tell() const override { return w_->Tell(); }
        Result<> Finalize() override { return w_->Finalize(); }
        Result<std::int64_t> Resume(const bowl::WriterCheckpoint* c) override { return w_->Resume(c); }
        Result<bowl::WriterCheckpoint> Save() override { return w_->Save(); }
        Result<> Close() override {
            ++owner_->closes;
            // The inner writer is closed before the injected error is returned, so the real close
            // always happens.
            auto r = w_->Close();
            if (!owner_->close_error_.empty()) return fail(owner_->close_error_);
            return r;
        }

    private:
        std::unique_ptr<bowl::EntryWriter> w_;
        CountingBowl* owner_;
    };
    std::unique_ptr<bowl::Bowl> inner_;
    std::string close_error_;
};

// Asks to save from the nth chance on and stops at the first save, keeping
// its checkpoint (the reader has one from the read after the first ask).
class StopAt final : public patcher::SaveConsumer {
public:
    explicit StopAt(int n) : n_(n) {}
    // n counts down on every ask. With n = 3 the first two asks answer false and the third and
    // later answer true.
    bool ShouldSave() override { return --n_ <= 0; }
    Result<patcher::AfterSaveAction> Save(const patcher::Checkpoint& c) override {
        saved = c;
        // Stop tells the patcher to end the run after this save.
        return patcher::AfterSaveAction::Stop;
    }
    std::optional<patcher::Checkpoint> saved;

private:
    int n_;
};

TEST(BsdiffPatch, WriterClosedOnceAndSavedSeriesResume) {
    const std::string old = random_bytes(50'000, 6);
    // next is built from a prefix, a new middle, a shortened tail and a repeat of the start,
    // giving several controls.
    std::string next = old.substr(0, 20'000) + "a new middle" + old.substr(25'000) + old.substr(0, 3000);
    const auto controls = bsdiff_test::encode(old, next);
    // At least three controls, so that a save at the third chance can fall inside the series.
    ASSERT_GE(controls.size(), 3u);
    pwr::BsdiffHeader header;
    const auto end = sync_op(pwr::SyncOp::HEY_YOU_DID_IT);
    const std::string patch =
        make_patch(static_cast<std::int64_t>(old.size()), static_cast<std::int64_t>(next.size()),
                   series_of(header, controls, &end));

    TempDir old_dir;
    stow_test::write_file(old_dir / "a.bin", old);
    // One patching run over the real patcher and fresh bowl, with a counting bowl between.
    auto run = [&](const std::string& out, patcher::SaveConsumer* sc, const patcher::Checkpoint* cp,
                   std::string close_error, int* closes, std::vector<std::string>* debug = nullptr) -> std::string {
        Consumer consumer;
        consumer.on_message = [&](std::string_view, std::string_view text) {
            if (debug) debug->emplace_back(text);
        };
        auto p = patcher::New(wire::memory_source(patch), &consumer);
        EXPECT_TRUE(p);
        fspool::FsPool pool((*p)->GetTargetContainer(), old_dir.str());
        auto fresh = bowl::NewFreshBowl({(*p)->GetTargetContainer(), (*p)->GetSourceContainer(), &pool, out});
        EXPECT_TRUE(fresh);
        CountingBowl counting(std::move(*fresh), std::move(close_error));
        (*p)->SetSaveConsumer(sc);
        // The counting bowl sits between the patcher and the fresh bowl, so every writer close
        // passes through it.
        auto r = (*p)->Resume(cp, pool, counting);
        *closes = counting.closes;
        return r ? "" : r.error().message;
    };

    int closes = 0;
    {
        TempDir out;
        // The injected close error becomes the run's error, and the writer is still closed exactly
        // once.
        EXPECT_EQ(run(out.str(), nullptr, nullptr, "disk full on close", &closes), "disk full on close");
        EXPECT_EQ(closes, 1);
    }
    {
        // Saved before the third control, then resumed by a new patcher.
        TempDir out;
        StopAt stop(3);
        // Stopping after a save is reported through the error path with this text.
        EXPECT_EQ(run(out.str(), &stop, nullptr, {}, &closes), "patching was stopped after save!");
        EXPECT_EQ(closes, 1);
        ASSERT_TRUE(stop.saved && stop.saved->BsdiffCheckpoint);
        EXPECT_EQ(stop.saved->Kind, patcher::FileKind::Bsdiff);
        const auto& bc = *stop.saved->BsdiffCheckpoint;
        EXPECT_EQ(bc.TargetIndex, 0);
        // The writer had already written bytes when the checkpoint was taken.
        EXPECT_GT(bc.WriterCheckpoint.Offset, 0);

        std::vector<std::string> debug;
        // The resumed run writes into the same output directory and continues b.bin from the
        // checkpoint.
        EXPECT_EQ(run(out.str(), nullptr, &*stop.saved, {}, &closes, &debug), "");
        EXPECT_EQ(stow_test::read_file(out / "b.bin"), next);
        // The resume message gives the writer offset and the full new size, both formatted with
        // format_bytes.
        EXPECT_NE(std::find(debug.begin(), debug.end(),
                            "↺ Resuming bsdiff entry @ " + format_bytes(bc.WriterCheckpoint.Offset) + " / " +
                                format_bytes(static_cast<std::int64_t>(next.size()))),
                  debug.end());
    }
}

}  // namespace
