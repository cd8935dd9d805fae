/*
 * Lets libzip open an archive whose bytes come from a ReaderAt, by wrapping the reader in a libzip
 * function source. open_zip allocates a ZipReaderSource and hands it to zip_source_function_create
 * together with callback, and opens the archive read-only. From then on, libzip drives every open,
 * read, seek, tell and stat through callback, and the state is deleted only when libzip sends
 * ZIP_SOURCE_FREE. Reads are served from a window of up to 1 MiB refilled at the current position,
 * so libzip's small reads become few read_at calls.
 */
#include "pelto/wire/zip_input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pelto/wire/opener.hpp"

namespace pelto::wire {

namespace {

// libzip reads in small pieces (a few KiB of an entry at a time); the window
// turns those into large reads, which matters when every read is a request.
constexpr std::size_t kWindow = 1 << 20;

// State reached through libzip's userdata: pos is libzip's current position, and window holds
// bytes [window_offset, window_offset + window_length) of reader.
struct ZipReaderSource {
    std::shared_ptr<ReaderAt> reader;
    std::int64_t size = 0;
    std::int64_t pos = 0;
    std::vector<std::uint8_t> window;
    std::int64_t window_offset = 0;
    std::size_t window_length = 0;
    zip_error_t error{};
    std::string last_error;  // our own text of the last failure

    // Keeps our own message for open_zip, and sets libzip's error to a read error with EIO; the -1
    // tells libzip the command failed, and ZIP_SOURCE_ERROR later copies the error out.
    zip_int64_t fail_read(std::string message) {
        last_error = std::move(message);
        zip_error_set(&error, ZIP_ER_READ, EIO);
        return -1;
    }

    zip_int64_t read(std::uint8_t* dest, zip_uint64_t len) {
        std::size_t done = 0;
        // Clamps the request to the bytes left before size, so a read at the end returns 0; with
        // size 10, pos 8 and len 4096, want is 2.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(std::min<zip_uint64_t>(len, INT64_MAX)), size - pos));
        while (done < want) {
            // A window always starts at the position that missed it, so a read running past the
            // window's end refills with the bytes that follow.
            if (pos < window_offset || pos >= window_offset + static_cast<std::int64_t>(window_length)) {
                window.resize(kWindow);
                const auto fill = static_cast<std::size_t>(std::min<std::int64_t>(kWindow, size - pos));
                auto n = reader->read_at({window.data(), fill}, pos);
                if (!n) return fail_read(n.error().message);
                // A reader ending before the size it reported would otherwise make this loop spin,
                // so it is a failure.
                if (*n == 0) return fail_read("unexpected end of archive at byte " + std::to_string(pos));
                window_offset = pos;
                window_length = *n;
            }
            const auto at = static_cast<std::size_t>(pos - window_offset);
            // A window shorter than asked (a short read_at) is used as far as it goes; the next
            // turn refills from the new pos.
            const std::size_t k = std::min(want - done, window_length - at);
            std::memcpy(dest + done, window.data() + at, k);
            done += k;
            pos += static_cast<std::int64_t>(k);
        }
        return static_cast<zip_int64_t>(done);
    }
};

zip_int64_t callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<ZipReaderSource*>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        // Open only rewinds; the window stays, since the reader's bytes do not change.
        s->pos = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return s->read(static_cast<std::uint8_t*>(data), len);
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(s->size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    // Last command libzip sends; the state is freed here and nowhere else once the source exists.
    case ZIP_SOURCE_FREE:
        zip_error_fini(&s->error);
        delete s;
        return 0;
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(s->pos),
                                                              static_cast<zip_uint64_t>(s->size), data, len, &s->error);
        if (at < 0) return -1;
        s->pos = at;
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return s->pos;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

}  // namespace

Result<zip_t*> open_zip(std::shared_ptr<ReaderAt> reader, const std::string& name) {
    // Raw allocation because libzip owns the state through userdata from here on.
    auto* state = new ZipReaderSource;
    state->size = reader->size();
    state->reader = std::move(reader);
    zip_error_init(&state->error);

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_function_create(callback, state, &error);
    // The source was never made, so no FREE will come and the state is freed here.
    if (!src) {
        zip_error_fini(&state->error);
        delete state;
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail("open zip " + name + ": " + text);
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (!z) {
        // The source still lives until we free it, so its own text is at hand.
        std::string text = state->last_error.empty() ? std::string(zip_error_strerror(&error)) : state->last_error;
        zip_error_fini(&error);
        // Freeing the source sends FREE and deletes the state, which is why its text was copied
        // first.
        zip_source_free(src);
        return fail("open zip " + name + ": " + text);
    }
    zip_error_fini(&error);
    // The archive now holds the source and with it the state and reader; discarding the archive
    // frees them.
    return z;
}

Result<zip_t*> open_zip_input(const std::string& path, const Consumer* consumer) {
    auto reader = open_input_reader(path, consumer);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return open_zip(std::move(*reader), path);
}

}  // namespace pelto::wire
