/*
 * KestraneRecords.h -- records read at any offset and written as a stream,
 * from C++: owning wrappers over the C interface of kestrane.h, in the
 * KestraneRecords library (link it; the class's libraries are unchanged).
 *
 * Failures are answered as cause codes, never thrown: 0, an errno value,
 * or a kestrane_cause (negative); kestrane::Message(code) gives the words.
 * Needs C++11.
 */
#ifndef KESTRANE_RECORDS_H
#define KESTRANE_RECORDS_H

#include "kestrane.h"

#include <cstddef>
#include <cstdint>

namespace kestrane {

inline const char* Message(int code)
{
    return kestrane_strerror(code);
}

// A record open for reading: its plain bytes at any offset, from any number
// of threads at once. Closed when destroyed.
class Reader {
public:
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader(Reader&& other) noexcept : reader_(other.reader_) { other.reader_ = nullptr; }
    Reader& operator=(Reader&& other) noexcept
    {
        if (this != &other) {
            Close();
            reader_ = other.reader_;
            other.reader_ = nullptr;
        }
        return *this;
    }
    ~Reader() { Close(); }

    // A record by path, or the whole file behind a descriptor (which stays
    // the caller's and is never moved). A file that is no record is refused
    // with its cause; an open reader is closed first.
    int Open(const char* path)
    {
        Close();
        return kestrane_reader_open(path, &reader_);
    }
    int OpenDescriptor(int descriptor)
    {
        Close();
        return kestrane_reader_open_fd(descriptor, &reader_);
    }
    bool IsOpen() const { return reader_ != nullptr; }
    // Plain bytes in the record (its size less the key-index byte).
    std::uint64_t Size() const { return kestrane_reader_size(reader_); }
    // As last read: again where the file was rewritten in place.
    int KeyIndex() const { return kestrane_reader_key_index(reader_); }
    // Up to size plain bytes from offset; got: how many (fewer only at the
    // end). One positioned read and one XOR pass, then the file looked at:
    // what it holds now, never bytes it does not hold (EIO where it is no
    // record now, or a direct write of it was cut off; kestrane.h).
    int ReadAt(std::uint64_t offset, void* buffer, std::size_t size, std::size_t& got) const
    {
        return kestrane_reader_read_at(reader_, offset, buffer, size, &got);
    }
    void Close()
    {
        kestrane_reader_close(reader_);
        reader_ = nullptr;
    }

private:
    kestrane_reader* reader_ = nullptr;
};

// A record written as a stream and committed whole, by the protocol of
// FileEncrypt; destroyed without a commit, it is aborted (the destination
// stays as it was).
class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Writer(Writer&& other) noexcept : writer_(other.writer_) { other.writer_ = nullptr; }
    Writer& operator=(Writer&& other) noexcept
    {
        if (this != &other) {
            Abort();
            writer_ = other.writer_;
            other.writer_ = nullptr;
        }
        return *this;
    }
    ~Writer() { Abort(); }

    // keyIndex: 0..29, or KESTRANE_KEY_NOW for the current second's.
    int Create(const char* path, int keyIndex = KESTRANE_KEY_NOW)
    {
        Abort();
        return kestrane_writer_create(path, keyIndex, &writer_);
    }
    bool IsOpen() const { return writer_ != nullptr; }
    int Write(const void* data, std::size_t size)
    {
        return kestrane_writer_write(writer_, data, size);
    }
    // size bytes at offset, over what was written or from its end on
    // (offset <= Size()): EINVAL past the end, ESPIPE going back in a
    // stream, both refusals that write nothing; kestrane_writer_write_at.
    int WriteAt(std::uint64_t offset, const void* data, std::size_t size)
    {
        return kestrane_writer_write_at(writer_, offset, data, size);
    }
    // Whether WriteAt may go back: not in a pipe or device.
    bool Seekable() const { return kestrane_writer_seekable(writer_) != 0; }
    // The end of what was written: the plain size so far.
    std::uint64_t Size() const { return kestrane_writer_size(writer_); }
    int KeyIndex() const { return kestrane_writer_key_index(writer_); }
    // The whole record in place of the destination, flushed; the writer is
    // finished either way.
    int Commit()
    {
        kestrane_writer* const writer = writer_;
        writer_ = nullptr;
        return kestrane_writer_commit(writer);
    }
    void Abort()
    {
        kestrane_writer_abort(writer_);
        writer_ = nullptr;
    }

private:
    kestrane_writer* writer_ = nullptr;
};

}  // namespace kestrane

#endif /* KESTRANE_RECORDS_H */
