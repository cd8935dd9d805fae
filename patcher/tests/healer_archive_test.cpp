// The archive healer: spec parsing, wounds taken directly, and a damaged tree
// healed through a real validation from a ZIP archive made at test time.
#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pelto/pwr/healer.hpp"
#include "pelto/pwr/signature.hpp"
#include "pelto/pwr/validate.hpp"
#include "stow/container/container.hpp"
#include "stow/pools/fspool/fspool.hpp"
#include "stow_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelto;
using pwr::MakeWound;
using pwr::WoundKind;
using stow_test::read_file;
using stow_test::TempDir;
using stow_test::write_file;

// Seeded, so the same seed and length give the same bytes, which the tests compare with healed
// files.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Zips every regular file below dir, under its slash-separated relative path.
void zip_tree(const fs::path& dir, const fs::path& zip_path) {
    int err = 0;
    // ZIP_TRUNCATE empties any archive already at this path.
    zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // is_regular_file follows links, so the second check keeps symlinks out of the archive;
        // folders are never regular files, so they are left out too.
        if (!e.is_regular_file() || e.is_symlink()) continue;
        // Entry names are relative to dir and use forward slashes, matching container paths such
        // as data/big.bin.
        const std::string rel = fs::relative(e.path(), dir).generic_string();
        // A start of 0 and a length of -1 take the whole file.
        zip_source_t* src = zip_source_file(z, e.path().c_str(), 0, -1);
        ASSERT_NE(src, nullptr);
        ASSERT_GE(zip_file_add(z, rel.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    // zip_close writes the entries out, and a nonzero result means the archive cannot be used.
    ASSERT_EQ(zip_close(z), 0);
}

// Walks a folder into a container and records a failed walk as a test failure.
container::Container walk(const fs::path& dir) {
    auto c = container::WalkDir(dir.string());
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
}

// Feeds wounds to a healer's Do, as a validation's consumer task would.
struct HealRun {
    std::vector<std::string> debug;
    std::vector<double> progress;
    Result<> result;
};

HealRun heal_with(pwr::Healer& healer, const container::Container& c, const std::vector<pwr::Wound>& wounds,
                  const Context& ctx = Context::background()) {
    // Collects the text of every message and every progress value the healer reports.
    HealRun run;
    Consumer consumer;
    consumer.on_message = [&](std::string_view, std::string_view text) { run.debug.emplace_back(text); };
    consumer.on_progress = [&](double p) { run.progress.push_back(p); };
    // The consumer is set before Do, so messages about the first wound are caught.
    healer.SetConsumer(consumer);
    // With room for 1024 wounds the sends here never block, and closing the channel lets Do finish
    // once it has drained it.
    pwr::WoundChan chan(1024);
    for (const auto& w : wounds) chan.send(w);
    chan.close();
    run.result = healer.Do(ctx, c, chan);
    return run;
}

// The signature of a healthy tree on disk.
pwr::SignatureInfo sign(const fs::path& dir) {
    // Walks and hashes a healthy tree; if hashing fails, the failure is recorded and the hash list
    // is left empty.
    auto c = std::make_shared<const container::Container>(walk(dir));
    auto pool = fspool::New(c, dir.string());
    auto hashes = pwr::ComputeSignature(Context::background(), *c, *pool, silent_consumer());
    EXPECT_TRUE(hashes) << hashes.error().message;
    return {c, hashes ? std::move(*hashes) : std::vector<wsync::BlockHash>{}};
}

// A validation of target that heals what it finds from the archive.
Result<> heal_by_validation(const fs::path& target, const pwr::SignatureInfo& sig, const fs::path& zip,
                            Consumer* outer = nullptr) {
    pwr::ValidatorContext heal;
    heal.Consumer = outer;
    // The spec has the form type, comma, archive path, which NewHealer parses.
    heal.HealPath = "archive," + zip.string();
    // Builds a healer from the spec and folder it is given and hands it the consumer, so healing
    // messages reach outer.
    heal.NewHealer = [&](const std::string& spec, const std::string& dir,
                         const Consumer& consumer) -> Result<std::unique_ptr<pwr::WoundsConsumer>> {
        auto h = pwr::NewHealer(spec, dir);
        if (!h) return std::unexpected(h.error());
        (*h)->SetConsumer(consumer);
        return std::unique_ptr<pwr::WoundsConsumer>(std::move(*h));
    };
    return heal.Validate(Context::background(), target.string(), sig);
}

TEST(HealerArchive, SpecParsing) {
    struct Case {
        std::string spec, archive_path, error;
    };
    // Only the first comma splits the type from the path, so a comma inside the path is kept. A
    // spec without a comma and an unknown type each fail with their own message.
    const Case cases[] = {
        {"archive,/srv/healthy.zip", "/srv/healthy.zip", ""},
        {"archive,a,b.zip", "a,b.zip", ""},
        {"archive", "", "Invalid healer spec: expected 'type,url' but got 'archive'"},
        {"manifest,https://example.invalid/m", "", "Manifest healer: stub"},
        {"tarball,x.tar", "", "Unknown healer type tarball"},
    };
    for (const auto& c : cases) {
        auto h = pwr::NewHealer(c.spec, "/target");
        if (!c.error.empty()) {
            ASSERT_FALSE(h) << c.spec;
            EXPECT_EQ(h.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(h) << h.error().message;
        // An archive spec yields an ArchiveHealer that keeps the archive path and the target
        // folder.
        auto* a = dynamic_cast<pwr::ArchiveHealer*>(h->get());
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->ArchivePath, c.archive_path);
        EXPECT_EQ(a->Target, "/target");
    }
}

TEST(HealerArchive, RepairsEachWoundKind) {
    TempDir tmp;
    const fs::path healthy = tmp / "healthy";
    const fs::path target = tmp / "target";
    const std::string big = random_bytes(200'000, 1);
    write_file(healthy / "data/big.bin", big);
    write_file(healthy / "small.txt", "hello");
    fs::create_directories(healthy / "levels");
    fs::create_symlink("data/big.bin", healthy / "link");
    zip_tree(healthy, tmp / "healthy.zip");
    const auto c = walk(healthy);

    // Damage: a corrupted file, a file where the directory belongs, a directory
    // with contents where the link belongs.
    fs::copy(healthy, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::string bad = big;
    // One flipped bit in each 65536-byte block: offsets 10, 70000 and 150000 fall in blocks 0, 1
    // and 2.
    bad[10] ^= 1;
    bad[70'000] ^= 1;
    bad[150'000] ^= 1;
    write_file(target / "data/big.bin", bad);
    // levels becomes a file and link becomes a folder with contents, the two type clashes the
    // healer has to clear.
    fs::remove(target / "levels");
    write_file(target / "levels", "not a dir");
    fs::remove(target / "link");
    write_file(target / "link/inner/file", "x");

    // Wound indexes are positions in the container's files, dirs or symlinks list, so each one is
    // looked up by path.
    auto index_of = [](const auto& list, const std::string& path) {
        for (int i = 0; i < list.size(); ++i)
            if (list[i].path() == path) return static_cast<std::int64_t>(i);
        ADD_FAILURE() << path;
        return std::int64_t{-1};
    };
    const auto big_i = index_of(c.files(), "data/big.bin");
    const auto small_i = index_of(c.files(), "small.txt");
    const auto levels_i = index_of(c.dirs(), "levels");
    const auto link_i = index_of(c.symlinks(), "link");

    auto h = pwr::NewHealer("archive," + (tmp / "healthy.zip").string(), target.string());
    ASSERT_TRUE(h);
    // The three FILE wounds cover 0..65536, 65536..131072 and 131072..200000 of big.bin; small.txt
    // gets a CLOSED_FILE wound over its five bytes.
    auto run = heal_with(**h, c,
                         {
                             MakeWound(WoundKind::DIR, levels_i),
                             MakeWound(WoundKind::SYMLINK, link_i),
                             MakeWound(WoundKind::FILE, big_i, 0, 65536),
                             MakeWound(WoundKind::FILE, big_i, 65536, 131072),
                             MakeWound(WoundKind::FILE, big_i, 131072, 200'000),
                             MakeWound(WoundKind::CLOSED_FILE, small_i, 0, 5),
                         });
    ASSERT_TRUE(run.result) << run.result.error().message;

    EXPECT_EQ(read_file(target / "data/big.bin"), big);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(target / "levels")));
    ASSERT_TRUE(fs::is_symlink(target / "link"));
    EXPECT_EQ(fs::read_symlink(target / "link"), "data/big.bin");

    // Three wounds of one file: rewritten once.
    EXPECT_EQ(std::count_if(run.debug.begin(), run.debug.end(),
                            [](const std::string& d) { return d.starts_with("Healing (data/big.bin)"); }),
              1);
    const std::string t = target.string();
    // 195.31 KiB is 200000 / 1024 = 195.3125, printed with two decimals.
    for (const std::string& want : {
             "For dir wound, found file/symlink (" + t + "/levels), removing",
             "For dir wound, doing MkdirAll (" + t + "/levels)",
             "For symlink wound, found dir (" + t + "/link), doing RemoveAll",
             "For symlink wound, doing Symlink (" + t + "/link) => (data/big.bin)",
             std::string("Healing (data/big.bin) 195.31 KiB"),
         })
        EXPECT_NE(std::find(run.debug.begin(), run.debug.end(), want), run.debug.end()) << want;

    EXPECT_TRUE((*h)->HasWounds());
    // 200000 is the three FILE ranges summed: 65536 + 65536 + 68928.
    EXPECT_EQ((*h)->TotalCorrupted(), 200'000);
    EXPECT_EQ((*h)->TotalHealed(), 200'000);
    ASSERT_FALSE(run.progress.empty());
    EXPECT_DOUBLE_EQ(run.progress.back(), 1.0);  // healed plus healthy bytes cover the tree
}

TEST(HealerArchive, Failures) {
    TempDir tmp;
    const fs::path healthy = tmp / "healthy";
    write_file(healthy / "a.txt", "alpha");
    zip_tree(healthy, tmp / "healthy.zip");
    const auto c = walk(healthy);

    // Copies of the healthy container, each altered to cause one failure.
    container::Container escaping = c;
    auto* l = escaping.add_symlinks();
    l->set_path("out");
    l->set_dest("../../etc/passwd");
    container::Container truncated = c;  // the archive holds fewer bytes than the signature says
    // The archive holds five bytes of a.txt, but the signature now claims six.
    truncated.mutable_files(0)->set_size(6);

    const Context cancelled = Context::cancellable();
    // Cancelled before use, so the healer sees it already cancelled.
    cancelled.cancel();

    struct Case {
        const char* name;
        std::string archive;
        const container::Container* c;
        pwr::Wound wound;
        const Context* ctx;
        std::string error;
    };
    const std::string zip = (tmp / "healthy.zip").string();
    // Each case pairs one wound with the container and context that make it fail, together with
    // the exact message expected.
    const Case cases[] = {
        {"missing archive", (tmp / "nope.zip").string(), &c, MakeWound(WoundKind::FILE, 0, 0, 5), nullptr,
         "open " + (tmp / "nope.zip").string() + ": No such file or directory"},
        {"unknown kind", zip, &c, MakeWound(static_cast<WoundKind>(9), 0), nullptr, "Unknown wound kind: 9"},
        {"cancelled", zip, &c, MakeWound(WoundKind::DIR, 0), &cancelled, "cancelled"},
        {"link leaving the tree", zip, &escaping, MakeWound(WoundKind::SYMLINK, 0), nullptr,
         "refusing symlink (out) to (../../etc/passwd): target leads outside the tree"},
        {"archive entry shorter than signed", zip, &truncated, MakeWound(WoundKind::FILE, 0, 0, 6), nullptr,
         "healed 'a.txt' is 5 bytes, but the signature expects 6"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case gets a fresh, empty target, so one failure's leftovers cannot affect the next.
        TempDir target;
        auto h = pwr::NewHealer("archive," + k.archive, target.str());
        ASSERT_TRUE(h);
        auto run = heal_with(**h, *k.c, {k.wound}, k.ctx ? *k.ctx : Context::background());
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().message, k.error);
        // A refused link must leave nothing behind, which is checked by the target staying empty.
        if (k.wound.kind() == WoundKind::SYMLINK) {
            EXPECT_TRUE(fs::is_empty(target.path()));  // no link made
        }
    }
}

// A small archive can inflate to far more than the signature allows, whether the
// entry is honestly large or claims the signed size: the rewrite stops one byte
// past that size and the file on disk never grows beyond it.
TEST(HealerArchive, NeverWritesPastTheSignedSize) {
    TempDir tmp;
    // Four MiB of zeros compresses to a small entry, so a tiny archive inflates far past the six
    // signed bytes.
    write_file(tmp / "healthy/a.txt", std::string(4 << 20, '\0'));
    zip_tree(tmp / "healthy", tmp / "large.zip");
    // The same archive with the entry's size fields saying 6 bytes.
    std::string lying = read_file(tmp / "large.zip");
    const auto put_u32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) lying[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    };
    // Finds the entry's local header and its central directory record by their signatures.
    const auto local = lying.find("PK\x03\x04");
    const auto central = lying.find("PK\x01\x02");
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    // The uncompressed-size field sits 22 bytes into the local header and 24 bytes into the
    // central record; both now claim 6.
    put_u32(local + 22, 6);
    put_u32(central + 24, 6);
    write_file(tmp / "lying.zip", lying);
    // The archive stays small, so what is bounded is the inflated output rather than the archive
    // size.
    ASSERT_LT(fs::file_size(tmp / "large.zip"), 64u << 10);

    container::Container c = walk(tmp / "healthy");
    // The signature expects 6 bytes, while the entry really inflates to 4 MiB.
    c.mutable_files(0)->set_size(6);
    for (const char* archive : {"large.zip", "lying.zip"}) {
        SCOPED_TRACE(archive);
        TempDir target;
        auto h = pwr::NewHealer("archive," + (tmp / archive).string(), target.str());
        ASSERT_TRUE(h);
        auto run = heal_with(**h, c, {MakeWound(WoundKind::FILE, 0, 0, 6)});
        ASSERT_FALSE(run.result);
        // Reading stops at 7 bytes, one past the signed size, which is enough to show the entry is
        // too long without inflating the rest.
        EXPECT_EQ(run.result.error().message, "healed 'a.txt' is 7 bytes, but the signature expects 6");
        // Whatever the healer left on disk is no larger than the signed size.
        EXPECT_LE(fs::file_size(target / "a.txt"), 6u);
    }
}

TEST(HealerArchive, LockMapHoldsTheRewrite) {
    TempDir tmp;
    write_file(tmp / "healthy/a.txt", "alpha");
    zip_tree(tmp / "healthy", tmp / "healthy.zip");
    const auto c = walk(tmp / "healthy");
    TempDir target;
    auto h = pwr::NewHealer("archive," + (tmp / "healthy.zip").string(), target.str());
    ASSERT_TRUE(h);
    // A lock channel with capacity one; the rewrite of file 0 waits until a value is sent on it.
    auto lock = std::make_shared<pwr::Chan<bool>>(1);
    (*h)->SetLockMap({lock});
    // After 50 ms the file must still be absent, showing the rewrite is held; the send then
    // releases it.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(fs::exists(target / "a.txt"));  // still held
        lock->send(true);
    });
    auto run = heal_with(**h, c, {MakeWound(WoundKind::FILE, 0, 0, 5)});
    // Joined before the asserts, so the thread never outlives the target and lock it uses.
    release.join();
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(read_file(target / "a.txt"), "alpha");
}

TEST(HealerArchive, ValidationHealsADamagedTree) {
    TempDir tmp;
    const fs::path healthy = tmp / "healthy";
    const fs::path target = tmp / "target";
    // The healthy tree holds a 300000-byte file, an empty file, a small file, a nested empty
    // folder and a link.
    write_file(healthy / "data/big.bin", random_bytes(300'000, 2));
    write_file(healthy / "data/empty.bin", "");
    write_file(healthy / "readme.txt", "read me");
    fs::create_directories(healthy / "saves/slot1");
    fs::create_symlink("readme.txt", healthy / "README");
    zip_tree(healthy, tmp / "healthy.zip");
    const auto sig = sign(healthy);

    fs::copy(healthy, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::string big = read_file(target / "data/big.bin");
    // big.bin is corrupted at 100000 and also cut to 250000 bytes; readme.txt and saves are
    // removed, and the README link is replaced by a folder.
    big[100'000] ^= 0xff;
    write_file(target / "data/big.bin", big.substr(0, 250'000));
    fs::remove(target / "readme.txt");
    fs::remove_all(target / "saves");
    fs::remove(target / "README");
    fs::create_directories(target / "README");

    std::vector<std::string> healing;
    Consumer outer;
    outer.on_message = [&](std::string_view, std::string_view text) {
        // Keeps only the per-file healing lines and drops folder and link messages.
        if (text.starts_with("Healing (")) healing.emplace_back(text);
    };
    auto healed = heal_by_validation(target, sig, tmp / "healthy.zip", &outer);
    ASSERT_TRUE(healed) << healed.error().message;
    // Sorted because the two files may be healed in either order.
    std::sort(healing.begin(), healing.end());
    // 292.97 KiB is 300000 / 1024 = 292.96875 rounded, so the whole of big.bin is rewritten; the
    // empty file needed nothing and is not listed.
    EXPECT_EQ(healing, (std::vector<std::string>{"Healing (data/big.bin) 292.97 KiB", "Healing (readme.txt) 7 B"}));

    pwr::ValidatorContext check;
    // A second validation with no healer, stopping at the first fault, shows the healed tree now
    // matches the signature.
    check.FailFast = true;
    auto verified = check.Validate(Context::background(), target.string(), sig);
    EXPECT_TRUE(verified) << verified.error().message;
}

// A folder replaced by a plain file or by a link, with entries expected below it:
// the set-up's case fixing must let healing go on to replace it with the folder
// (a link is removed, never followed).
TEST(HealerArchive, ValidationHealsAFolderReplacedByAFileOrALink) {
    TempDir tmp;
    const fs::path healthy = tmp / "healthy";
    write_file(healthy / "sub/deeper/a.txt", "alpha");
    write_file(healthy / "sub/b.txt", "beta");
    zip_tree(healthy, tmp / "healthy.zip");
    const auto sig = sign(healthy);
    // A file outside the target with the same name as one in the tree; following the link at sub
    // during healing would overwrite it.
    write_file(tmp / "elsewhere/b.txt", "not mine");

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    // Each damage is applied to target/sub in an otherwise empty target, so every other entry is
    // missing as well.
    const Case cases[] = {
        {"file", [](const fs::path& sub) { write_file(sub, "in the way"); }},
        {"link", [&](const fs::path& sub) { fs::create_directory_symlink(tmp / "elsewhere", sub); }},
        {"file one level down",
         [](const fs::path& sub) {
             write_file(sub / "b.txt", "beta");
             write_file(sub / "deeper", "in the way");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir target;
        c.damage(target / "sub");
        auto healed = heal_by_validation(target.path(), sig, tmp / "healthy.zip");
        ASSERT_TRUE(healed) << healed.error().message;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(target / "sub")));
        EXPECT_EQ(read_file(target / "sub/deeper/a.txt"), "alpha");
        EXPECT_EQ(read_file(target / "sub/b.txt"), "beta");
        // The outside file keeps its text, so the link was removed rather than written through.
        EXPECT_EQ(read_file(tmp / "elsewhere/b.txt"), "not mine");
    }
}

}  // namespace
