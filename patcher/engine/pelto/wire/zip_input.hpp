#pragma once
// ZIP archives read through the input opener, so an archive can be a local file
// or a remote one read by ranges.
#include <zip.h>

#include <memory>
#include <string>

#include "pelto/core/consumer.hpp"
#include "pelto/core/error.hpp"
#include "pelto/wire/source.hpp"

namespace pelto::wire {

// Opens the bytes of reader as a read-only archive; name appears in error texts.
// The archive keeps the reader; the caller owns the archive (zip_discard).
Result<zip_t*> open_zip(std::shared_ptr<ReaderAt> reader, const std::string& name);

// Opens path with open_input_reader and reads it as an archive.
Result<zip_t*> open_zip_input(const std::string& path, const Consumer* consumer = nullptr);

}  // namespace pelto::wire
