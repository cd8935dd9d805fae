/*
 * Tests the wound types of pwr: how a wound is rendered as text against a container, how
 * AggregateWounds merges runs of file wounds, how the guardian, printer and writer drain a
 * WoundChan, and how the drip writer checks fixed-size blocks before forwarding them. Wounds are
 * made with MakeWound from a kind, an index into the container and, for files, a byte range.
 * CLOSED_FILE entries mark healthy blocks: they end a merge run, and the guardian, printer and
 * writer shown here all skip them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelto/pwr/drip/drip.hpp"
#include "pelto/pwr/onclose/onclose.hpp"
#include "pelto/pwr/wounds.hpp"
#include "pelto/wire/context.hpp"
#include "pelto/wire/source.hpp"
#include "tests/cli_support.hpp"

namespace {

using namespace pelto;
using pwr::MakeWound;
using pwr::Wound;
using pwr::WoundKind;

// One file, one directory and one symlink, each first in its own list, so index 0 resolves to a
// different entry for each wound kind.
pwr::Container sample_container() {
    pwr::Container c;
    auto* f = c.add_files();
    f->set_path("data/a.bin");
    f->set_size(300000);
    auto* d = c.add_dirs();
    d->set_path("data/levels");
    auto* l = c.add_symlinks();
    l->set_path("bin/game");
    l->set_dest("../data/game.bin");
    c.set_size(300000);
    return c;
}

TEST(ValidateWounds, PrettyStrings) {
    const auto c = sample_container();
    struct Case {
        Wound w;
        std::string text;
    };
    // Sizes and offsets up to 1024 bytes print in B without decimals, up to 1024 KiB in KiB, above
    // that in MiB, with two decimals: 1048576 bytes is "1024.00 KiB" but 1048577 is "1.00 MiB". A
    // kind with no name prints its number.
    const Case cases[] = {
        {MakeWound(WoundKind::FILE, 0, 131072, 196608), "~64.00 KiB wound 128.00 KiB into data/a.bin"},
        {MakeWound(WoundKind::FILE, 0, 70000, 100000), "~29.30 KiB wound 68.36 KiB into data/a.bin"},
        {MakeWound(WoundKind::FILE, 0, 0, 1024), "~1024 B wound 0 B into data/a.bin"},
        {MakeWound(WoundKind::FILE, 0, 0, 1048576), "~1024.00 KiB wound 0 B into data/a.bin"},
        {MakeWound(WoundKind::FILE, 0, 1025, 1025 + 1048577), "~1.00 MiB wound 1.00 KiB into data/a.bin"},
        {MakeWound(WoundKind::SYMLINK, 0), "symlink wound (bin/game should point to ../data/game.bin)"},
        {MakeWound(WoundKind::DIR, 0), "directory wound (data/levels should exist)"},
        {MakeWound(static_cast<WoundKind>(7), 0), "unknown wound (7)"},
    };
    for (const auto& k : cases) EXPECT_EQ(pwr::PrettyString(k.w, c), k.text);
}

TEST(ValidateWounds, AggregationMergesFollowingFileWounds) {
    // Trace: CLOSED_FILE 0 passes alone; FILE 1 and 2 merge into 65536..196608; CLOSED_FILE 3
    // flushes that run and passes; FILE 4 to 9 fill a four-block run 4..8, then start 8..10; FILE
    // 2 starts before the pending end 10, so 8..10 is flushed and block 2 comes out at close.
    std::vector<Wound> out;
    // Merged file wounds are capped at four blocks, 262144 bytes.
    auto in = pwr::AggregateWounds([&](const Wound& w) { out.push_back(w); }, 4 * 65536);
    const auto block = [](WoundKind kind, int k) { return MakeWound(kind, 0, k * 65536LL, (k + 1) * 65536LL); };
    in->send(block(WoundKind::CLOSED_FILE, 0));
    in->send(block(WoundKind::FILE, 1));
    in->send(block(WoundKind::FILE, 2));
    in->send(block(WoundKind::CLOSED_FILE, 3));  // a healthy block ends the run
    for (int k = 4; k < 10; ++k) in->send(block(WoundKind::FILE, k));  // cut at 4 blocks
    in->send(block(WoundKind::FILE, 2));  // starts before the pending end: a new run
    in->close();

    const std::vector<Wound> want = {
        block(WoundKind::CLOSED_FILE, 0),
        MakeWound(WoundKind::FILE, 0, 65536, 3 * 65536),
        block(WoundKind::CLOSED_FILE, 3),
        MakeWound(WoundKind::FILE, 0, 4 * 65536, 8 * 65536),
        MakeWound(WoundKind::FILE, 0, 8 * 65536, 10 * 65536),
        block(WoundKind::FILE, 2),
    };
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Protobuf messages have no ==, so wounds are compared by their serialized bytes.
        EXPECT_EQ(out[i].SerializeAsString(), want[i].SerializeAsString()) << i;
    }
}

TEST(ValidateWounds, ConsumersSkipHealthyBlocks) {
    const auto c = sample_container();
    const auto ctx = Context::background();
    {
        pwr::WoundChan ch(16);
        ch.send(MakeWound(WoundKind::CLOSED_FILE, 0, 0, 65536));
        ch.send(MakeWound(WoundKind::DIR, 0));
        ch.send(MakeWound(WoundKind::FILE, 0, 0, 10));
        ch.close();
        // The guardian fails on the first real wound, skipping the healthy block before it, so its
        // error is the directory wound's text.
        pwr::WoundsGuardian g;
        auto r = g.Do(ctx, c, ch);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "directory wound (data/levels should exist)");
        EXPECT_TRUE(g.HasWounds());
    }
    {
        pwr::WoundChan ch(16);
        ch.send(MakeWound(WoundKind::CLOSED_FILE, 0, 0, 65536));
        ch.close();
        pwr::WoundsGuardian g;
        // A channel holding only healthy blocks gives success and no wounds.
        EXPECT_TRUE(g.Do(ctx, c, ch));
        EXPECT_FALSE(g.HasWounds());
    }
    {
        pwr::WoundChan ch(16);
        ch.close();
        // With no consumer the printer fails even on an empty channel.
        pwr::WoundsPrinter p(nullptr);
        auto r = p.Do(ctx, c, ch);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Missing Consumer in WoundsPrinter");
    }
    {
        std::vector<std::string> messages;
        Consumer consumer;
        consumer.on_message = [&](std::string_view level, std::string_view m) {
            messages.push_back(std::string(level) + " " + std::string(m));
        };
        pwr::WoundChan ch(16);
        ch.send(MakeWound(WoundKind::FILE, 0, 0, 10));
        ch.send(MakeWound(WoundKind::CLOSED_FILE, 0, 0, 65536));
        ch.send(MakeWound(WoundKind::FILE, 0, 20, 30));
        ch.close();
        pwr::WoundsPrinter p(&consumer);
        EXPECT_TRUE(p.Do(ctx, c, ch));
        // Only the two FILE wounds count, 10 + 10 bytes; the healthy 64 KiB block is neither
        // printed nor counted.
        EXPECT_EQ(p.TotalCorrupted(), 20);
        EXPECT_EQ(messages, (std::vector<std::string>{"debug ~10 B wound 0 B into data/a.bin",
                                                      "debug ~10 B wound 20 B into data/a.bin"}));
    }
}

TEST(ValidateWounds, WoundsFileLayout) {
    pelto::testing::TempDir tmp;
    const auto c = sample_container();
    const auto ctx = Context::background();
    const std::string path = tmp.str("w.pww");
    {
        pwr::WoundChan ch(4);
        ch.send(MakeWound(WoundKind::CLOSED_FILE, 0, 0, 65536));
        ch.close();
        // With only a healthy block on the channel no file is created at path.
        pwr::WoundsWriter w(path);
        EXPECT_TRUE(w.Do(ctx, c, ch));
        EXPECT_FALSE(std::filesystem::exists(path)) << "no wound, no file";
    }
    pwr::WoundChan ch(4);
    ch.send(MakeWound(WoundKind::DIR, 0));
    ch.send(MakeWound(WoundKind::CLOSED_FILE, 0, 0, 65536));
    ch.send(MakeWound(WoundKind::FILE, 0, 65536, 70000));
    ch.close();
    // The file holds the magic, a WoundsHeader, the container and then the wounds, healthy ones
    // left out.
    pwr::WoundsWriter w(path);
    ASSERT_TRUE(w.Do(ctx, c, ch));
    // 70000 - 65536 = 4464 bytes from the single file wound; the directory wound adds nothing.
    EXPECT_EQ(w.TotalCorrupted(), 70000 - 65536);

    const std::string bytes = pelto::testing::read_file(path);
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(bytes.substr(0, 5), std::string("\x03\x5F\xEF\x0F\x00", 5));
    auto rc = wire::NewReadContext(wire::memory_source(bytes));
    ASSERT_TRUE(rc->ExpectMagic(pwr::kWoundsMagic));
    pwr::WoundsHeader header;
    ASSERT_TRUE(rc->ReadMessage(header));
    pwr::Container back;
    ASSERT_TRUE(rc->ReadMessage(back));
    EXPECT_EQ(back.SerializeAsString(), c.SerializeAsString());
    Wound w1, w2, w3;
    ASSERT_TRUE(rc->ReadMessage(w1));
    ASSERT_TRUE(rc->ReadMessage(w2));
    EXPECT_EQ(w1.kind(), WoundKind::DIR);
    EXPECT_EQ(w2.start(), 65536);
    EXPECT_FALSE(rc->ReadMessage(w3)) << "healthy blocks are not written";
}

// Collects what reaches the end of a writer chain.
class SinkWriter final : public stow::WriteCloser {
public:
    // Points at the test's own string and flag, so what arrives stays readable after ownership of
    // the writer moves into the chain.
    explicit SinkWriter(std::string* bytes, bool* closed) : bytes_(bytes), closed_(closed) {}
    // Accepts every byte and reports all of them written.
    Result<std::size_t> write(std::span<const std::uint8_t> data) override {
        bytes_->append(reinterpret_cast<const char*>(data.data()), data.size());
        return data.size();
    }
    Result<> close() override {
        *closed_ = true;
        return {};
    }

private:
    std::string* bytes_;
    bool* closed_;
};

TEST(ValidateWounds, DripCutsBlocksAndChecksEachBeforePassingItOn) {
    std::string passed;
    bool inner_closed = false;
    std::vector<std::string> steps;
    // The onclose writer records "before" and "after" when it is closed, showing when the drip
    // writer closes its inner writer.
    auto inner = std::make_unique<pwr::onclose::Writer>(
        std::make_unique<SinkWriter>(&passed, &inner_closed), [&] { steps.push_back("before"); },
        [&] { steps.push_back("after"); });
    // Bytes are cut into 4-byte blocks and each is handed to the check; a block is passed on only
    // when the check succeeds.
    pwr::drip::Writer drip(4, std::move(inner), [&](std::span<const std::uint8_t> block) -> Result<> {
        std::string b(block.begin(), block.end());
        steps.push_back("block " + b);
        if (b == "bad!") return fail("refused");
        return {};
    });
    const std::string first = "abcdefghij";
    // Ten bytes: two full blocks are checked and passed at once, the last two bytes wait for more.
    ASSERT_TRUE(drip.write({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()}));
    EXPECT_EQ(passed, "abcdefgh");
    // close checks and passes the short final block "ij", then closes the inner writer, firing its
    // hooks.
    ASSERT_TRUE(drip.close());
    EXPECT_EQ(passed, "abcdefghij");
    EXPECT_TRUE(inner_closed);
    EXPECT_EQ(steps, (std::vector<std::string>{"block abcd", "block efgh", "block ij", "before", "after"}));

    std::string passed2;
    bool closed2 = false;
    pwr::drip::Writer failing(4, std::make_unique<SinkWriter>(&passed2, &closed2),
                              [](std::span<const std::uint8_t>) -> Result<> { return fail("refused"); });
    const std::string data = "wxyz";
    // The check's error comes back from write with its message unchanged.
    auto r = failing.write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "refused");
    EXPECT_EQ(passed2, "") << "a refused block is not passed on";
}

}  // namespace
