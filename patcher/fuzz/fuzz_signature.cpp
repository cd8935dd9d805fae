// Reads arbitrary bytes as a signature file, then groups its hashes by file as
// validation does.
#include <cstdint>
#include <string>

#include "memory_source.hpp"
#include "pelto/pwr/signature.hpp"
#include "pelto/wire/source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelto;
    auto sig = pwr::ReadSignature(Context::background(), pelto_fuzz::source_of(data, size));
    if (sig && sig->Container) {
        (void)pwr::CountNeededHashes(*sig->Container);
        (void)pwr::ComputeHashInfo(*sig);
    }
    return 0;
}
