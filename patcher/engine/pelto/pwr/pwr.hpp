#pragma once
// The magics of the pelto files and the compression hooks that sit between a
// file's header and the rest of it. No compressor or decompressor is registered
// in this program, so only NONE works; a file naming anything else is refused.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pelto/core/error.hpp"
#include "pelto/pwr/pwr.pb.h"
#include "pelto/wire/context.hpp"

namespace pelto::pwr {

inline constexpr std::int32_t kPatchMagic = 0x0FEF5F00;      // .pwr
inline constexpr std::int32_t kSignatureMagic = 0x0FEF5F01;  // .pws
inline constexpr std::int32_t kWoundsMagic = 0x0FEF5F03;

// Wraps a sink into one that compresses at the given quality.
using Compressor =
    std::function<Result<std::shared_ptr<wire::ByteSink>>(std::shared_ptr<wire::ByteSink>, std::int32_t quality)>;
// Wraps a source into one that decompresses.
using Decompressor =
    std::function<Result<std::shared_ptr<wire::ByteSource>>(std::shared_ptr<wire::SeekableByteSource>)>;

// The registries; empty unless something fills them before first use.
std::map<CompressionAlgorithm, Compressor>& Compressors();
std::map<CompressionAlgorithm, Decompressor>& Decompressors();

// NONE gives back the same context; another algorithm a new context over the
// compressing sink.
Result<std::shared_ptr<wire::WriteContext>> CompressWire(std::shared_ptr<wire::WriteContext> ctx,
                                                         const CompressionSettings* settings);
// A new read context over the rest of ctx's source (from its current position
// to its end), decompressed as the settings say; it replaces ctx for what
// follows the header.
Result<std::unique_ptr<wire::ReadContext>> DecompressWire(wire::ReadContext& ctx, const CompressionSettings* settings);

// The enum name ("NONE", "ZSTD"), or the decimal number of a value without one.
std::string AlgorithmName(CompressionAlgorithm algorithm);
// "NONE-q0"
std::string ToString(const CompressionSettings& settings);

}  // namespace pelto::pwr
