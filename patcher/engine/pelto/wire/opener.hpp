#pragma once
// The one way the patcher opens a file it reads: a path beginning with "http://"
// or "https://", in any letter case, is a remote file read by ranges, anything else a local file
// ("/dev/null" opens as an empty file).
#include <memory>
#include <string>
#include <string_view>

#include "pelto/core/consumer.hpp"
#include "pelto/core/error.hpp"
#include "pelto/wire/source.hpp"

namespace pelto::wire {

[[nodiscard]] bool is_remote_path(std::string_view path);

// Random access to the file; the consumer, when given, hears debug messages.
Result<std::shared_ptr<ReaderAt>> open_input_reader(const std::string& path, const Consumer* consumer = nullptr);

// The file as a seekable source that reads ahead in large blocks, so a remote
// signature or patch is fetched in few requests.
Result<std::shared_ptr<BufferedSource>> open_input(const std::string& path, const Consumer* consumer = nullptr);

}  // namespace pelto::wire
