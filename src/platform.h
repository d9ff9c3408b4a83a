// What differs between platforms -- allocating buffers, reading a source
// file, and writing a destination file without ever leaving it half-written
// -- behind one interface, so that the rest of the library has no
// conditional code.
//
// Failures are errno values (ENOENT, EACCES, ENOSPC, ...), also on Windows,
// where the system's codes are mapped to them, or the causes of record.h;
// 0 means success.
#ifndef KESTRANE_SRC_PLATFORM_H
#define KESTRANE_SRC_PLATFORM_H

#include "write_plan.h"

#include <cstddef>
#include <cstdint>

namespace kestrane {
namespace platform {

// malloc-family memory for a result or work buffer of size bytes, released
// with std::free; never NULL for a zero-byte request (unless out of memory).
// Large buffers are aligned to, and advised for, huge pages where the
// system has them: on virtual machines first touching fresh memory page by
// page costs more than the whole XOR pass.
void* AllocateBuffer(std::size_t size);

// A file open for reading.
struct SourceFile;

int OpenSource(const char* path, SourceFile*& source);
// An open descriptor (standard input), read from where it stands and left
// open by CloseSource.
int AdoptSource(int descriptor, SourceFile*& source);
// Opening a path refuses (kNotAFile), without waiting, what has no size to
// read: a pipe, a socket, a character device.
//
// The number of bytes from where the file stands to its end, measured by
// seeking; kNotAFile for what has no size (a pipe, a terminal, a character
// device, a file of /proc).
int MeasureSource(SourceFile* source, std::uint64_t& size);
// Read up to size bytes, fewer only at the end of the file; or, with fill
// false, whatever one read brings (at least one byte before the end), so that
// a stream is passed on as it arrives.
int ReadSource(SourceFile* source, char* buffer, std::size_t size, std::size_t& got,
               bool fill = true);
// Exactly size bytes from offset, whatever the position; kSourceChanged
// where the file ends before.
int ReadSourceAt(SourceFile* source, std::uint64_t offset, char* buffer, std::size_t size);
// Closes and releases; source becomes NULL. Does nothing on NULL.
void CloseSource(SourceFile*& source);

// A destination being written: WriteDestination the bytes in order, then
// CommitDestination, or AbortDestination on any failure. Both close and
// release it.
//
// How it is written is ChooseWriteMethod's (write_plan.h) choice. An
// existing regular file is replaced: the bytes go to a new file beside it
// that nobody else can open while it is written, which is given the
// destination's owner, group, permissions, flags and extended attributes
// (ACLs among them) and flushed before it takes the destination's place.
// Where the replacement cannot be made identical to what the destination
// was (a file with several hard links, owner or attributes this process
// cannot set, a directory that takes no new file or refuses the rename),
// the destination is written directly instead, as fopen(path, "wb") would,
// but locked against other calls, with its final size reserved first and
// without truncating it before the new bytes are in. Pipes and devices are
// written as streams. A new file gets the permissions fopen would give it
// and appears only once complete.
struct Destination;

// The size of a result that is not known in advance (read from a pipe).
constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

// Refuses (without changing anything) a destination that fopen(path, "wb")
// could not open for writing. size is the exact number of bytes that will
// be written, or kUnknownSize.
int OpenDestination(const char* path, const SourceFile* source, std::uint64_t size,
                    Destination*& destination);
// An open descriptor (standard output), written as a stream and left open.
int AdoptDestination(int descriptor, Destination*& destination);
// How the destination is being written. kDirectShift: the destination is
// the source's own file, locked, checked to be as it was opened and with
// its final size reserved; the caller moves its bytes with ReadSourceAt and
// WriteDestinationAt so that none is overwritten before it is read.
WriteMethod MethodOf(const Destination* destination);
// The next bytes, in order.
int WriteDestination(Destination* destination, const char* data, std::size_t size);
// Bytes at an offset (kDirectShift). The destination ends, when committed,
// at the end of the furthest bytes written.
int WriteDestinationAt(Destination* destination, std::uint64_t offset, const char* data,
                       std::size_t size);
// The caller has put back the bytes it wrote (kDirectShift after a failure):
// the destination ends where it did before.
void RestoredDestination(Destination* destination);
// Completes the destination. scratch (scratchSize bytes, no longer in use)
// serves to copy the finished content when it has to be written directly
// after all. On failure the destination is as it was, except where it is
// written directly. flushed: the caller has flushed the file system holding
// the new file since it was written (FlushFileSystem), and flushes the
// destination's directory itself after the commit: a replacement is then
// neither flushed nor its directory flushed here.
int CommitDestination(Destination*& destination, char* scratch, std::size_t scratchSize,
                      bool flushed = false);

// For committing many replacements after one flush: gives the new file the
// existing destination's identity now, so that the flush takes it to disk.
// deferrable: it is a replacement, ready for FlushFileSystem and a commit
// with flushed true. Otherwise (written directly, a new file, a pipe, or an
// identity this process cannot give) it is committed as usual.
int PrepareReplacement(Destination* destination, bool& deferrable);
// Flushes everything written to the file system that holds the new file
// (syncfs on Linux; elsewhere the file alone).
int FlushFileSystem(Destination* destination);
void AbortDestination(Destination*& destination);

// Removes from directory the new files that calls ended between naming and
// renaming them (killed, or cut off by a power loss) left behind: names of
// this library's that no live call holds. A new file is locked from its
// creation until it has taken the destination's place, so one that can be
// locked here has been abandoned.
int RemoveAbandonedFiles(const char* directory);

// Whether a file name is one this library gives its new files while they
// are written: never data of its own, so no walk over a tree takes it.
bool IsNewFileName(const char* name);

}  // namespace platform
}  // namespace kestrane

#endif
