#include "pelto/wire/opener.hpp"

#include "pelto/core/humanize.hpp"
#include "pelto/wire/remote.hpp"

namespace pelto::wire {

namespace {

// URL schemes ignore letter case: "HTTP://" and "Https://" name remote files too.
bool starts_with_scheme(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = path[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool is_remote_path(std::string_view path) {
    return starts_with_scheme(path, "http://") || starts_with_scheme(path, "https://");
}

Result<std::shared_ptr<ReaderAt>> open_input_reader(const std::string& path, const Consumer* consumer) {
    if (is_remote_path(path)) {
        auto remote = RemoteReaderAt::open(path);
        if (!remote) return std::unexpected(std::move(remote.error()));
        if (consumer) consumer->debug("Opened remote file " + path + " (" + format_bytes((*remote)->size()) + ")");
        return std::shared_ptr<ReaderAt>(std::move(*remote));
    }
    auto file = FileReaderAt::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::shared_ptr<ReaderAt>(std::move(*file));
}

Result<std::shared_ptr<BufferedSource>> open_input(const std::string& path, const Consumer* consumer) {
    auto reader = open_input_reader(path, consumer);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return std::make_shared<BufferedSource>(std::move(*reader));
}

}  // namespace pelto::wire
