/*
 * Chooses how an input path is read: http and https paths go to a ranged remote reader, every
 * other path to a local file reader, and open_input wraps the chosen reader in a read-ahead
 * source.
 */
#include "pelto/wire/opener.hpp"

#include "pelto/core/humanize.hpp"
#include "pelto/wire/remote.hpp"

namespace pelto::wire {

// URL schemes ignore letter case: "HTTP://" and "Https://" name remote files too.
bool is_remote_path(std::string_view path) {
    // iequals_prefix lowers only the text's letters, so these prefixes must stay lower case.
    return iequals_prefix(path, "http://") || iequals_prefix(path, "https://");
}

Result<std::shared_ptr<ReaderAt>> open_input_reader(const std::string& path, const Consumer* consumer) {
    if (is_remote_path(path)) {
        auto remote = RemoteReaderAt::open(path);
        if (!remote) return std::unexpected(std::move(remote.error()));
        // Only a remote open reports to the consumer.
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
