// The bsdiff control loop over arbitrary input: two little-endian 16-bit
// lengths (old file, expected new size), the old file's bytes, then framed
// Control messages.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "memory_source.hpp"
#include "pelto/bsdiff/bsdiff.hpp"
#include "pelto/wire/context.hpp"

namespace {

class DropWriter final : public pelto::bsdiff::Writer {
public:
    pelto::Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return data.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelto;
    if (size < 4) return 0;
    const std::size_t old_len = std::min<std::size_t>(data[0] | (data[1] << 8), size - 4);
    const std::int64_t new_size = data[2] | (data[3] << 8);
    stow::BufferReader old(std::vector<std::uint8_t>(data + 4, data + 4 + old_len));
    auto rctx = wire::NewReadContext(pelto_fuzz::source_of(data + 4 + old_len, size - 4 - old_len));

    // Kept across inputs, as the patcher keeps one for all its bsdiff files.
    static bsdiff::PatchContext ctx;
    DropWriter out;
    (void)ctx.Patch(old, out, new_size, [&](bsdiff::Control& c) { return rctx->ReadMessage(c); });
    return 0;
}
