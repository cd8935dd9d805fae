/*
 * Drives probe_gpus against a fake sysfs tree in a temporary folder, with a small pci.ids written
 * beside it. The Vulkan and total-memory readers are counting lambdas owned by the fixture. Each
 * test lays out DRM cards with card(), sets the Vulkan list or the memory answer, then calls
 * probe_gpus(sources()) or a GpuReportCache. It then checks the HardwareReport and the structured
 * log events captured in SetUp. The tests pin down card order, which entries count as adapters,
 * how names are looked up and cleaned, and when Vulkan supplies memory or the integrated flag.
 * They also separate failures that empty the report from those that only drop one figure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "hardware.hpp"
#include "playability.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;
using corvantis::testing::logged;
using corvantis::testing::TempDir;
using platform::VulkanDevice;

namespace {

// One mebibyte. The assertions show byte counts turned into MB by this unit, so 8589934592 bytes
// from sysfs read as 8192 MB.
constexpr std::uint64_t kMiB = 1ull << 20;

// The pci.ids lines the fixtures need, in the file's layout: vendors, indented
// devices, doubly indented subsystems, then the class list (whose indented lines
// are not devices).
constexpr const char* kPciIds =
    "# comment\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t1638  Cezanne [Radeon Vega Series / Radeon Vega Mobile Series]\n"
    "\t67df  Ellesmere [Radeon RX 470/480/570/570X/580/580X/590]\n"
    "\t\t1002 0b31  Radeon RX 580\n"
    "10de  NVIDIA Corporation\n"
    "\t2684  AD102 [GeForce RTX 4090]\n"
    "\t1b83  \xff Odd\xe3\x80\x80\n"
    "8086  Intel Corporation\n"
    "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n"
    "C 03  Display controller\n"
    "\t2684  not a device\n";

// A sysfs tree with DRM cards, a pci.ids beside it, and counting readers.
class Probe : public ::testing::Test {
protected:
    // Creates an existing but empty DRM folder, so card() can add to it and the folder tests can
    // remove or replace it. Log capture is reset so that logged() sees only this test's events.
    void SetUp() override {
        std::filesystem::create_directories(tmp_ / "sys/class/drm");
        corvantis::testing::capture_logs();
        corvantis::testing::clear_logged_events();
    }

    // A card whose device folder has these files; an absent value leaves the file out.
    void card(const std::string& name, std::optional<std::string> vendor, std::optional<std::string> device,
              std::optional<std::string> vram = {}, std::optional<std::string> gtt = {}) {
        // Mirrors the sysfs layout of cardN/device. Leaving a file out is how a test stands for a
        // card without PCI ids, without a device id or without memory figures.
        const auto dir = tmp_ / "sys/class/drm" / name / "device";
        std::filesystem::create_directories(dir);
        if (vendor) tmp_.write(dir / "vendor", *vendor);
        if (device) tmp_.write(dir / "device", *device);
        if (vram) tmp_.write(dir / "mem_info_vram_total", *vram);
        if (gtt) tmp_.write(dir / "mem_info_gtt_total", *gtt);
    }

    // Writes pci.ids again on each call and returns its path, so one set of sources can lose the
    // file without affecting the next. The lambdas capture this and return vulkan_ and memory_ as
    // they are when called, so a test may change them between probes. The sources must not outlive
    // the fixture.
    GpuProbeSources sources() {
        return {tmp_ / "sys", tmp_.write("pci.ids", kPciIds),
                [this] {
                    ++vulkan_calls_;
                    return vulkan_;
                },
                [this]() -> std::expected<std::uint64_t, std::string> {
                    ++memory_calls_;
                    return memory_;
                }};
    }

    TempDir tmp_;
    std::vector<VulkanDevice> vulkan_;
    // 32 GiB plus one MiB minus one byte. system_ram_mb reading 32768 rather than 32769 shows the
    // byte count is cut down to whole MiB, not rounded up.
    std::expected<std::uint64_t, std::string> memory_ = 32 * 1024 * kMiB + kMiB - 1;
    // Let tests assert how often a probe or a cache asked each reader.
    std::atomic<int> vulkan_calls_ = 0;
    std::atomic<int> memory_calls_ = 0;
};

// card0 has no id files and is dropped without a log. card1 has an unparsable device id and is
// skipped with a warning. card2-DP-1 and renderD128 are not plain cardN entries and are ignored.
// The two that remain come out in numeric order, card2 before card10, where a string sort would
// put card10 first.
TEST_F(Probe, ReadsCardsInNumericOrderAndSkipsWhatIsNotAnAdapter) {
    card("card0", std::nullopt, std::nullopt);                        // simpledrm: no PCI ids, no log
    card("card1", "0x10de\n", "garbage\n");                           // PCI, unreadable device id
    card("card2", "0x1002\n", "0x67df\n", "8589934592\n", "3221225472\n");
    card("card10", "0x10de\n", "0x2684\n");                           // no VRAM in sysfs: Vulkan
    card("card2-DP-1", "0x8086\n", "0x3e92\n");                       // a connector
    card("renderD128", "0x8086\n", "0x3e92\n");
    // card10 has no VRAM file, so its 24564 MB comes from the discrete Vulkan entry with the same
    // vendor and device ids. The integrated entry matches only the ignored connector and render
    // node, so it attaches to nothing.
    vulkan_ = {{0x10de, 0x2684, VulkanDevice::Type::discrete, 24564 * kMiB},
               {0x8086, 0x3e92, VulkanDevice::Type::integrated, 4096 * kMiB}};

    const HardwareReport report = probe_gpus(sources());

    ASSERT_EQ(report.adapters.size(), 2u);
    const GpuAdapter& amd = report.adapters[0];
    EXPECT_EQ(amd.description, "Advanced Micro Devices, Inc. [AMD/ATI] Ellesmere [Radeon RX 470/480/570/570X/580/580X/590]");
    EXPECT_EQ(amd.vendor_id, 0x1002u);
    EXPECT_EQ(amd.device_id, 0x67dfu);
    // 8589934592 / 1048576 = 8192 and 3221225472 / 1048576 = 3072.
    EXPECT_EQ(amd.dedicated_vram_mb, 8192u);
    EXPECT_EQ(amd.shared_memory_mb, 3072u);
    // Family and risk follow from vendor 0x1002 with device 0x67df.
    EXPECT_EQ(amd.family, "amd-polaris");
    EXPECT_TRUE(amd.at_risk);
    const GpuAdapter& nvidia = report.adapters[1];
    EXPECT_EQ(nvidia.description, "NVIDIA Corporation AD102 [GeForce RTX 4090]");
    EXPECT_EQ(nvidia.dedicated_vram_mb, 24564u);
    EXPECT_EQ(nvidia.shared_memory_mb, 0u);
    EXPECT_FALSE(nvidia.integrated);
    EXPECT_TRUE(report.any_at_risk);
    // Hybrid because the two adapters come from different vendors.
    EXPECT_TRUE(report.hybrid);
    EXPECT_FALSE(report.probe_failed);
    EXPECT_EQ(report.system_ram_mb, 32768u);
    EXPECT_FALSE(report.fake_preset);
    // One Vulkan call serves the whole probe, not one per card.
    EXPECT_EQ(vulkan_calls_, 1);

    // Entries count from 1 in card order, the skipped simpledrm card included.
    const auto skipped = logged("GetDesc1 failed; skipping adapter");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, log::Level::warn);
    EXPECT_EQ(skipped[0].target, "hardware");
    // card1 is the second card counted from 1, hence index 2. The error text quotes the raw file
    // contents.
    EXPECT_EQ(skipped[0].fields["index"], 2);
    EXPECT_NE(skipped[0].fields["error"].get<std::string>().find("\"garbage\""), std::string::npos);
    const auto done = logged("gpu probe complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, log::Level::info);
    EXPECT_EQ(done[0].fields["adapters"], 2);
    EXPECT_EQ(done[0].fields["any_at_risk"], true);
    EXPECT_EQ(done[0].fields["hybrid"], true);
}

// Each unreadable card is skipped on its own and never fails the probe. A missing device file, an
// empty vendor and a vendor id too wide to fit each cost one warning. The valid card1 between them
// still yields 1073741824 / 1048576 = 1024 MB, and ids without a trailing newline parse too. The
// indexes 1, 3 and 4 are card positions counted from 1.
TEST_F(Probe, UnreadableIdsAreSkippedOneByOne) {
    card("card0", "0x10de", std::nullopt);  // vendor but no device file
    card("card1", "0x10de", "0x2684", "1073741824");
    card("card2", "", "0x2684");
    card("card3", "0x1234567890", "0x2684");  // does not fit

    const HardwareReport report = probe_gpus(sources());

    ASSERT_EQ(report.adapters.size(), 1u);
    EXPECT_EQ(report.adapters[0].dedicated_vram_mb, 1024u);
    EXPECT_FALSE(report.probe_failed);
    std::vector<int> indexes;
    for (const auto& e : logged("GetDesc1 failed; skipping adapter")) indexes.push_back(e.fields["index"]);
    EXPECT_EQ(indexes, (std::vector<int>{1, 3, 4}));
}

// Vulkan memory is taken only from an entry whose vendor and device ids match and whose type is
// discrete. The integrated and cpu entries leave 0 MB. With 0 MB, adapters[0] counts as integrated
// even though its Vulkan entry has the cpu type.
TEST_F(Probe, VulkanGivesMemoryOnlyForAMatchingDiscreteDevice) {
    card("card0", "0x10de", "0x2684");
    card("card1", "0x8086", "0x3e92");
    card("card2", "0x10de", "0x1b83");
    vulkan_ = {{0x8086, 0x3e92, VulkanDevice::Type::integrated, 8192 * kMiB},
               {0x10de, 0x2684, VulkanDevice::Type::cpu, 8192 * kMiB},
               {0x10de, 0x1b83, VulkanDevice::Type::discrete, 6144 * kMiB}};

    const HardwareReport report = probe_gpus(sources());

    ASSERT_EQ(report.adapters.size(), 3u);
    EXPECT_EQ(report.adapters[0].dedicated_vram_mb, 0u);
    EXPECT_TRUE(report.adapters[0].integrated);
    EXPECT_EQ(report.adapters[1].dedicated_vram_mb, 0u);
    EXPECT_EQ(report.adapters[2].dedicated_vram_mb, 6144u);
    EXPECT_EQ(vulkan_calls_, 1);  // asked once for all three
}

TEST_F(Probe, AnApuIsIntegratedWhenItsVulkanDriverSaysSo) {
    // amdgpu reports the APU's 8 GiB carve-out as video memory, and its pci.ids
    // name has none of the integrated names.
    card("card0", "0x1002", "0x1638", "8589934592", "17179869184");
    struct Case {
        const char* driver;
        std::vector<VulkanDevice> vulkan;
        bool integrated;
        PlayabilityHeadline headline;
    };
    // The sysfs VRAM of 8192 MB is kept in every case. Only an integrated Vulkan entry with the
    // same ids 0x1002:0x1638 sets the integrated flag. A different device id, or no driver at all,
    // leaves it unset, and judge_playability's headline changes with that flag alone.
    const Case cases[] = {
        {"integrated", {{0x1002, 0x1638, VulkanDevice::Type::integrated, 8192 * kMiB}}, true,
         PlayabilityHeadline::may_struggle},
        {"discrete", {{0x1002, 0x1638, VulkanDevice::Type::discrete, 8192 * kMiB}}, false,
         PlayabilityHeadline::good_to_play},
        {"another device", {{0x1002, 0x1681, VulkanDevice::Type::integrated, 8192 * kMiB}}, false,
         PlayabilityHeadline::good_to_play},
        {"no driver", {}, false, PlayabilityHeadline::good_to_play},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.driver);
        // Each case probes with fresh sources. vulkan_ is read only when the probe calls the
        // lambda.
        vulkan_ = c.vulkan;
        const HardwareReport report = probe_gpus(sources());
        ASSERT_EQ(report.adapters.size(), 1u);
        EXPECT_EQ(report.adapters[0].description,
                  "Advanced Micro Devices, Inc. [AMD/ATI] Cezanne [Radeon Vega Series / Radeon Vega Mobile Series]");
        EXPECT_EQ(report.adapters[0].dedicated_vram_mb, 8192u);
        EXPECT_EQ(report.adapters[0].integrated, c.integrated);
        EXPECT_EQ(judge_playability(report).headline, c.headline);
    }
}

// An unknown vendor gives both ids in hex. A known vendor with an unknown device gives the
// vendor's list name, then Device and the hex id. card2's list entry holds malformed text, and it
// is cleaned into the string the last assertion expects.
TEST_F(Probe, NamesFallBackAndAreCleaned) {
    card("card0", "0x1234", "0x5678", "1073741824");
    card("card1", "0x10de", "0x0001", "1073741824");
    card("card2", "0x10de", "0x1b83", "1073741824");  // invalid UTF-8 and U+3000 in the list

    HardwareReport report = probe_gpus(sources());
    ASSERT_EQ(report.adapters.size(), 3u);
    EXPECT_EQ(report.adapters[0].description, "Vendor 1234 Device 5678");
    EXPECT_EQ(report.adapters[1].description, "NVIDIA Corporation Device 0001");
    EXPECT_EQ(report.adapters[2].description, "NVIDIA Corporation \xef\xbf\xbd Odd");

    // A missing pci.ids is not an error. Every name falls back to the hex form, even for ids the
    // list would know.
    GpuProbeSources no_list = sources();
    std::filesystem::remove(no_list.pci_ids);
    report = probe_gpus(no_list);
    ASSERT_EQ(report.adapters.size(), 3u);
    EXPECT_EQ(report.adapters[2].description, "Vendor 10de Device 1b83");
}

// No DRM folder means no adapters, not a failed probe. probe_failed stays false and the completion
// event is still logged.
TEST_F(Probe, NoDrmFolderIsAnEmptyReport) {
    std::filesystem::remove_all(tmp_ / "sys/class");
    const HardwareReport report = probe_gpus(sources());
    EXPECT_TRUE(report.adapters.empty());
    EXPECT_FALSE(report.probe_failed);
    EXPECT_FALSE(report.any_at_risk);
    EXPECT_FALSE(report.hybrid);
    EXPECT_EQ(logged("gpu probe complete").size(), 1u);
    EXPECT_TRUE(logged("gpu probe failed; empty report").empty());
}

// A plain file in place of the DRM folder makes listing fail. That sets probe_failed, empties the
// adapters and logs a warning carrying the OS error text instead of the completion event. The
// memory reader still runs, so system_ram_mb is 32768.
TEST_F(Probe, AnUnlistableDrmFolderFailsTheProbeButMemoryIsStillRead) {
    card("card0", "0x10de", "0x2684", "1073741824");
    std::filesystem::remove_all(tmp_ / "sys/class/drm");
    tmp_.write("sys/class/drm", "not a folder");

    const HardwareReport report = probe_gpus(sources());

    EXPECT_TRUE(report.probe_failed);
    EXPECT_TRUE(report.adapters.empty());
    EXPECT_EQ(report.system_ram_mb, 32768u);
    const auto failed = logged("gpu probe failed; empty report");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::warn);
    EXPECT_NE(failed[0].fields["error"].get<std::string>().find("Not a directory (os error 20)"), std::string::npos)
        << failed[0].fields;
    EXPECT_TRUE(logged("gpu probe complete").empty());
}

TEST_F(Probe, AFailedMemoryReadingLeavesTheFigureAbsent) {
    // A failing memory reader leaves system_ram_mb empty and logs its error text unchanged.
    memory_ = std::unexpected(std::string("Function not implemented (os error 38)"));
    const HardwareReport report = probe_gpus(sources());
    EXPECT_FALSE(report.system_ram_mb);
    const auto warned = logged("GlobalMemoryStatusEx failed; no RAM readout");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["error"], "Function not implemented (os error 38)");
}

// The cache probes on the first get and then hands out copies. Editing a returned report leaves
// the cache alone, later gets compare equal, and across three gets each reader was called exactly
// once.
TEST_F(Probe, TheCacheProbesOnceAndHandsOutCopies) {
    card("card0", "0x10de", "0x2684");
    vulkan_ = {{0x10de, 0x2684, VulkanDevice::Type::discrete, 24564 * kMiB}};
    GpuReportCache cache(sources());

    HardwareReport first = cache.get();
    first.adapters[0].description = "changed by a caller";
    const HardwareReport second = cache.get();

    EXPECT_EQ(second.adapters[0].description, "NVIDIA Corporation AD102 [GeForce RTX 4090]");
    EXPECT_EQ(second, cache.get());
    EXPECT_EQ(memory_calls_, 1);
    EXPECT_EQ(vulkan_calls_, 1);
}

// Uses the real platform readers instead of the fixture, so the checks stay loose: memory must be
// known and positive, two cached reports must be equal, and any listed Vulkan device has a
// non-zero vendor id.
TEST(SystemReaders, AnswerOnThisMachine) {
    // Whatever the machine has: the real readers never fail the probe, and
    // sysinfo always knows the memory.
    const auto memory = platform::read_total_memory();
    ASSERT_TRUE(memory.has_value()) << memory.error();
    EXPECT_GT(*memory, 0u);
    EXPECT_EQ(cached_gpu_report(), cached_gpu_report());
    // No Vulkan driver (as in CI) is no information, not a failure.
    for (const auto& device : platform::read_vulkan_devices()) EXPECT_NE(device.vendor_id, 0u);
}

}  // namespace
