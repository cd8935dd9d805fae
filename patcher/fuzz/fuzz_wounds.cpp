// Reads arbitrary bytes as a wounds file (magic, header, container, wounds) and
// tells each wound in words against the container, as the wound printer does.
#include <cstdint>
#include <string>

#include "memory_source.hpp"
#include "pelto/pwr/pwr.hpp"
#include "pelto/pwr/wounds.hpp"
#include "pelto/wire/context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelto;
    auto rctx = wire::NewReadContext(pelto_fuzz::source_of(data, size));
    if (!rctx->ExpectMagic(pwr::kWoundsMagic)) return 0;
    pwr::WoundsHeader header;
    if (!rctx->ReadMessage(header)) return 0;
    pwr::Container container;
    if (!rctx->ReadMessage(container)) return 0;
    pwr::Wound wound;
    std::int64_t total = 0;
    while (rctx->ReadMessage(wound)) {
        (void)pwr::PrettyString(wound, container);
        if (!pwr::WoundHealthy(wound)) total += pwr::WoundSize(wound) != 0 ? 1 : 0;
    }
    return total < 0;
}
