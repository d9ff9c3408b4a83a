// What differs between platforms in allocating buffers and reading a source
// file, behind one interface, so that the rest of the library has no
// conditional code. Writing a destination is destination.h's, over the
// primitives of file_primitives.h.
//
// Failures are errno values (ENOENT, EACCES, ENOSPC, ...), also on Windows,
// where the system's codes are mapped to them, or the causes of record.h;
// 0 means success.
#ifndef KESTRANE_SRC_PLATFORM_H
#define KESTRANE_SRC_PLATFORM_H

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
// The same, for a call whose destination is this same path: opened for
// writing too where that is allowed and it is a regular file (not through a
// symbolic link), so that the destination takes this descriptor instead of
// opening the file again; otherwise just as OpenSource.
int OpenSourceForUpdate(const char* path, SourceFile*& source);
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
// Whether the file was written since it was opened (its size or its
// modification or change time differ): bytes read before and after may not
// belong together.
bool SourceChangedSinceOpened(SourceFile* source);
// Whether SourceChangedSinceOpened can tell that the source grew while it
// was read (a regular file opened here), so that no read past its measured
// end is needed to find out.
bool SourceWatched(const SourceFile* source);
// Whether the source's descriptor went to its destination (in place), which
// then checks, just before its commit, that the name still leads to the
// file as it was opened.
bool SourceLent(const SourceFile* source);
// Closes and releases; source becomes NULL. Does nothing on NULL.
void CloseSource(SourceFile*& source);

// A file as a caller recorded it: its inode (file index), size and
// modification time, and its change time where the system keeps one (0:
// not compared). Times in nanoseconds, as the caller's own clock counts.
struct SourceIdentity {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
};
// Whether the open source is that file, untouched since it was recorded.
bool SourceIs(const SourceFile* source, const SourceIdentity& identity);
// The open source's file as it is now (asked of the system, not as it was
// opened): for a reader that keeps a file open and must notice it being
// written. ENOTSUP for what has no such identity (a stream, a device).
int SourceIdentityNow(SourceFile* source, SourceIdentity& identity);

}  // namespace platform
}  // namespace kestrane

#endif
