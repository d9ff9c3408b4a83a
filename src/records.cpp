// Readers and writers of records. A plain byte at offset i is the record's
// byte at i + 1 XOR-ed with the one key byte, so a read is one positioned
// read and one XOR pass, and a write streams through the same fixed chunk
// that FileEncrypt uses, committed by the same protocol.
//
// A reader keeps its file open, and the file may be written meanwhile: cut
// and rewritten in place with another key index (cp, rsync --inplace, a
// direct write), or left half written by a direct write that was killed.
// So each read looks at the file once its bytes are read (one fstat): while
// the file is as it was when its key index was read, the bytes are its;
// otherwise the key index is read again (or the read refused) and the bytes
// read again.
//
//   helpers      bytes, a reader's key index and the file it was read from
//   looking      the file again after a read: changed, cut, rewritten
//   readers      open, adopt, sizes, reads at any offset, close
//   writers      create, write in order or at offsets, commit, abort
#include "records.h"

#include "KestraneEncrypt.h"
#include "destination.h"
#include "key_table.h"
#include "platform.h"
#include "record.h"
#include "xor_kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kestrane {

struct RecordReader {
    platform::SourceFile* source = nullptr;
    std::uint64_t plainSize = 0;
    // A name of the file, for finding what a cut-off direct write of it
    // left beside it (NULL where none is known).
    char* path = nullptr;
    // A regular file, which has an identity to watch; not a device.
    bool watched = false;
    // The key index and what the file was when it was read: written only
    // under the spin lock, which is held just to copy them (every read
    // copies them; they change only when the file has).
    mutable std::atomic<bool> busy{false};
    mutable platform::SourceIdentity seen;
    mutable int keyIndex = 0;
};

struct RecordWriter {
    Destination* destination = nullptr;
    void* memory = nullptr;
    unsigned char* chunk = nullptr;  // on a cache line
    std::size_t filled = 0;          // bytes of chunk not yet written
    std::uint64_t flushed = 0;       // record bytes in the destination, before chunk's
    std::uint64_t plainWritten = 0;
    char* scratch = nullptr;  // for going back over flushed bytes, made when first needed
    int keyIndex = 0;
    int error = 0;  // the first failure, answered from then on
};

namespace {

// As FileEncrypt's: large enough that system calls cost little, small
// enough to stay in the L2 cache between the XOR and the write; and the
// same chunk boundaries in the destination.
constexpr std::size_t kChunk = std::size_t{256} << 10;
constexpr std::size_t kAlignment = 64;

unsigned char* Bytes(char* p)
{
    return reinterpret_cast<unsigned char*>(p);
}

// How many times a read follows a file that changes under it before it
// answers kSourceChanged: a file written all the time is no record to read.
constexpr int kFollowings = 4;

// A reader's key index and the file it was read from.
struct Keyed {
    platform::SourceIdentity seen;
    int keyIndex = 0;
};

class SpinLock {
public:
    explicit SpinLock(std::atomic<bool>& busy) : busy_(busy)
    {
        while (busy_.exchange(true, std::memory_order_acquire)) {
        }
    }
    ~SpinLock() { busy_.store(false, std::memory_order_release); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

private:
    std::atomic<bool>& busy_;
};

Keyed KeyedOf(const RecordReader* reader)
{
    const SpinLock lock(reader->busy);
    Keyed keyed;
    keyed.seen = reader->seen;
    keyed.keyIndex = reader->keyIndex;
    return keyed;
}

bool Same(const platform::SourceIdentity& a, const platform::SourceIdentity& b)
{
    return a.inode == b.inode && a.size == b.size && a.modified == b.modified &&
           a.changed == b.changed;
}

// A name of the open file at descriptor, for looking beside it later: where
// the system tells one (Linux: absolute, following renames), that; else
// path (NULL for none).
char* NameOf(int descriptor, const char* path)
{
#if defined(__linux__)
    char link[64];
    char name[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    const ssize_t length = readlink(link, name, sizeof name - 1);
    if (length > 0 && name[0] == '/') {
        name[length] = '\0';
        path = name;  // " (deleted)" after it spoils only the name, not its directory
    }
#else
    static_cast<void>(descriptor);
#endif
    if (path == nullptr) {
        return nullptr;
    }
    const std::size_t size = std::strlen(path) + 1;
    char* const copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, path, size);
    }
    return copy;
}

// The file's key index read again, where it was seen changed (now):
// refused with EIO where a direct write of it was cut off (or is under
// way), or where it no longer begins with a key index (another file copied
// in over it); kSourceChanged where it is empty now. The reader keeps it.
int ReadKeyAgain(const RecordReader* reader, const platform::SourceIdentity& now, Keyed& keyed)
{
    if (CutOffWriteLeft(platform::FileOfSource(reader->source), reader->path)) {
        return EIO;
    }
    unsigned char first = 0;
    const int error = platform::ReadSourceAt(reader->source, 0, reinterpret_cast<char*>(&first), 1);
    if (error != 0) {
        return error;
    }
    if (!IsKeyIndex(first)) {
        return EIO;
    }
    keyed.seen = now;
    keyed.keyIndex = first;
    const SpinLock lock(reader->busy);
    reader->seen = keyed.seen;
    reader->keyIndex = keyed.keyIndex;
    return 0;
}

// Where a descriptor stands, to measure the whole file behind it: the
// platform measures from the position on.
int PositionOf(int descriptor, std::uint64_t& position)
{
#if defined(_WIN32)
    const long long at = _lseeki64(descriptor, 0, SEEK_CUR);
#else
    const off_t at = lseek(descriptor, 0, SEEK_CUR);
#endif
    if (at < 0) {
        return errno == ESPIPE ? kNotAFile : errno;
    }
    position = static_cast<std::uint64_t>(at);
    return 0;
}

// Where a descriptor's file ends, the position left as it was; -1 where it
// cannot tell (the platform's measuring says why).
std::int64_t EndOf(int descriptor, std::uint64_t position)
{
#if defined(_WIN32)
    const long long end = _lseeki64(descriptor, 0, SEEK_END);
    const bool back = _lseeki64(descriptor, static_cast<long long>(position), SEEK_SET) >= 0;
#else
    const off_t end = lseek(descriptor, 0, SEEK_END);
    const bool back = lseek(descriptor, static_cast<off_t>(position), SEEK_SET) >= 0;
#endif
    return back ? static_cast<std::int64_t>(end) : -1;
}

// The reader of an open source whose first `before` bytes lie before the
// position it was measured from.
int Finish(platform::SourceFile*& source, std::uint64_t before, RecordReader*& reader,
           int* firstByte, char* path)
{
    std::uint64_t remaining = 0;
    int error = platform::MeasureSource(source, remaining);
    const std::uint64_t size = before + remaining;
    // What the file is before its key index is read: any write after that
    // shows at the first read's look.
    platform::SourceIdentity seen;
    const int watch = error == 0 ? platform::SourceIdentityNow(source, seen) : 0;
    if (watch != ENOTSUP) {
        error = error != 0 ? error : watch;
    }
    if (error == 0 && size > 0 && watch == 0 &&
        CutOffWriteLeft(platform::FileOfSource(source), path)) {
        error = EIO;  // a mixture of old and new bytes until the next call puts the old back
    }
    unsigned char first = 0;
    if (error == 0) {
        error = size == 0 ? kEmptySource
                          : platform::ReadSourceAt(source, 0, reinterpret_cast<char*>(&first), 1);
    }
    if (error == 0 && !IsKeyIndex(first)) {
        error = kNotARecord;
        if (firstByte != nullptr) {
            *firstByte = first;
        }
    }
    auto* const made = error == 0 ? new (std::nothrow) RecordReader() : nullptr;
    if (error == 0 && made == nullptr) {
        error = ENOMEM;
    }
    if (error != 0) {
        platform::CloseSource(source);
        std::free(path);
        return error;
    }
    made->source = source;
    made->plainSize = size - KESTRANE_RECORD_OVERHEAD;
    made->path = path;
    made->watched = watch == 0;
    made->seen = seen;
    made->keyIndex = first;
    source = nullptr;
    reader = made;
    return 0;
}

}  // namespace

int OpenRecordReader(const char* path, RecordReader*& reader, int* firstByte)
{
    if (path == nullptr) {
        return EINVAL;
    }
    platform::SourceFile* source = nullptr;
    const int error = platform::OpenSource(path, source);
    return error != 0 ? error
                      : Finish(source, 0, reader, firstByte,
                               NameOf(static_cast<int>(platform::FileOfSource(source)), path));
}

int AdoptRecordReader(int descriptor, RecordReader*& reader, int* firstByte, const char* path)
{
    if (descriptor < 0) {
        return EBADF;
    }
    std::uint64_t position = 0;
    int error = PositionOf(descriptor, position);
    platform::SourceFile* source = nullptr;
    if (error == 0) {
        error = platform::AdoptSource(descriptor, source);
    }
    // The platform measures from the position on, nothing from past the
    // end: a descriptor left past its file's end has the file's size
    // before it, not its position's.
    const std::int64_t end = error == 0 && position > 0 ? EndOf(descriptor, position) : -1;
    if (end >= 0 && static_cast<std::uint64_t>(end) < position) {
        position = static_cast<std::uint64_t>(end);
    }
    return error != 0 ? error
                      : Finish(source, position, reader, firstByte, NameOf(descriptor, path));
}

std::uint64_t PlainSizeOf(const RecordReader* reader)
{
    return reader->plainSize;
}

int KeyIndexOf(const RecordReader* reader)
{
    return KeyedOf(reader).keyIndex;
}

int ReadPlainAt(const RecordReader* reader, std::uint64_t offset, char* buffer, std::size_t size,
                std::size_t& got)
{
    got = 0;
    if (offset >= reader->plainSize || size == 0) {
        return 0;
    }
    const std::uint64_t left = reader->plainSize - offset;
    const std::size_t wanted = left < size ? static_cast<std::size_t>(left) : size;
    Keyed keyed = KeyedOf(reader);
    for (int following = 0;; ++following) {
        const unsigned char key = kKeyTable[static_cast<unsigned>(keyed.keyIndex)];
        // One positioned read for anything up to a chunk; a longer read goes
        // a chunk at a time, each unscrambled while it is still in the cache
        // (one XOR pass over memory the size of the read would cost as much
        // again as the read itself).
        for (std::size_t done = 0; done < wanted;) {
            const std::size_t piece = wanted - done < kChunk ? wanted - done : kChunk;
            const int error = platform::ReadSourceAt(
                reader->source, offset + done + KESTRANE_RECORD_OVERHEAD, buffer + done, piece);
            if (error != 0) {
                return error;
            }
            XorBytes(Bytes(buffer + done), Bytes(buffer + done), piece, key);
            done += piece;
        }
        if (!reader->watched) {
            break;
        }
        // A write changes the file's times before its bytes: bytes read
        // from a write under way show it here.
        platform::SourceIdentity now;
        int error = platform::SourceIdentityNow(reader->source, now);
        if (error == 0 && Same(now, keyed.seen)) {
            break;
        }
        if (error == 0 && following == kFollowings) {
            error = kSourceChanged;
        }
        if (error == 0) {
            error = ReadKeyAgain(reader, now, keyed);
        }
        if (error != 0) {
            return error;
        }
    }
    got = wanted;
    return 0;
}

void CloseRecordReader(RecordReader*& reader)
{
    if (reader != nullptr) {
        platform::CloseSource(reader->source);
        std::free(reader->path);
        delete reader;
        reader = nullptr;
    }
}

int CreateRecordWriter(const char* path, int keyIndex, RecordWriter*& writer)
{
    if (path == nullptr || (keyIndex != -1 && !IsKeyIndex(keyIndex))) {
        return EINVAL;
    }
    auto* const made = new (std::nothrow) RecordWriter();
    if (made == nullptr) {
        return ENOMEM;
    }
    made->memory = std::malloc(kChunk + kAlignment);
    int error = made->memory == nullptr ? ENOMEM : 0;
    if (error == 0) {
        error =
            OpenDestination(path, nullptr, kUnknownSize, DirectWriteNotice(), made->destination);
    }
    if (error != 0) {
        std::free(made->memory);
        delete made;
        return error;
    }
    unsigned char* const start = static_cast<unsigned char*>(made->memory);
    made->chunk =
        start + (kAlignment - reinterpret_cast<std::uintptr_t>(start) % kAlignment) % kAlignment;
    made->keyIndex = keyIndex == -1 ? CurrentKeyIndex() : keyIndex;
    made->chunk[0] = static_cast<unsigned char>(made->keyIndex);
    made->filled = KESTRANE_RECORD_OVERHEAD;
    writer = made;
    return 0;
}

int WritePlain(RecordWriter* writer, const char* data, std::size_t size)
{
    if (writer->error != 0) {
        return writer->error;
    }
    if (data == nullptr && size > 0) {
        return EINVAL;  // refused, not a failure of the record
    }
    const unsigned char key = kKeyTable[static_cast<unsigned>(writer->keyIndex)];
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
        const std::size_t room = kChunk - writer->filled;
        const std::size_t n = size < room ? size : room;
        XorBytes(in, writer->chunk + writer->filled, n, key);
        writer->filled += n;
        writer->plainWritten += n;
        in += n;
        size -= n;
        if (writer->filled == kChunk) {
            writer->error = WriteDestination(writer->destination,
                                             reinterpret_cast<const char*>(writer->chunk), kChunk);
            writer->filled = 0;
            writer->flushed += kChunk;
            if (writer->error != 0) {
                return writer->error;
            }
        }
    }
    return 0;
}

int WritePlainAt(RecordWriter* writer, std::uint64_t offset, const char* data, std::size_t size)
{
    if (writer->error != 0) {
        return writer->error;
    }
    if (data == nullptr && size > 0) {
        return EINVAL;
    }
    if (offset != writer->plainWritten && !PositionedWrites(writer->destination)) {
        return ESPIPE;
    }
    if (offset > writer->plainWritten) {
        return EINVAL;
    }
    const unsigned char key = kKeyTable[static_cast<unsigned>(writer->keyIndex)];
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    // Plain byte i is record byte i + 1. Three parts, in order: what lies in
    // the destination's new file already (scrambled into scratch and
    // written back there), what lies in the chunk still (scrambled over it:
    // the chunk is written whole later, at its own place), and what reaches
    // past the end (appended as WritePlain appends).
    const std::uint64_t inFile = writer->flushed > 0 ? writer->flushed - 1 : 0;
    if (offset < inFile && size > 0) {
        if (writer->scratch == nullptr) {
            writer->scratch = static_cast<char*>(std::malloc(kChunk));
            if (writer->scratch == nullptr) {
                return ENOMEM;  // nothing written yet
            }
        }
        const std::uint64_t stop = inFile - offset < size ? inFile : offset + size;
        while (offset < stop) {
            const std::uint64_t left = stop - offset;
            const std::size_t n = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
            XorBytes(in, Bytes(writer->scratch), n, key);
            writer->error = WriteDestinationAt(
                writer->destination, offset + KESTRANE_RECORD_OVERHEAD, writer->scratch, n);
            if (writer->error != 0) {
                return writer->error;
            }
            in += n;
            size -= n;
            offset += n;
        }
    }
    if (offset < writer->plainWritten && size > 0) {
        const std::uint64_t left = writer->plainWritten - offset;
        const std::size_t n = left < size ? static_cast<std::size_t>(left) : size;
        const std::size_t at =
            static_cast<std::size_t>(offset + KESTRANE_RECORD_OVERHEAD - writer->flushed);
        XorBytes(in, writer->chunk + at, n, key);
        in += n;
        size -= n;
    }
    return WritePlain(writer, reinterpret_cast<const char*>(in), size);
}

bool GoesBack(const RecordWriter* writer)
{
    return PositionedWrites(writer->destination);
}

std::uint64_t PlainWritten(const RecordWriter* writer)
{
    return writer->plainWritten;
}

int KeyIndexOf(const RecordWriter* writer)
{
    return writer->keyIndex;
}

int CommitRecordWriter(RecordWriter*& writer)
{
    char* const chunk = reinterpret_cast<char*>(writer->chunk);
    int error = writer->error;
    if (error == 0 && writer->filled > 0) {
        error = WriteDestination(writer->destination, chunk, writer->filled);
    }
    if (error == 0) {
        // The chunk's bytes are written: it serves as the commit's scratch.
        error = CommitDestination(writer->destination, chunk, kChunk);
    }
    AbortRecordWriter(writer);
    return error;
}

void AbortRecordWriter(RecordWriter*& writer)
{
    if (writer != nullptr) {
        if (writer->destination != nullptr) {
            AbortDestination(writer->destination);
        }
        std::free(writer->memory);
        std::free(writer->scratch);
        delete writer;
        writer = nullptr;
    }
}

}  // namespace kestrane
