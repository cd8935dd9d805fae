#pragma once
// A file on an HTTP(S) server, read by byte ranges. The size is learned once when
// the file is opened; every read after that is one ranged GET that must answer
// exactly the bytes asked, so a server that ignores ranges or a file that changes
// under us is an error rather than silently wrong data.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "pelto/core/error.hpp"
#include "pelto/wire/source.hpp"

namespace pelto::wire {

// Whether text begins with prefix, given in lower case, in any letter case of
// ASCII: header names and URL schemes compare so.
[[nodiscard]] bool iequals_prefix(std::string_view text, std::string_view prefix);

struct RemoteOptions {
    std::chrono::seconds connect_timeout{30};
    // How long a transfer may go without receiving a byte before it is dropped,
    // so a server that stops answering cannot hang the patcher.
    std::chrono::seconds idle_timeout{60};
};

class RemoteReaderAt final : public ReaderAt {
public:
    static Result<std::shared_ptr<RemoteReaderAt>> open(const std::string& url, const RemoteOptions& options = {});
    ~RemoteReaderAt() override;
    RemoteReaderAt(const RemoteReaderAt&) = delete;
    RemoteReaderAt& operator=(const RemoteReaderAt&) = delete;

    Result<std::size_t> read_at(std::span<std::uint8_t> dest, std::int64_t offset) override;
    [[nodiscard]] std::int64_t size() const override { return size_; }
    [[nodiscard]] const std::string& url() const { return url_; }

private:
    struct Handle;
    RemoteReaderAt(std::unique_ptr<Handle> handle, std::string url, std::int64_t size);

    std::mutex mutex_;  // one transfer at a time on the shared connection
    std::unique_ptr<Handle> handle_;
    std::string url_;
    std::int64_t size_;
};

}  // namespace pelto::wire
