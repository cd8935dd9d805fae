/*
 * Tests the stow streams and pools against real files in temporary trees. These are the buffered
 * FileReader, the filesystem pool that reads and writes under a base directory, the zip pool that
 * serves entries of an archive, the null pool, and pools::New, which picks among them by the base
 * path. Containers are built by hand with consecutive offsets, and zip archives are written with
 * libzip so that entry names and kinds can be controlled. Reads go through small helpers that
 * check every result.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <vector>

#include "stow/pools/fspool/fspool.hpp"
#include "stow/pools/nullpool/nullpool.hpp"
#include "stow/pools/pools.hpp"
#include "stow/pools/zippool/zippool.hpp"
#include "stow_fixture.hpp"

using namespace pelto;
using stow_test::read_file;
using stow_test::TempDir;
using stow_test::write_file;
namespace fs = std::filesystem;

namespace {

// Lays the files end to end. For sizes 10 and 4, the offsets are 0 and 10 and the container size
// is 14. Every file gets mode 0644.
std::shared_ptr<container::Container> files_container(const std::vector<std::pair<std::string, std::int64_t>>& files) {
    auto c = std::make_shared<container::Container>();
    std::int64_t offset = 0;
    for (const auto& [path, size] : files) {
        auto* f = c->add_files();
        f->set_path(path);
        f->set_size(size);
        f->set_mode(0644);
        f->set_offset(offset);
        offset += size;
    }
    c->set_size(offset);
    return c;
}

std::string read_n(stow::Reader& r, std::size_t n) {
    std::string out(n, '\0');
    // read_full is expected to fill all n bytes. On failure the test is marked failed, but the
    // string is still returned so that the comparison which follows also reports.
    auto ok = stow::read_full(r, std::span(reinterpret_cast<std::uint8_t*>(out.data()), n));
    EXPECT_TRUE(ok) << ok.error().message;
    return out;
}

std::string read_all(stow::Reader& r) {
    std::string out;
    // A seven-byte buffer makes reads end at odd offsets, so stream code is exercised across many
    // calls and buffer boundaries.
    std::vector<std::uint8_t> buf(7);
    for (;;) {
        auto n = r.read(buf);
        EXPECT_TRUE(n);
        // Stops on the first error or at a zero-length read, which is taken as the end of the
        // stream.
        if (!n || *n == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

struct ZipEntry {
    std::string name;
    std::string content;
    enum { file, dir, symlink } kind = file;
};

void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& e : entries) {
        zip_int64_t idx;
        if (e.kind == ZipEntry::dir) {
            idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // With freep set to 0, libzip does not take ownership of the content buffer. The
            // entries vector outlives zip_close, which is where the data is read.
            zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
            idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        }
        ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
        if (e.kind == ZipEntry::symlink) {
            // The Unix mode goes in the high 16 bits of the external attributes. 0120777 marks the
            // entry as a symbolic link with all permission bits, so its content is the link
            // target.
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(0120777) << 16);
        }
    }
    ASSERT_EQ(zip_close(z), 0);
}

}  // namespace

TEST(StowStreams, FileReaderSmallAndLargeReadsAndSeeks) {
    TempDir t;
    std::string content(200000, '\0');
    // The pattern repeats every 251 bytes, so a read from the wrong offset shows as a mismatch.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    write_file(t / "big", content);
    auto r = stow::FileReader::open((t / "big").string());
    ASSERT_TRUE(r);
    auto& f = **r;
    EXPECT_EQ(read_n(f, 3), content.substr(0, 3));               // buffered
    EXPECT_EQ(read_n(f, 100000), content.substr(3, 100000));     // drains buffer, then direct
    // After 3 + 100000 bytes have been read, stepping back 50 leaves the position at 99953.
    ASSERT_TRUE(f.seek(-50, stow::kSeekCur));
    EXPECT_EQ(read_n(f, 10), content.substr(99953, 10));
    // Five before the end of 200000 is 199995, which seek returns as the new position.
    ASSERT_EQ(*f.seek(-5, stow::kSeekEnd), 199995);
    EXPECT_EQ(read_all(f), content.substr(199995));
    std::string at(4, '\0');
    auto n = f.read_at(std::span(reinterpret_cast<std::uint8_t*>(at.data()), 4), 1000);
    ASSERT_TRUE(n);
    EXPECT_EQ(at, content.substr(1000, 4));
    EXPECT_EQ(*f.size(), 200000);
    // A target before the start is an error, and a second close fails.
    EXPECT_FALSE(f.seek(-1, stow::kSeekSet));
    EXPECT_TRUE(f.close());
    EXPECT_FALSE(f.close());
}

TEST(StowFsPool, ReadersSwitchAndRewind) {
    TempDir t;
    write_file(t / "data/Levels/a.bin", "0123456789");
    write_file(t / "b.bin", "bbbb");
    auto c = files_container({{"data/Levels/a.bin", 10}, {"b.bin", 4}});
    fspool::FsPool pool(c, t.str());
    EXPECT_EQ(*pool.GetPath(0), (t / "data/Levels/a.bin").string());
    EXPECT_EQ(*pool.GetRelativePath(0), "data/Levels/a.bin");
    EXPECT_EQ(pool.GetSize(1), 4);

    // A reader and a read seeker for the same index share one open file. GetReadSeeker keeps its
    // position, while GetReader starts the file again from zero.
    auto r0 = pool.GetReader(0);
    ASSERT_TRUE(r0);
    EXPECT_EQ(read_n(**r0, 5), "01234");
    auto rs0 = pool.GetReadSeeker(0);  // same file, where it stands
    ASSERT_TRUE(rs0);
    EXPECT_EQ(read_n(**rs0, 2), "56");
    auto again = pool.GetReader(0);  // rewound
    EXPECT_EQ(read_n(**again, 3), "012");
    auto r1 = pool.GetReader(1);
    EXPECT_EQ(read_all(**r1), "bbbb");
    auto back = pool.GetReadSeeker(0);  // reopened at its start
    EXPECT_EQ(read_n(**back, 2), "01");
    // Close may be called twice and does not end the pool, since readers can still be taken
    // afterwards. An index past the container's files is an error.
    EXPECT_TRUE(pool.Close());
    EXPECT_TRUE(pool.Close());
    EXPECT_EQ(read_n(**pool.GetReader(1), 4), "bbbb");
    EXPECT_FALSE(pool.GetReader(7));
}

TEST(StowFsPool, RefusesPathsThatLeaveTheTree) {
    TempDir t;
    write_file(t / "secret", "s");
    // Escapes through "..", an absolute path, empty and "." names, an embedded NUL and a name that
    // is not valid UTF-8 must all be rejected before anything is created. The base directory
    // itself must never appear.
    const std::string bad[] = {"../secret", "a/../../secret", "/etc/passwd", "", ".", std::string("x\0y", 3),
                               "bad\xc3"};
    for (const auto& path : bad) {
        auto c = files_container({{path, 1}});
        fspool::FsPool pool(c, (t / "tree").string());
        EXPECT_FALSE(pool.GetPath(0)) << path;
        EXPECT_FALSE(pool.GetReader(0)) << path;
        EXPECT_FALSE(pool.GetWriter(0)) << path;
        EXPECT_FALSE(fs::exists(t / "tree")) << path;
    }
    EXPECT_EQ(read_file(t / "secret"), "s");
}

TEST(StowFsPool, WriterReplacesDirsAndLinksButNeverFollowsThem) {
    TempDir t;
    const auto base = t / "tree";
    const auto outside = t / "outside";
    write_file(outside / "victim", "precious");
    write_file(base / "was_dir/inner/x", "x");
    fs::create_symlink(outside / "victim", base / "was_link");
    fs::create_directory_symlink(outside, base / "planted");
    // The cases are a directory and a file link where files should go, a directory link on the
    // path to a file, and a file whose parents do not exist yet.
    auto c = files_container({{"was_dir", 3}, {"was_link", 3}, {"planted/victim", 3}, {"new/deep/f", 3}});
    c->mutable_files(3)->set_mode(0700);
    fspool::FsPool pool(c, base.string());

    // Opens, writes and closes, returning the first error so that tests can check its message.
    auto write = [&](int i, const std::string& text) -> pelto::Result<> {
        auto w = pool.GetWriter(i);
        if (!w) return std::unexpected(w.error());
        auto n = (*w)->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!n) return std::unexpected(n.error());
        return (*w)->close();
    };
    ASSERT_TRUE(write(0, "one"));
    // symlink_status checks the entry itself. The directory and the link are replaced by plain
    // files rather than written through.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base / "was_dir")));
    EXPECT_EQ(read_file(base / "was_dir"), "one");
    ASSERT_TRUE(write(1, "two"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base / "was_link")));
    EXPECT_EQ(read_file(outside / "victim"), "precious");

    // A link among the parent directories is not replaced. The write fails, naming the link, and
    // nothing outside the tree changes.
    auto through = write(2, "bad");
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().message, "refusing to follow symbolic link " + (base / "planted").string());
    EXPECT_EQ(read_file(outside / "victim"), "precious");

    ASSERT_TRUE(write(3, "new"));
    EXPECT_EQ(read_file(base / "new/deep/f"), "new");

    // A missing base directory is created with the file's parents.
    fspool::FsPool fresh(c, (t / "fresh/out").string());
    auto w = fresh.GetWriter(3);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_TRUE((*w)->close());
    EXPECT_TRUE(fs::is_regular_file(t / "fresh/out/new/deep/f"));
    // Entry 3 asks for 0700, yet the file written into base is expected at 0744, with read bits
    // for group and others added.
    EXPECT_EQ(fs::status(base / "new/deep/f").permissions(), fs::perms(0744));
}

TEST(StowPools, NewPicksThePoolByBasePath) {
    TempDir t;
    write_file(t / "dir/a", "aaa");
    write_file(t / "game.bin", "single");
    // The uppercase extension checks that zip detection ignores case.
    make_zip(t / "Game.ZIP", {{"a", "zipped"}});
    auto c = files_container({{"a", 3}, {"b", 6}});

    auto dir = pools::New(c, (t / "dir").string());
    ASSERT_TRUE(dir);
    EXPECT_NE(dynamic_cast<fspool::FsPool*>(dir->get()), nullptr);
    EXPECT_EQ(read_all(**(*dir)->GetReader(0)), "aaa");

    auto zip = pools::New(c, (t / "Game.ZIP").string());
    ASSERT_TRUE(zip) << zip.error().message;
    ASSERT_NE(dynamic_cast<zippool::ZipPool*>(zip->get()), nullptr);
    EXPECT_EQ(read_all(**(*zip)->GetReader(0)), "zipped");

    // A single regular file becomes an FsPool based at its parent directory. Every index, whatever
    // its container path, reads that one file.
    auto single = pools::New(c, (t / "game.bin").string());
    ASSERT_TRUE(single);
    auto* fp = dynamic_cast<fspool::FsPool*>(single->get());
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->base_path(), t.str());
    EXPECT_EQ(read_all(**(*single)->GetReader(0)), "single");
    EXPECT_EQ(read_all(**(*single)->GetReader(1)), "single");

    // /dev/null gives a pool whose readers fail; its type is not checked.
    auto dev_null = pools::New(c, "/dev/null");
    ASSERT_TRUE(dev_null);
    EXPECT_FALSE((*dev_null)->GetReader(0));

    // A missing path, or a .zip name whose content is not an archive, makes New fail.
    EXPECT_FALSE(pools::New(c, (t / "missing").string()));
    write_file(t / "broken.zip", "not a zip");
    EXPECT_FALSE(pools::New(c, (t / "broken.zip").string()));
}

TEST(StowZipPool, EntryNamesAndStreams) {
    TempDir t;
    // Backslashes, leading "./", doubled slashes, a directory, a symlink and two spellings of
    // "dup" check how entry names are normalised before they are matched to container paths.
    make_zip(t / "a.zip", {
                              {"data\\a.bin", "backslashed"},
                              {"./data//b.bin", "dotted"},
                              {"dir/", "", ZipEntry::dir},
                              {"link", "a.bin", ZipEntry::symlink},
                              {"dup", "first"},
                              {"./dup", "second"},
                          });
    auto archive = zippool::ZipArchive::open((t / "a.zip").string());
    ASSERT_TRUE(archive) << archive.error().message;
    auto c = files_container({{"data/a.bin", 11}, {"data/b.bin", 6}, {"dir", 0}, {"link", 5}, {"dup", 6}, {"nope", 1}});
    zippool::ZipPool pool(c, *archive);

    EXPECT_EQ(read_all(**pool.GetReader(0)), "backslashed");
    EXPECT_EQ(read_all(**pool.GetReader(1)), "dotted");
    // "dup" and "./dup" name the same entry after normalising, and the later one, "second", is
    // served.
    EXPECT_EQ(read_all(**pool.GetReader(4)), "second");
    // Index 2 is a directory entry, 3 is a symlink and 5 is absent. All are reported as not found,
    // by both kinds of reader.
    for (int i : {2, 3, 5}) {
        auto r = pool.GetReader(i);
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().message, "file not found in zip: " + c->files(i).path());
        EXPECT_FALSE(pool.GetReadSeeker(i)) << i;
    }

    // A second request for the streamed index continues where the first stopped.
    auto first = pool.GetReader(0);
    EXPECT_EQ(read_n(**first, 4), "back");
    EXPECT_EQ(read_all(**pool.GetReader(0)), "slashed");

    // Seekable access is separate and in memory.
    auto rs = pool.GetReadSeeker(0);
    ASSERT_TRUE(rs);
    // Eleven bytes minus six puts the position at 5, leaving "lashed".
    ASSERT_EQ(*(*rs)->seek(-6, stow::kSeekEnd), 5);
    EXPECT_EQ(read_all(**rs), "lashed");
    EXPECT_EQ(*(*rs)->size(), 11);
    EXPECT_TRUE(pool.Close());
    // After Close, the pool still serves entries.
    EXPECT_EQ(read_all(**pool.GetReader(1)), "dotted");
}

TEST(StowZipPool, VerboseListingOnMiss) {
    TempDir t;
    make_zip(t / "a.zip", {{"only", "x"}});
    auto archive = zippool::ZipArchive::open((t / "a.zip").string());
    ASSERT_TRUE(archive);
    zippool::ZipPool pool(files_container({{"gone", 1}}), *archive);
    ::setenv("VERBOSE_ZIP_POOL", "1", 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pool.GetReader(0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nzip contents:\n- only\n");
    ::unsetenv("VERBOSE_ZIP_POOL");
}

TEST(StowNullPool, ReadsNothingAndSwallowsWrites) {
    auto c = files_container({{"ten", 10}});
    nullpool::NullPool pool(c);
    // GetSize reports 0 even though the container gives the file 10 bytes.
    EXPECT_EQ(pool.GetSize(0), 0);
    auto r = pool.GetReader(0);
    ASSERT_TRUE(r);
    std::vector<std::uint8_t> buf(4, 0xAA);
    std::vector<std::size_t> counts;
    for (int i = 0; i < 4; ++i) counts.push_back(*(*r)->read(buf));
    // The reader still yields the container's 10 bytes, in reads of 4, 4 and 2 followed by 0,
    // without writing into the buffer.
    EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 2, 0}));
    EXPECT_EQ(buf, std::vector<std::uint8_t>(4, 0xAA));  // left untouched

    auto rs = pool.GetReadSeeker(0);
    // Seeking past the end is allowed, and a read there returns 0. kSeekEnd counts from the
    // container's 10 bytes, so -3 gives 7.
    EXPECT_EQ(*(*rs)->seek(20, stow::kSeekSet), 20);
    EXPECT_EQ(*(*rs)->read(buf), 0u);
    EXPECT_EQ(*(*rs)->seek(-3, stow::kSeekEnd), 7);
    EXPECT_EQ(*(*rs)->seek(1, stow::kSeekCur), 8);
    EXPECT_EQ(*(*rs)->seek(5, 9), 8);  // unknown whence leaves it

    auto w = pool.GetWriter(0);
    ASSERT_TRUE(w);
    const std::uint8_t data[3] = {1, 2, 3};
    // Writes report every byte as accepted.
    EXPECT_EQ(*(*w)->write(data), 3u);
    EXPECT_TRUE((*w)->close());
    EXPECT_TRUE(pool.Close());
}
