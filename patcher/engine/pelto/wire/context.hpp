#pragma once
// Framing of the pelto file formats: a 32-bit little-endian magic followed by
// protocol buffer messages, each preceded by its length as an unsigned LEB128
// varint. The write side frames onto a byte sink; the read side unframes from a
// resumable source and counts what it consumes, so a reader can take a
// checkpoint and later come back to it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "pelto/core/error.hpp"
#include "pelto/wire/sink.hpp"
#include "pelto/wire/source.hpp"

namespace pelto::wire {

// The wrong-magic error; recognise it with `is(Error::Kind::wrong_magic)`.
[[nodiscard]] Error ErrFormat();
// End of the stream at a message boundary: the normal end of a message list.
[[nodiscard]] Error ErrEOF();
// The stream ended in the middle of something.
[[nodiscard]] Error ErrUnexpectedEOF();

// Writes one line to the program's debug log: standard error, behind the date
// and time, and only while PELTO_WIRE_TRACE is "1".
void DebugLog(std::string_view line);

// Messages longer than this are refused before anything is allocated for them.
// The diff writes data sections of at most 4 MiB, and containers of very large
// trees stay far below it.
inline constexpr std::uint64_t kMaxMessageLength = std::uint64_t{256} << 20;

class WriteContext {
public:
    explicit WriteContext(std::shared_ptr<ByteSink> writer) : writer_(std::move(writer)) {}
    WriteContext(const WriteContext&) = delete;
    WriteContext& operator=(const WriteContext&) = delete;

    Result<> WriteMagic(std::int32_t magic);
    // The length prefix and the encoding go to the sink as two writes. String
    // fields must hold valid UTF-8; a message with one that does not is refused
    // and nothing of it is written.
    Result<> WriteMessage(const google::protobuf::Message& message);
    // Closes the sink (a sink that holds nothing does nothing on close).
    Result<> Close();
    [[nodiscard]] ByteSink& Writer() { return *writer_; }
    [[nodiscard]] const std::shared_ptr<ByteSink>& WriterPtr() const { return writer_; }

private:
    std::shared_ptr<ByteSink> writer_;
    std::uint8_t varintBuffer_[8] = {};
    std::string encoding_;  // reused, so framing allocates only when a message outgrows it
};

[[nodiscard]] std::shared_ptr<WriteContext> NewWriteContext(std::shared_ptr<ByteSink> writer);

struct MessageReaderCheckpoint {
    std::int64_t Offset = 0;
    std::optional<ByteSourceCheckpoint> SourceCheckpoint;
};

class ReadContext {
public:
    static constexpr std::size_t kInitialBufferSize = 32 * 1024;

    // Registers itself as the source's save consumer.
    explicit ReadContext(std::shared_ptr<ByteSource> source);
    ~ReadContext();
    ReadContext(const ReadContext&) = delete;
    ReadContext& operator=(const ReadContext&) = delete;

    [[nodiscard]] ByteSource& GetSource() { return *source_; }
    [[nodiscard]] const std::shared_ptr<ByteSource>& GetSourcePtr() const { return source_; }

    // An empty stream gives ErrEOF, one of 1 to 3 bytes ErrUnexpectedEOF, a
    // different value ErrFormat.
    Result<> ExpectMagic(std::int32_t magic);
    // Replaces the message's contents with the next framed message. ErrEOF when
    // the stream ends before the length prefix, or right after it before any
    // byte of the message; ErrUnexpectedEOF when it ends inside either.
    Result<> ReadMessage(google::protobuf::Message& message);
    // The same, except that a bytes field (number `field`) that closes the
    // message is not copied into it: the answer views its bytes in this
    // context's buffer, valid until the next read. Answers nothing when the
    // field is not last (the message then holds it, as ReadMessage leaves it).
    //
    // With in_file given, a last field of at least min_tail bytes that lies in
    // a local file is not read at all: *in_file then tells where its bytes lie
    // and how many, and the answer views no bytes. Otherwise *in_file is left
    // empty and the answer is as above.
    struct FileTail {
        FileBytes at;
        std::size_t length = 0;
    };
    Result<std::optional<std::span<const std::uint8_t>>> ReadMessageTail(google::protobuf::Message& message,
                                                                        int field,
                                                                        std::optional<FileTail>* in_file = nullptr,
                                                                        std::size_t min_tail = 0);

    void WantSave();
    std::optional<MessageReaderCheckpoint> PopCheckpoint();
    // With no checkpoint: back to the start of the source.
    Result<> Resume(const MessageReaderCheckpoint* checkpoint);

    [[nodiscard]] std::int64_t Offset() const { return offset_; }
    [[nodiscard]] std::size_t BufferCapacity() const { return capacity_; }

private:
    enum class SaveState { none = 0, wanted = 1, available = 2 };

    Result<std::uint64_t> read_length();
    // The next framed message's bytes, in buffer_.
    Result<std::span<const std::uint8_t>> read_bytes();
    // The next message's length, refused when too long for the limit or for
    // what is left of a sized source.
    Result<std::uint64_t> read_frame();
    // Reads a message's bytes [have, size) into buffer_ after the `have` already there.
    Result<std::span<const std::uint8_t>> read_body(std::size_t size, std::size_t have);
    static Result<> parse(google::protobuf::Message& message, std::span<const std::uint8_t> bytes);
    Result<std::size_t> counted_read(std::span<std::uint8_t> dest);

    std::shared_ptr<ByteSource> source_;
    SeekableByteSource* seekable_;  // source_ when it knows its size, else null
    std::int64_t offset_ = 0;
    struct FreeBuffer {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };
    using Buffer = std::unique_ptr<std::uint8_t[], FreeBuffer>;
    static Buffer allocate(std::size_t size);
    Buffer buffer_;
    std::size_t capacity_ = 0;
    SaveState saveState_ = SaveState::none;
    std::optional<ByteSourceCheckpoint> sourceCheckpoint_;
    // The source may outlive this context; its save consumer reaches the
    // context only through this cell, which the destructor empties.
    std::shared_ptr<ReadContext*> self_;
};

[[nodiscard]] std::unique_ptr<ReadContext> NewReadContext(std::shared_ptr<ByteSource> source);

}  // namespace pelto::wire
