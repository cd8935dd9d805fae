/*
 * Keeps two process-wide registries of compression hooks and uses them to wrap a write or read
 * context in the algorithm a header names. Both registries are function-local statics, built on
 * first use and shared by every caller; CompressWire and DecompressWire only look entries up. NONE
 * skips the registries: writing passes the context straight through, while reading still cuts a
 * fresh section from the current position. An algorithm missing from its registry is an error that
 * names it through AlgorithmName.
 */
#include "pelto/pwr/pwr.hpp"

namespace pelto::pwr {

std::map<CompressionAlgorithm, Compressor>& Compressors() {
    static std::map<CompressionAlgorithm, Compressor> registry;
    return registry;
}

std::map<CompressionAlgorithm, Decompressor>& Decompressors() {
    static std::map<CompressionAlgorithm, Decompressor> registry;
    return registry;
}

std::string AlgorithmName(CompressionAlgorithm algorithm) {
    // Values outside the enum get their decimal number instead, so 7 gives "7" and error texts
    // never name an empty algorithm.
    if (CompressionAlgorithm_IsValid(algorithm)) return CompressionAlgorithm_Name(algorithm);
    return std::to_string(static_cast<int>(algorithm));
}

std::string ToString(const CompressionSettings& settings) {
    return AlgorithmName(settings.algorithm()) + "-q" + std::to_string(settings.quality());
}

Result<std::shared_ptr<wire::WriteContext>> CompressWire(std::shared_ptr<wire::WriteContext> ctx,
                                                         const CompressionSettings* settings) {
    if (settings == nullptr) return fail("no compression specified");
    // The caller keeps writing through the original sink; no new context is made.
    if (settings->algorithm() == NONE) return ctx;
    auto found = Compressors().find(settings->algorithm());
    if (found == Compressors().end())
        return fail("no compressor registered for " + AlgorithmName(settings->algorithm()));
    // The registered compressor wraps the context's own writer, so compressed bytes land after
    // whatever ctx has already written, such as the header.
    auto sink = found->second(ctx->WriterPtr(), settings->quality());
    if (!sink) return std::unexpected(std::move(sink.error()));
    return wire::NewWriteContext(std::move(*sink));
}

Result<std::unique_ptr<wire::ReadContext>> DecompressWire(wire::ReadContext& ctx, const CompressionSettings* settings) {
    if (settings == nullptr) return fail("no compression specified");
    // Cutting a section needs positioned access; a forward-only source is refused before anything
    // is read.
    auto* seekable = dynamic_cast<wire::SeekableByteSource*>(&ctx.GetSource());
    if (seekable == nullptr) return fail("decompression needs a seekable source");

    // The section runs from just past the header to the end, so the new context sees the rest of
    // the file starting at offset 0.
    auto section = seekable->section(seekable->tell(), seekable->size());
    if (!section) return std::unexpected(std::move(section.error()));

    std::shared_ptr<wire::ByteSource> source;
    if (settings->algorithm() == NONE) {
        source = std::move(*section);
    } else {
        auto found = Decompressors().find(settings->algorithm());
        if (found == Decompressors().end())
            return fail("no decompressor registered for " + AlgorithmName(settings->algorithm()));
        auto wrapped = found->second(std::move(*section));
        if (!wrapped) return std::unexpected(std::move(wrapped.error()));
        source = std::move(*wrapped);
    }

    // Resuming without a checkpoint must land at the section's start; any other position means the
    // wrapper skipped or buffered bytes.
    auto pos = source->resume(nullptr);
    if (!pos) return std::unexpected(std::move(pos.error()));
    if (*pos != 0) return fail("expected source to resume at 0, got " + std::to_string(*pos));
    return wire::NewReadContext(std::move(source));
}

}  // namespace pelto::pwr
