// What a patch naming a great many entries costs in memory, and how the program
// ends when memory runs out. Heap use is counted by replacing the global
// allocation functions of this test program.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "stow/container/container.hpp"
#include "sync_fixture.hpp"
#include "tests/cli_support.hpp"

namespace {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t now = g_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    for (std::size_t peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
    }
    return p;
}

void counted_free(void* p) {
    if (p == nullptr) return;
    g_in_use.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using pelto::container::Container;

// n files with distinct names of about a dozen bytes, like a large game's tree.
Container many_files(std::size_t n, std::size_t* path_bytes) {
    Container c;
    *path_bytes = 0;
    for (std::size_t k = 0; k < n; ++k) {
        auto* f = c.add_files();
        f->set_path("d" + std::to_string(k % 97) + "/F" + std::to_string(k));
        f->set_mode(0644);
        *path_bytes += f->path().size();
    }
    return c;
}

// The check that refuses names clashing on a case-insensitive volume looks at every
// entry of both containers; its memory must follow the bytes of the names, not add
// a tree node and two strings per entry.
TEST(MemoryLimits, CaseConflictCheckCostsLittleMoreThanThePaths) {
    constexpr std::size_t kEntries = 200'000;
    std::size_t path_bytes = 0;
    Container c = many_files(kEntries, &path_bytes);

    const std::size_t before = g_in_use.load();
    g_peak.store(before);
    ASSERT_TRUE(pelto::container::AssertCaseInsensitiveSafe(c));
    const std::size_t used = g_peak.load() - before;
    EXPECT_LE(used, 2 * path_bytes + 24 * kEntries) << used << " bytes for " << path_bytes << " bytes of paths";

    // A clash is still found, and named as the walk meets it.
    c.mutable_files(150'000)->set_path("d0/f97");
    auto clash = pelto::container::AssertCaseInsensitiveSafe(c);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message, "Case conflict betwen (d0/F97) and (d0/f97)");
}

// Under a memory limit a patch with millions of entries cannot be read; the
// program must say so on its error line and exit with 1, not abort.
TEST(MemoryLimits, OutOfMemoryEndsWithAnErrorLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
    pelto::testing::TempDir tmp;
    std::size_t path_bytes = 0;
    Container source = many_files(400'000, &path_bytes);
    // Should the limit ever suffice, the patch fails at once instead of making files.
    source.add_files()->set_path("d0/f0");
    pelto::testing::write_file(tmp.path() / "huge.pwr",
                               sync_test::make_patch(Container(), source, [](pelto::wire::WriteContext&) {}));
    std::filesystem::create_directories(tmp.path() / "old");

    auto r = pelto::testing::run_patcher(
        {"--as=" + std::to_string(64 << 20), CORVANTIS_PATCHER_BIN, "apply", "old", "huge.pwr", "out"}, tmp.str(),
        "/usr/bin/prlimit");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "error: apply: out of memory\n");
    EXPECT_EQ(r.out, "");
#endif
}

}  // namespace
