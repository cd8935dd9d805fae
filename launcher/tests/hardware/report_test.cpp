/*
 * Tests the classification layer and the two hardware commands built on it. classify_gpu_family
 * maps vendor and device ids, description and VRAM to vendor, family, risk and integrated flags.
 * classify_adapters applies it to RawAdapter lists and fills a HardwareReport with hybrid and
 * any_at_risk. judged_adapter picks the one adapter that telemetry and playability describe.
 * hardware_telemetry_props and the probe_gpu and probe_playability commands serialize reports, and
 * since those tests go through real dispatch, their JSON fixes both field names and key order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/mod.hpp"
#include "hardware.hpp"
#include "playability.hpp"
#include "support/test_state.hpp"

using namespace corvantis;

namespace {

// The family comes from the device id only under vendor 0x1002. The listed Polaris and Vega ids
// are at risk, and any other id there is amd-other and not at risk. The same id 0x67DF under
// 0x10DE is plain nvidia. Description and VRAM stay fixed, so only the ids vary.
TEST(ClassifyGpuFamily, VendorFamilyAndRisk) {
    struct Case {
        std::uint32_t vendor, device;
        GpuVendor want_vendor;
        std::string_view family;
        bool at_risk;
    };
    const Case cases[] = {
        {0x1002, 0x67DF, GpuVendor::amd, "amd-polaris", true},  {0x1002, 0x67EF, GpuVendor::amd, "amd-polaris", true},
        {0x1002, 0x67FF, GpuVendor::amd, "amd-polaris", true},  {0x1002, 0x699F, GpuVendor::amd, "amd-polaris", true},
        {0x1002, 0x6FDF, GpuVendor::amd, "amd-polaris", true},  {0x1002, 0x687F, GpuVendor::amd, "amd-vega", true},
        {0x1002, 0x66AF, GpuVendor::amd, "amd-vega", true},     {0x1002, 0x73BF, GpuVendor::amd, "amd-other", false},
        {0x10DE, 0x2684, GpuVendor::nvidia, "nvidia", false},   {0x8086, 0x56A0, GpuVendor::intel, "intel", false},
        {0x1414, 0x008C, GpuVendor::microsoft, "microsoft", false}, {0x1AF4, 0x1050, GpuVendor::other, "other", false},
        // Device ids of the at-risk families mean nothing under another vendor.
        {0x10DE, 0x67DF, GpuVendor::nvidia, "nvidia", false},
    };
    for (const auto& c : cases) {
        const GpuClass got = classify_gpu_family(c.vendor, c.device, "", 8192);
        EXPECT_EQ(got.vendor, c.want_vendor) << std::hex << c.vendor << ":" << c.device;
        EXPECT_EQ(got.family, c.family) << std::hex << c.vendor << ":" << c.device;
        EXPECT_EQ(got.at_risk, c.at_risk) << std::hex << c.vendor << ":" << c.device;
    }
}

// Integrated follows from VRAM below 512 MB or from an integrated-style name matched without
// regard to case. A name match wins even at 65536 MB. A name without a match and with at least 512
// MB, such as the 16384 MB DG2 entry, stays dedicated.
TEST(ClassifyGpuFamily, Integrated) {
    struct Case {
        std::uint32_t vendor;
        std::string_view description;
        std::uint64_t vram_mb;
        bool integrated;
    };
    const Case cases[] = {
        {0x10DE, "NVIDIA GeForce RTX 4090", 511, true},  // 536,870,911 bytes
        {0x10DE, "NVIDIA GeForce RTX 4090", 512, false},
        {0x1414, "Microsoft Basic Render Driver", 0, true},
        {0x8086, "Intel(R) UHD Graphics 630", 1024, true},
        {0x8086, "INTEL(R) HD GRAPHICS 520", 1024, true},
        {0x8086, "Intel(R) Iris(R) Xe Graphics", 2048, true},
        {0x1002, "AMD Radeon(TM) Graphics", 65536, true},
        {0x1002, "AMD Radeon(TM) Vega 8 Graphics", 2048, true},
        {0x1002, "AMD Radeon RX Vega 56", 8176, false},
        {0x8086, "Intel Corporation DG2 [Arc A770]", 16384, false},
        // The names decide whatever the vendor id says.
        {0x10DE, "intel(r) uhd", 4096, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_gpu_family(c.vendor, 0, c.description, c.vram_mb).integrated, c.integrated)
            << c.description << " " << c.vram_mb;
    }
}

// Builds a RawAdapter whose trailing shared memory figure is 0. The defaults give 8192 MB, device
// id 1 and a placeholder description, so a test need only vary what it checks.
RawAdapter raw(std::uint32_t vendor, std::uint64_t vram_mb = 8192, std::uint32_t device = 1,
               std::string description = "adapter") {
    return {std::move(description), vendor, device, vram_mb, 0};
}

// Hybrid needs at least two vendor classes, not counting vendor 0x1414. Every unlisted vendor
// falls into one other class, so two unlisted vendors make one class, while one listed vendor plus
// one unlisted vendor make two.
TEST(ClassifyAdapters, Hybrid) {
    struct Case {
        std::vector<std::uint32_t> vendors;
        bool hybrid;
    };
    const Case cases[] = {
        {{0x10DE, 0x8086}, true},
        {{0x10DE, 0x10DE}, false},
        {{0x10DE, 0x1AF4}, true},    // an unlisted vendor counts
        {{0x1AF4, 0x1234}, false},   // all unlisted vendors are one "other"
        {{0x10DE, 0x1414}, false},   // Microsoft's adapter is not counted
        {{0x1414}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::vector<RawAdapter> raws;
        for (auto v : c.vendors) raws.push_back(raw(v));
        EXPECT_EQ(classify_adapters(raws).hybrid, c.hybrid) << ::testing::PrintToString(c.vendors);
    }
}

// classify_adapters keeps input order and sets any_at_risk when any adapter is at risk. It marks
// the 0 MB vendor 0x1414 adapter integrated. A lone amd-other adapter leaves any_at_risk false.
TEST(ClassifyAdapters, KeepsOrderAndFlagsRisk) {
    const HardwareReport report = classify_adapters({raw(0x10DE, 8192, 0x2684, "NVIDIA"), raw(0x1002, 8192, 0x67DF, "RX 580"),
                                                     raw(0x1414, 0, 0x8C, "Basic")});
    ASSERT_EQ(report.adapters.size(), 3u);
    EXPECT_EQ(report.adapters[1].description, "RX 580");
    EXPECT_TRUE(report.any_at_risk);
    EXPECT_FALSE(report.probe_failed);
    EXPECT_EQ(report.adapters[2].vendor, GpuVendor::microsoft);
    EXPECT_TRUE(report.adapters[2].integrated);
    EXPECT_FALSE(classify_adapters({raw(0x1002, 8192, 0x73BF)}).any_at_risk);
}

// judged_adapter prefers an at-risk adapter, then the first non-integrated one, then the first.
// rtx and rx580 are both dedicated, but the rx580 is at risk and wins although it comes second.
// The two integrated entries give the first, and an empty report gives null.
TEST(JudgedAdapter, AtRiskThenDedicatedThenFirst) {
    const RawAdapter uhd = raw(0x8086, 128, 0x3E92, "Intel(R) UHD Graphics 630");
    const RawAdapter rtx = raw(0x10DE, 8192, 0x2684, "RTX");
    const RawAdapter rx580 = raw(0x1002, 8192, 0x67DF, "RX 580");
    const RawAdapter iris = raw(0x8086, 1024, 0x9A49, "Intel(R) Iris(R) Xe Graphics");
    struct Case {
        std::vector<RawAdapter> adapters;
        const char* judged;  // description, or null for none
    };
    const Case cases[] = {
        {{uhd, rtx}, "RTX"},
        {{rtx, rx580}, "RX 580"},
        {{uhd, iris}, "Intel(R) UHD Graphics 630"},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        const HardwareReport report = classify_adapters(c.adapters);
        const GpuAdapter* judged = judged_adapter(report);
        if (!c.judged) {
            EXPECT_EQ(judged, nullptr);
        } else {
            ASSERT_NE(judged, nullptr);
            EXPECT_EQ(judged->description, c.judged);
        }
    }
}

// Keys appear only when their value is known. system_ram_mb appears only when set, fake_gpu_preset
// only when set, and the gpu_* fields only when an adapter is judged. In the laptop case the 128
// MB integrated entry loses to the dedicated 6144 MB one, so that adapter's vendor, family and
// VRAM are reported.
TEST(HardwareTelemetryProps, KeysByPresence) {
    HardwareReport empty;
    empty.system_ram_mb = 16269;
    EXPECT_EQ(json::write_compact(hardware_telemetry_props(empty)),
              R"({"hybrid":false,"probe_failed":false,"adapter_count":0,"system_ram_mb":16269})");

    HardwareReport failed;
    failed.probe_failed = true;
    EXPECT_EQ(json::write_compact(hardware_telemetry_props(failed)),
              R"({"hybrid":false,"probe_failed":true,"adapter_count":0})");

    HardwareReport laptop = classify_adapters(
        {raw(0x8086, 128, 0x3E92, "Intel(R) UHD Graphics 630"), raw(0x10DE, 6144, 0x2520, "RTX 3060 Mobile")});
    laptop.fake_preset = "preset";
    EXPECT_EQ(json::write_compact(hardware_telemetry_props(laptop)),
              R"({"hybrid":true,"probe_failed":false,"adapter_count":2,"fake_gpu_preset":"preset",)"
              R"("gpu_vendor":"nvidia","gpu_family":"nvidia","integrated":false,"risk_class":"ok","vram_mb":6144})");
}

// Both hardware commands through the real dispatch, with a fixed report.
class HardwareCommands : public ::testing::Test {
protected:
    // Accepts and drops every event, so the commands run without a real receiver.
    struct NullSink final : EventSink {
        std::expected<void, std::string> emit(std::string_view, json::Value) override { return {}; }
    };

    // The provider returns a copy of the captured report on every call, so each command sees the
    // same fixed input. Registration itself must succeed.
    static CommandBodies bodies(HardwareReport report) {
        CommandBodies out;
        EXPECT_TRUE(register_hardware_commands(out, [report] { return report; }).has_value());
        return out;
    }

    // Builds a fresh Dispatcher for each call from the test app state and this fixture's loop,
    // sink and runtime. It then runs the named command with empty object arguments.
    CommandReply call(const HardwareReport& report, std::string_view name) {
        Dispatcher dispatcher(bodies(report), corvantis::testing::test_app_state(), AppHandle{&loop_, &sink_},
                              runtime_);
        return call_command(dispatcher, loop_, name, json::Value::object());
    }

    Runtime runtime_{Runtime::Options{1, 1}};
    PlainMainLoop loop_;
    NullSink sink_;
};

TEST_F(HardwareCommands, ProbeGpuAnswersTheReport) {
    HardwareReport report = classify_adapters({raw(0x10DE, 24564, 0x2684, "NVIDIA GeForce RTX 4090"),
                                               raw(0x1002, 8192, 0x67DF, "Radeon RX 580")});
    report.adapters[1].shared_memory_mb = 3072;
    report.system_ram_mb = 32000;
    // Ids are written in decimal: 0x10DE is 4318, 0x2684 is 9860, 0x1002 is 4098 and 0x67DF is
    // 26591. risk_class is at_risk or ok according to the adapter's flag.
    EXPECT_EQ(call(report, "probe_gpu"),
              (CommandReply{true,
                            R"({"adapters":[)"
                            R"({"description":"NVIDIA GeForce RTX 4090","vendor":"nvidia","vendor_id":4318,"device_id":9860,)"
                            R"("family":"nvidia","dedicated_vram_mb":24564,"shared_memory_mb":0,"integrated":false,"risk_class":"ok"},)"
                            R"({"description":"Radeon RX 580","vendor":"amd","vendor_id":4098,"device_id":26591,)"
                            R"("family":"amd-polaris","dedicated_vram_mb":8192,"shared_memory_mb":3072,"integrated":false,"risk_class":"at_risk"}],)"
                            R"("any_at_risk":true,"hybrid":true,"probe_failed":false,"system_ram_mb":32000})"}));

    HardwareReport failed;
    failed.probe_failed = true;
    // Unlike the telemetry props, the reply always carries system_ram_mb, as null when it is
    // unknown.
    EXPECT_EQ(call(failed, "probe_gpu"),
              (CommandReply{true, R"({"adapters":[],"any_at_risk":false,"hybrid":false,"probe_failed":true,"system_ram_mb":null})"}));
}

TEST_F(HardwareCommands, ProbePlayabilityAnswersTheVerdict) {
    HardwareReport report = classify_adapters({raw(0x10DE, 24564, 0x2684, "NVIDIA GeForce RTX 4090")});
    report.system_ram_mb = 32000;
    // A 24564 MB dedicated adapter with 32000 MB of RAM rates plays_great on every line.
    EXPECT_EQ(call(report, "probe_playability"),
              (CommandReply{true, R"({"headline":"plays_great","memory":"recommended","graphics":"recommended",)"
                                  R"("video_memory":"recommended","dx12":"supported",)"
                                  R"("gpu_description":"NVIDIA GeForce RTX 4090","vram_mb":24564,"system_ram_mb":32000})"}));

    // An empty report has no adapter to judge and no RAM figure. Every verdict is therefore
    // unknown, the headline is couldnt_check and the figures are null.
    EXPECT_EQ(call(HardwareReport{}, "probe_playability"),
              (CommandReply{true, R"({"headline":"couldnt_check","memory":"unknown","graphics":"unknown",)"
                                  R"("video_memory":"unknown","dx12":"unknown",)"
                                  R"("gpu_description":null,"vram_mb":null,"system_ram_mb":null})"}));
}

TEST(BuiltinCommands, HardwareCommandsAreRegistered) {
    // Building the whole command set can fail, so its error is printed before checking that both
    // hardware commands are present.
    const auto bodies = builtin_command_bodies();
    ASSERT_TRUE(bodies.has_value()) << bodies.error();
    EXPECT_TRUE(bodies->has("probe_gpu"));
    EXPECT_TRUE(bodies->has("probe_playability"));
}

}  // namespace
