// Records read at any offset and written as a stream: the one place that
// knows how a plain offset maps to a record's bytes, for the C interface
// and its wrappers (and for whatever else reads records a piece at a time).
//
// Failures are errno values or the causes of record.h; 0 means success.
#ifndef KESTRANE_SRC_RECORDS_H
#define KESTRANE_SRC_RECORDS_H

#include "KestraneEncrypt.h"

#include <cstddef>
#include <cstdint>

namespace kestrane {

// The plain bytes a record of recordSize bytes holds (an empty file holds
// none): for what shows a record's size without opening it.
constexpr std::uint64_t PlainSizeOfRecord(std::uint64_t recordSize)
{
    return recordSize < KESTRANE_RECORD_OVERHEAD ? 0 : recordSize - KESTRANE_RECORD_OVERHEAD;
}
// The size of the record that holds plainSize plain bytes.
constexpr std::uint64_t RecordSizeOf(std::uint64_t plainSize)
{
    return plainSize + KESTRANE_RECORD_OVERHEAD;
}

// A record open for reading: its key index is known, and what the file was
// when it was read; nothing else is kept but the open file, so any number
// of threads may read it at once.
struct RecordReader;

// Opens the record at path, or the one a descriptor holds (the whole file,
// whatever the descriptor's position, which the reader never moves; the
// descriptor stays the caller's). A file that is no record is refused here,
// with its cause: kEmptySource, kNotARecord (firstByte tells the byte
// found, when not NULL), kNotAFile (a pipe, a device...), EIO where a
// direct write of it was cut off or is under way (CutOffWriteLeft), or the
// system's. path, for a descriptor: a name of its file, where the system
// cannot tell one (not Linux), for finding what such a write left beside it.
int OpenRecordReader(const char* path, RecordReader*& reader, int* firstByte = nullptr);
int AdoptRecordReader(int descriptor, RecordReader*& reader, int* firstByte = nullptr,
                      const char* path = nullptr);
// The number of plain bytes, as the file was when opened.
std::uint64_t PlainSizeOf(const RecordReader* reader);
// The key index, as last read (again, where the file was rewritten).
int KeyIndexOf(const RecordReader* reader);
// Up to size plain bytes from offset (fewer only at the end; none from the
// end on), read with one positioned read of the record and unscrambled
// into buffer, then the file looked at (one fstat of a regular file):
// where it changed since its key index was read, that is read again, and
// the bytes too. Never bytes the file does not hold: kSourceChanged where
// the file has become shorter (or goes on changing through several
// attempts), EIO where it no longer begins with a key index or a direct
// write of it was cut off or is under way.
int ReadPlainAt(const RecordReader* reader, std::uint64_t offset, char* buffer, std::size_t size,
                std::size_t& got);
// Closes and releases; reader becomes NULL. Does nothing on NULL.
void CloseRecordReader(RecordReader*& reader);

// A record being written to a destination by the write protocol of
// destination.h: nothing of it reaches the destination before the commit.
// One thread at a time.
struct RecordWriter;

// keyIndex: 0..29, or -1 for the clock's (as MemEncrypt and FileEncrypt
// draw it); anything else is EINVAL. The destination is opened as
// FileEncrypt opens it: what fopen(path, "wb") would refuse is refused now.
int CreateRecordWriter(const char* path, int keyIndex, RecordWriter*& writer);
// The next plain bytes. After a failure every later call answers the same
// cause, and the commit drops the work.
int WritePlain(RecordWriter* writer, const char* data, std::size_t size);
// size plain bytes at offset, over what was written or from its end on:
// offset at most PlainWritten (offset == PlainWritten is WritePlain). What
// was written is kept around them; the end moves only when they reach past
// it. Refused, nothing written, the writer unharmed: EINVAL past the end
// (no hole), ESPIPE for any offset but the end of a stream (a pipe, a
// device: see GoesBack), ENOMEM for the second buffer made the first time
// it goes back over bytes written out. A failure of the write itself
// sticks as WritePlain's does.
int WritePlainAt(RecordWriter* writer, std::uint64_t offset, const char* data, std::size_t size);
// Whether WritePlainAt may go back: the destination is written through a
// new file, not as a stream.
bool GoesBack(const RecordWriter* writer);
// The end of what was written: the record's plain size so far.
std::uint64_t PlainWritten(const RecordWriter* writer);
int KeyIndexOf(const RecordWriter* writer);
// Completes the destination (flushed, in place, identity kept) or, on a
// failure, leaves it as it was. The writer is released either way.
int CommitRecordWriter(RecordWriter*& writer);
// Drops the work: the destination stays as it was. Does nothing on NULL.
void AbortRecordWriter(RecordWriter*& writer);

}  // namespace kestrane

#endif
