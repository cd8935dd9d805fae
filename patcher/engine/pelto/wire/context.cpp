/*
 * Frames protocol buffer messages on a byte stream, each as a varint length followed by its
 * encoding, after a four-byte little-endian magic. WriteContext refuses, before writing anything,
 * a message with an invalid UTF-8 string or one over kMaxMessageLength. ReadContext reads each
 * frame into one buffer that it reuses and grows, so every span it returns holds only until its
 * next read. ReadMessageTail can parse a message but leave out a long bytes field that closes it,
 * handing those bytes back or passing over them in the file. For checkpoints, WantSave asks the
 * source, the source's callback marks one available, and PopCheckpoint pairs it with the byte
 * offset; Resume sets the source back and realigns the offset.
 */
#include "pelto/wire/context.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace pelto::wire {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// --- trace lines --------------------------------------------------------------

// The read context's trace lines go to standard error, with the date and time
// in front, when PELTO_WIRE_TRACE is "1".
bool trace_enabled() {
    // Read once per process; a later change to the variable has no effect.
    static const bool enabled = [] {
        const char* v = std::getenv("PELTO_WIRE_TRACE");
        return v != nullptr && std::string_view(v) == "1";
    }();
    return enabled;
}

[[gnu::format(printf, 1, 2)]] void trace(const char* fmt, ...) {
    if (!trace_enabled()) return;
    // vsnprintf cuts a longer line at 255 characters.
    char line[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s %s\n", stamp, line);
}

}  // namespace

// The text goes through "%.*s", so it is never taken as a format and needs no terminating null.
void DebugLog(std::string_view line) { trace("%.*s", static_cast<int>(line.size()), line.data()); }

namespace {

// --- protocol buffer diagnostics ----------------------------------------------

// The protocol buffer library reports a string field with invalid UTF-8 only
// through its log, which would otherwise land on standard error beside the
// patcher's one error line. While this thread parses, the log line is captured
// and turned into the error instead; everything else goes where it went before.
thread_local std::string* t_captured_log = nullptr;
// The handler that was installed before capture_log; messages not captured are passed on to it.
google::protobuf::LogHandler* g_previous_handler = nullptr;

// Only the first message of a parse is kept. On threads that are not parsing, t_captured_log is
// null and the message goes on, or is dropped when there was no previous handler.
void capture_log(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
    if (t_captured_log != nullptr) {
        if (t_captured_log->empty()) *t_captured_log = message;
        return;
    }
    if (g_previous_handler != nullptr) g_previous_handler(level, filename, line, message);
}

void install_log_capture() {
    static std::once_flag once;
    // A second install would record capture_log as its own previous handler, and uncaptured
    // messages would then recurse.
    std::call_once(once, [] { g_previous_handler = google::protobuf::SetLogHandler(&capture_log); });
}

// The quoted field name in the library's UTF-8 complaint, if that is what it was.
std::string utf8_field_from_log(const std::string& log) {
    // An empty answer means the log was no UTF-8 complaint; for one without a pair of quotes the
    // name is "(unknown)", so the caller still sees a non-empty result.
    if (log.find("invalid UTF-8") == std::string::npos) return {};
    auto open = log.find('\'');
    auto close = open == std::string::npos ? open : log.find('\'', open + 1);
    if (close == std::string::npos) return "(unknown)";
    return log.substr(open + 1, close - open - 1);
}

bool valid_utf8(const std::string& s) {
    return google::protobuf::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()));
}

// The first string field, in this message or any message inside it, whose
// value is not valid UTF-8; the reader would refuse such a message.
const FieldDescriptor* find_invalid_utf8(const Message& m) {
    // Only TYPE_STRING fields are checked, not bytes fields; a singular message field is entered
    // only when set, and scratch holds a copy where the reflection needs one.
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    std::string scratch;
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (f->type() == FieldDescriptor::TYPE_STRING) {
            if (f->is_repeated()) {
                for (int j = 0, n = r->FieldSize(m, f); j < n; ++j)
                    if (!valid_utf8(r->GetRepeatedStringReference(m, f, j, &scratch))) return f;
            } else if (!valid_utf8(r->GetStringReference(m, f, &scratch))) {
                return f;
            }
        } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (f->is_repeated()) {
                for (int j = 0, n = r->FieldSize(m, f); j < n; ++j)
                    if (const auto* bad = find_invalid_utf8(r->GetRepeatedMessage(m, f, j))) return bad;
            } else if (r->HasField(m, f)) {
                if (const auto* bad = find_invalid_utf8(r->GetMessage(m, f))) return bad;
            }
        }
    }
    return nullptr;
}

std::string too_long(std::uint64_t length) {
    return "message length " + std::to_string(length) + " exceeds the limit of " +
           std::to_string(kMaxMessageLength) + " bytes";
}

}  // namespace

Error ErrFormat() { return Error{"wrong magic (invalid input file)", Error::Kind::wrong_magic}; }
Error ErrEOF() { return Error{"EOF", Error::Kind::eof}; }
Error ErrUnexpectedEOF() { return Error{"unexpected EOF", Error::Kind::unexpected_eof}; }

// --- WriteContext -------------------------------------------------------------

std::shared_ptr<WriteContext> NewWriteContext(std::shared_ptr<ByteSink> writer) {
    return std::make_shared<WriteContext>(std::move(writer));
}

// Least significant byte first: 0x01020304 is written as 04 03 02 01, the order ExpectMagic
// reassembles.
Result<> WriteContext::WriteMagic(std::int32_t magic) {
    auto u = static_cast<std::uint32_t>(magic);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                   static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
    return writer_->write(bytes);
}

Result<> WriteContext::WriteMessage(const google::protobuf::Message& message) {
    // Both checks come before any byte is written, so a refused message leaves nothing
    // half-written on the stream.
    if (const auto* bad = find_invalid_utf8(message))
        return fail("string field " + bad->full_name() + " is not valid UTF-8");
    // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray uses below, so the
    // message must not change in between.
    std::size_t length = message.ByteSizeLong();
    if (length > kMaxMessageLength) return fail(too_long(length));

    std::size_t n = 0;
    // Seven bits per byte, low bits first, with the top bit set on every byte but the last: 300
    // becomes 0xAC 0x02.
    for (std::uint64_t v = length;; v >>= 7) {
        if (v < 0x80) {
            varintBuffer_[n++] = static_cast<std::uint8_t>(v);
            break;
        }
        varintBuffer_[n++] = static_cast<std::uint8_t>(v | 0x80);
    }
    if (auto r = writer_->write({varintBuffer_, n}); !r) return r;
    // An empty message is just the single length byte 0.
    if (length == 0) return {};

    encoding_.resize(length);
    auto* data = reinterpret_cast<std::uint8_t*>(encoding_.data());
    message.SerializeWithCachedSizesToArray(data);
    return writer_->write({data, length});
}

Result<> WriteContext::Close() { return writer_->close(); }

// --- ReadContext --------------------------------------------------------------

std::unique_ptr<ReadContext> NewReadContext(std::shared_ptr<ByteSource> source) {
    return std::make_unique<ReadContext>(std::move(source));
}

// seekable_ stays null for a source that cannot tell its size, and read_frame then skips its
// cut-file check.
ReadContext::ReadContext(std::shared_ptr<ByteSource> source)
    : source_(std::move(source)),
      seekable_(dynamic_cast<SeekableByteSource*>(source_.get())),
      buffer_(allocate(kInitialBufferSize)),
      capacity_(kInitialBufferSize),
      self_(std::make_shared<ReadContext*>(this)) {
    install_log_capture();
    // The callback holds the shared cell rather than this, so one that arrives after destruction
    // finds null and does nothing.
    source_->set_save_consumer([cell = self_](ByteSourceCheckpoint checkpoint) {
        ReadContext* self = *cell;
        if (self == nullptr) return;
        trace("ReadContext: Source gave us a checkpoint!");
        self->sourceCheckpoint_ = std::move(checkpoint);
        self->saveState_ = SaveState::available;
    });
}

ReadContext::~ReadContext() { *self_ = nullptr; }

ReadContext::Buffer ReadContext::allocate(std::size_t size) {
    // A buffer for messages of megabytes (a patch's data operations) asks for
    // huge pages: touching it page by page cost a fault per 4 KiB, and on a
    // virtual machine a fault costs tens of microseconds.
    constexpr std::size_t kHuge = 2 << 20;
    // kHuge is 2 MiB; read_body asks only for powers of two, so every buffer of 2 MiB or more
    // takes this path.
    if (size >= kHuge && size % kHuge == 0) {
        if (void* p = std::aligned_alloc(kHuge, size); p != nullptr) {
            (void)::madvise(p, size, MADV_HUGEPAGE);  // only advice: without it the pages are small
            return Buffer(static_cast<std::uint8_t*>(p));
        }
    }
    auto* p = static_cast<std::uint8_t*>(std::malloc(size));
    // Running out of memory throws rather than returning an Error.
    if (p == nullptr) throw std::bad_alloc();
    return Buffer(p);
}

// offset_ counts every byte consumed from the source; read_length and ReadMessageTail's pass-over
// add theirs separately, and checkpoints rely on this count.
Result<std::size_t> ReadContext::counted_read(std::span<std::uint8_t> dest) {
    auto n = source_->read(dest);
    if (n) offset_ += static_cast<std::int64_t>(*n);
    return n;
}

Result<> ReadContext::ExpectMagic(std::int32_t magic) {
    std::uint8_t bytes[4];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        auto n = counted_read({bytes + got, sizeof bytes - got});
        if (!n) return std::unexpected(std::move(n.error()));
        // Nothing at all before the magic is a clean end of input; a partial magic is a cut file.
        if (*n == 0) return std::unexpected(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
        got += *n;
    }
    std::uint32_t u = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                      std::uint32_t{bytes[3]} << 24;
    if (static_cast<std::int32_t>(u) != magic) return std::unexpected(ErrFormat());
    return {};
}

Result<std::uint64_t> ReadContext::read_length() {
    std::uint64_t value = 0;
    unsigned shift = 0;
    for (int i = 0;; ++i) {
        auto byte = source_->read_byte();
        if (!byte) return std::unexpected(std::move(byte.error()));
        // An empty byte means the source has ended: a clean EOF before the first length byte, a
        // cut file after it.
        if (!*byte) return std::unexpected(i == 0 ? ErrEOF() : ErrUnexpectedEOF());
        ++offset_;
        std::uint8_t b = **byte;
        // The tenth byte may carry only the top bit of a 64-bit value.
        if (i == 9 && b > 1) return fail("varint overflows a 64-bit integer");
        value |= std::uint64_t{b & 0x7Fu} << shift;
        if (b < 0x80) return value;
        shift += 7;
    }
}

Result<std::uint64_t> ReadContext::read_frame() {
    trace("ReadContext: Reading message at %lld", static_cast<long long>(offset_));
    auto length = read_length();
    if (!length) return std::unexpected(std::move(length.error()));
    if (*length > kMaxMessageLength) return fail(too_long(*length));

    // A length the rest of a sized source cannot hold is a cut file: report it
    // the way reading would, without first allocating for it.
    if (seekable_ != nullptr) {
        // Clamped at zero in case the position is past the size; a length with nothing left is
        // reported as a clean EOF.
        auto left = static_cast<std::uint64_t>(std::max<std::int64_t>(0, seekable_->size() - seekable_->tell()));
        if (*length > left) return std::unexpected(left == 0 ? ErrEOF() : ErrUnexpectedEOF());
    }
    return length;
}

Result<std::span<const std::uint8_t>> ReadContext::read_body(std::size_t size, std::size_t have) {
    // The new capacity is size rounded up to a power of two by smearing the top bit down: 5000
    // gives 4999, then 8191, then 8192.
    if (size > capacity_) {
        std::uint64_t c = size - 1;
        c |= c >> 1;
        c |= c >> 2;
        c |= c >> 4;
        c |= c >> 8;
        c |= c >> 16;
        c += 1;
        // With nothing to keep, the old buffer is freed before the new one is allocated, so both
        // are never held at once.
        if (have == 0) buffer_.reset();
        auto grown = allocate(c);
        // The first `have` bytes, already read by ReadMessageTail, are carried into the new
        // buffer.
        if (have != 0) std::memcpy(grown.get(), buffer_.get(), have);
        buffer_ = std::move(grown);
        capacity_ = c;
    }

    std::size_t got = have;
    while (got < size) {
        auto n = counted_read({buffer_.get() + got, size - got});
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return std::unexpected(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
        got += *n;
    }

    // The span points into buffer_, which the next read overwrites or replaces.
    return std::span<const std::uint8_t>(buffer_.get(), size);
}

Result<std::span<const std::uint8_t>> ReadContext::read_bytes() {
    auto length = read_frame();
    if (!length) return std::unexpected(std::move(length.error()));
    return read_body(static_cast<std::size_t>(*length), 0);
}

Result<> ReadContext::parse(google::protobuf::Message& message, std::span<const std::uint8_t> bytes) {
    std::string log;
    // Set only for this thread and only during the parse, so capture_log takes just this parse's
    // complaint.
    t_captured_log = &log;
    bool parsed = message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    t_captured_log = nullptr;
    if (!parsed) {
        auto field = utf8_field_from_log(log);
        if (!field.empty())
            return fail("cannot parse " + message.GetTypeName() + ": string field " + field + " is not valid UTF-8");
        return fail("cannot parse " + message.GetTypeName() + ": invalid wire-format data");
    }
    return {};
}

Result<> ReadContext::ReadMessage(google::protobuf::Message& message) {
    auto bytes = read_bytes();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return parse(message, *bytes);
}

namespace {

// Where a length-delimited field `field` that closes a message of `size` bytes
// lies, found from the message's first bytes (all of it, or a prefix): the
// offsets of its tag and of its bytes. Nothing when anything unusual shows on
// the way, or the bytes given end before the field.
struct TailAt {
    std::size_t tag = 0;
    std::size_t bytes = 0;
};
// Walks the fields from the start, skipping each one, until a length-delimited `field` whose bytes
// reach exactly to `size`. For size 100, a tag at 10 whose length varint ends at 13 with length 87
// gives TailAt{10, 13}. An earlier occurrence of the same field is skipped. A prefix that ends
// before the field stops the walk with a failed skip or a zero tag.
std::optional<TailAt> find_tail(std::span<const std::uint8_t> bytes, std::size_t size, int field) {
    using google::protobuf::internal::WireFormatLite;
    google::protobuf::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
    for (;;) {
        const int start = in.CurrentPosition();
        const std::uint32_t tag = in.ReadTag();
        if (tag == 0) return std::nullopt;
        if (tag == WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            std::uint32_t length = 0;
            if (!in.ReadVarint32(&length)) return std::nullopt;
            const auto at = static_cast<std::size_t>(in.CurrentPosition());
            if (length == size - at) return TailAt{static_cast<std::size_t>(start), at};
            if (!in.Skip(static_cast<int>(length))) return std::nullopt;
        } else if (!WireFormatLite::SkipField(&in, tag)) {
            return std::nullopt;
        }
    }
}

}  // namespace

// Answers the tail field's bytes when they are in memory, an empty span when they were passed over
// in the file and described in *in_file, or nothing when the field is not last and the whole
// message was parsed. In the first two cases the message is parsed without that field.
Result<std::optional<std::span<const std::uint8_t>>> ReadContext::ReadMessageTail(google::protobuf::Message& message,
                                                                                   int field,
                                                                                   std::optional<FileTail>* in_file,
                                                                                   std::size_t min_tail) {
    auto framed = read_frame();
    if (!framed) return std::unexpected(std::move(framed.error()));
    const auto size = static_cast<std::size_t>(*framed);
    std::size_t have = 0;
    if (in_file != nullptr) {
        // Reset first, so *in_file stays empty on every path but the pass-over.
        in_file->reset();
        // The fields before a long last one take a few bytes: read those, and
        // pass over the rest where it lies when the field is last.
        constexpr std::size_t kPrefix = 48;
        // Only a message that is longer than the prefix and at least min_tail long is tried.
        if (size >= min_tail && size > kPrefix) {
            have = kPrefix;
            auto prefix = read_body(have, 0);
            if (!prefix) return std::unexpected(std::move(prefix.error()));
            auto tail = find_tail(*prefix, size, field);
            // When the field is not found or is too short, the prefix stays in the buffer as
            // `have`, and read_body below reads on from it.
            if (tail && size - tail->bytes >= min_tail) {
                // where->offset is where the passed-over bytes began, which is `have` bytes into
                // the message; moving it back by have - tail->bytes points it at the field's first
                // byte.
                if (auto where = source_->pass_over(size - have)) {
                    offset_ += static_cast<std::int64_t>(size - have);
                    if (auto r = parse(message, prefix->first(tail->tag)); !r)
                        return std::unexpected(std::move(r.error()));
                    where->offset -= static_cast<std::int64_t>(have - tail->bytes);
                    *in_file = FileTail{*where, size - tail->bytes};
                    return std::optional(std::span<const std::uint8_t>());
                }
            }
        }
    }
    // Reads whatever is left after the `have` bytes already held.
    auto bytes = read_body(size, have);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Anything but the field last leaves the whole message to the parser.
    if (auto tail = find_tail(*bytes, size, field)) {
        if (auto r = parse(message, bytes->first(tail->tag)); !r) return std::unexpected(std::move(r.error()));
        return std::optional(bytes->subspan(tail->bytes));
    }
    // The field was not last, so the message keeps it and no tail is answered.
    if (auto r = parse(message, *bytes); !r) return std::unexpected(std::move(r.error()));
    return std::optional<std::span<const std::uint8_t>>();
}

void ReadContext::WantSave() {
    // A request is sent only once until the checkpoint is popped or Resume runs.
    if (saveState_ != SaveState::none) return;
    trace("ReadContext: Asked source for checkpoint");
    saveState_ = SaveState::wanted;
    source_->want_save();
}

std::optional<MessageReaderCheckpoint> ReadContext::PopCheckpoint() {
    if (saveState_ != SaveState::available) return std::nullopt;
    trace("ReadContext: Popping MessageReaderCheckpoint! offset = %lld", static_cast<long long>(offset_));
    // The offset is the one at the pop, which may be past where the source saved; Resume makes up
    // the difference by discarding bytes.
    MessageReaderCheckpoint checkpoint{offset_, std::move(sourceCheckpoint_)};
    sourceCheckpoint_.reset();
    saveState_ = SaveState::none;
    return checkpoint;
}

Result<> ReadContext::Resume(const MessageReaderCheckpoint* checkpoint) {
    trace("ReadContext: asked to resume (checkpoint is nil? %s)", checkpoint == nullptr ? "true" : "false");
    saveState_ = SaveState::none;
    sourceCheckpoint_.reset();

    if (checkpoint == nullptr) {
        // With no checkpoint, reading starts over, so the source must report position 0.
        auto pos = source_->resume(nullptr);
        if (!pos) return std::unexpected(std::move(pos.error()));
        if (*pos != 0)
            return fail("ReadContext: expected source to resume at 0 but got " + std::to_string(*pos));
        offset_ = 0;
        return {};
    }
    if (!checkpoint->SourceCheckpoint) return fail("ReadContext: missing sourceCheckpoint");

    auto pos = source_->resume(&*checkpoint->SourceCheckpoint);
    if (!pos) return std::unexpected(std::move(pos.error()));
    // With offset 10000 and the source resumed at 8192, 1808 bytes are read and thrown away; a
    // source that is ahead cannot be wound back.
    std::int64_t delta = checkpoint->Offset - *pos;
    if (delta < 0)
        return fail("ReadContext: source (" + std::to_string(*pos) + ") resumed after our offset (" +
                    std::to_string(checkpoint->Offset) + "), can't recover from that");
    if (delta > 0) {
        trace("ReadContext: Discarding %lld to align source (%lld) with our offset (%lld)",
              static_cast<long long>(delta), static_cast<long long>(*pos),
              static_cast<long long>(checkpoint->Offset));
        // These bytes are read with source_->read, not counted_read, because offset_ is set
        // outright once they are gone.
        std::uint8_t discard[4096];
        for (std::int64_t left = delta; left > 0;) {
            auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof discard));
            auto n = source_->read({discard, want});
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) return std::unexpected(ErrUnexpectedEOF());
            left -= static_cast<std::int64_t>(*n);
        }
        trace("ReadContext: Discarded %lld successfully!", static_cast<long long>(delta));
    }
    offset_ = checkpoint->Offset;
    return {};
}

}  // namespace pelto::wire
