// Files on POSIX systems: reading and writing bytes, and what a file is.
//
//   memory     AllocateBuffer: result buffers, on huge pages when large
//   sources    opening, measuring and reading a source; whether it changed
//   status     a file's status as the primitives report it (Describe)
//   bytes      ReadAt, WriteAt, Append: one loop (Transfer) for all of them
//   size       SetSize, ReserveSpace
//   flush      Flush, FlushFileSystemOf; Duplicate, CloseFile
#include "platform_posix.h"

#include "record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kestrane {
namespace platform {

using namespace posix;

void* AllocateBuffer(std::size_t size)
{
#if defined(MADV_HUGEPAGE)
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    constexpr std::size_t kHugeThreshold = 4 * kHugePage;
    if (size >= kHugeThreshold) {
        void* memory = nullptr;
        if (posix_memalign(&memory, kHugePage, size) != 0) {
            return nullptr;
        }
        // Only whole huge pages: the tail stays in small pages, so the
        // buffer never holds much more memory than it was asked for.
        static_cast<void>(madvise(memory, size - size % kHugePage, MADV_HUGEPAGE));
        return memory;
    }
#endif
    return std::malloc(size == 0 ? 1 : size);
}

namespace {

// close(2), reporting failure: a full disk or a remote file system may only
// report a failed write here. On Linux the descriptor is gone either way.
int CloseChecked(int& fd)
{
    if (fd < 0) {
        return 0;
    }
    const int result = close(fd);
    fd = -1;
    return result == 0 ? 0 : LastError();
}

}  // namespace

int AdoptSource(int descriptor, SourceFile*& source)
{
    auto* const adopted = static_cast<SourceFile*>(std::malloc(sizeof(SourceFile)));
    if (adopted == nullptr) {
        return ENOMEM;
    }
    adopted->fd = descriptor;
    adopted->owned = false;
    adopted->measured = false;
    adopted->writable = false;
    adopted->lent = false;
    adopted->openedIn = nullptr;
    if (fstat(descriptor, &adopted->status) != 0) {
        const int error = LastError();
        std::free(adopted);
        return error;
    }
    if (S_ISDIR(adopted->status.st_mode)) {
        std::free(adopted);
        return EISDIR;
    }
    source = adopted;
    return 0;
}

namespace {

bool HasSize(const struct stat& status)
{
    return S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
}

}  // namespace

int OpenSource(const char* path, SourceFile*& source)
{
    // Non-blocking, so that a pipe with no writer is refused at once
    // instead of waiting for one; a file with a size never blocks anyway.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return LastError();
    }
    int error = AdoptSource(fd, source);
    if (error == 0 && !HasSize(source->status)) {
        error = kNotAFile;
        CloseSource(source);
    }
    if (error != 0) {
        CloseQuietly(fd);
        return error;
    }
    source->owned = true;
    // Reads of a regular file ignore O_NONBLOCK; only a device's would
    // answer EAGAIN.
    if (!S_ISREG(source->status.st_mode)) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) {
            static_cast<void>(fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
        }
    }
    return 0;
}

int OpenSourceForUpdate(const char* path, SourceFile*& source)
{
    // A link, a file this process may only read, a running program, a
    // read-only mount: opened for reading alone, and the destination opens
    // it again as it would any file.
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0) {
        SourceFile* made = nullptr;
        if (AdoptSource(fd, made) == 0 && made != nullptr) {
            if (S_ISREG(made->status.st_mode)) {
                made->owned = true;
                made->writable = true;
                source = made;
                return 0;
            }
            CloseSource(made);  // not owned yet: fd stays open
        }
        CloseQuietly(fd);
    }
    return OpenSource(path, source);
}

int MeasureSource(SourceFile* source, std::uint64_t& size)
{
    if (!HasSize(source->status)) {
        return kNotAFile;
    }
    const bool first = !source->measured;
    source->measured = true;
    if (first && source->owned && S_ISREG(source->status.st_mode) && source->status.st_size > 0) {
        // Just opened here, so at its start: its size is what it had when
        // opened. (A file of /proc, which says 0, and any later asking --
        // of a file that may have changed since -- seek to the end.)
        size = static_cast<std::uint64_t>(source->status.st_size);
        return 0;
    }
    const off_t start = lseek(source->fd, 0, SEEK_CUR);
    const off_t end = start < 0 ? -1 : lseek(source->fd, 0, SEEK_END);
    if (end < 0 || lseek(source->fd, start, SEEK_SET) != start) {
        // The files of /proc look regular but cannot seek to their end:
        // they have no size to read.
        return errno == EINVAL ? kNotAFile : LastError();
    }
    size = end > start ? static_cast<std::uint64_t>(end - start) : 0;
    return 0;
}

int ReadSourceAt(SourceFile* source, std::uint64_t offset, char* buffer, std::size_t size)
{
    return ReadAt(AsFile(source->fd), offset, buffer, size);
}

int ReadSource(SourceFile* source, char* buffer, std::size_t size, std::size_t& got, bool fill)
{
    return Transfer(size, got, fill, [&](std::size_t done, std::size_t left) {
        return read(source->fd, buffer + done, left);
    });
}

bool SourceLent(const SourceFile* source)
{
    return source->lent;
}

bool SourceWatched(const SourceFile* source)
{
    return source->owned && S_ISREG(source->status.st_mode);
}

bool SourceChangedSinceOpened(SourceFile* source)
{
    struct stat now {};
    if (!source->owned || !S_ISREG(source->status.st_mode)) {
        return false;  // a stream has no state to compare
    }
    if (fstat(source->fd, &now) != 0) {
        return true;
    }
    const struct stat& then = source->status;
    return now.st_size != then.st_size || now.st_mtim.tv_sec != then.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != then.st_mtim.tv_nsec ||
           now.st_ctim.tv_sec != then.st_ctim.tv_sec || now.st_ctim.tv_nsec != then.st_ctim.tv_nsec;
}

bool SourceIs(const SourceFile* source, const SourceIdentity& identity)
{
    const struct stat& status = source->status;
    const std::int64_t modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                                  static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    const std::int64_t changed = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 +
                                 static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    return S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_ino) == identity.inode &&
           static_cast<std::uint64_t>(status.st_size) == identity.size &&
           modified == identity.modified && (identity.changed == 0 || changed == identity.changed);
}

int SourceIdentityNow(SourceFile* source, SourceIdentity& identity)
{
    if (!S_ISREG(source->status.st_mode)) {
        return ENOTSUP;
    }
    struct stat now {};
    if (fstat(source->fd, &now) != 0) {
        return LastError();
    }
    identity.inode = static_cast<std::uint64_t>(now.st_ino);
    identity.size = static_cast<std::uint64_t>(now.st_size);
    identity.modified = static_cast<std::int64_t>(now.st_mtim.tv_sec) * 1000000000 +
                        static_cast<std::int64_t>(now.st_mtim.tv_nsec);
    identity.changed = static_cast<std::int64_t>(now.st_ctim.tv_sec) * 1000000000 +
                       static_cast<std::int64_t>(now.st_ctim.tv_nsec);
    return 0;
}

void CloseSource(SourceFile*& source)
{
    if (source != nullptr) {
        if (source->owned && !source->lent) {
            close(source->fd);
        }
        std::free(source);
        source = nullptr;
    }
}

namespace posix {

std::uint64_t VersionOf(const struct stat& status)
{
    return MixBits(
        static_cast<std::uint64_t>(status.st_size) ^
        MixBits(static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000ULL +
                static_cast<std::uint64_t>(status.st_mtim.tv_nsec)) ^
        MixBits(MixBits(static_cast<std::uint64_t>(status.st_ctim.tv_sec) * 1000000000ULL +
                        static_cast<std::uint64_t>(status.st_ctim.tv_nsec))));
}

void Describe(const struct stat& status, FileStatus& out)
{
    out.regular = S_ISREG(status.st_mode);
    out.size = static_cast<std::uint64_t>(status.st_size);
    out.links = static_cast<std::uint64_t>(status.st_nlink);
    out.inode = static_cast<std::uint64_t>(status.st_ino);
    out.version = VersionOf(status);
    out.device = static_cast<std::uint64_t>(status.st_dev);
    out.owner = static_cast<std::uint64_t>(status.st_uid);
    out.group = static_cast<std::uint64_t>(status.st_gid);
    out.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    out.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                   static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    out.accessed = static_cast<std::int64_t>(status.st_atim.tv_sec) * 1000000000 +
                   static_cast<std::int64_t>(status.st_atim.tv_nsec);
    out.changed = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 +
                  static_cast<std::int64_t>(status.st_ctim.tv_nsec);
}

}  // namespace posix

int FileOfDescriptor(int descriptor, File& file)
{
    file = AsFile(descriptor);
    return 0;
}

File FileOfSource(const SourceFile* source)
{
    return AsFile(source->fd);
}

int SourceStatusOf(const SourceFile* source, FileStatus& status)
{
    Describe(source->status, status);
    return 0;
}

int OpenSourceIn(const Place* directory, const char* path, SourceFile*& source)
{
    // By its path, not by its name in the directory: a directory moved away
    // meanwhile (and another put in its place) must not lead to the files
    // the caller no longer names. The destination's look at the name in
    // the directory before its commit then finds out whether the directory
    // is still the path's.
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        return LastError();
    }
    SourceFile* made = nullptr;
    int toClose = fd;
    const int error = AdoptSource(fd, made);
    if (error != 0 || made == nullptr) {
        CloseQuietly(toClose);
        return error != 0 ? error : ENOMEM;
    }
    if (!S_ISREG(made->status.st_mode)) {
        CloseSource(made);  // not owned yet: fd stays open
        CloseQuietly(toClose);
        return kNotAFile;
    }
    made->owned = true;
    made->writable = true;
    made->openedIn = directory;
    source = made;
    return 0;
}

int StatusOf(File file, FileStatus& status)
{
    struct stat now {};
    if (fstat(Fd(file), &now) != 0) {
        return LastError();
    }
    Describe(now, status);
    return 0;
}

int ReadAt(File file, std::uint64_t offset, char* buffer, std::size_t size)
{
    std::size_t got = 0;
    const int error = Transfer(size, got, true, [&](std::size_t done, std::size_t left) {
        return pread(Fd(file), buffer + done, left, static_cast<off_t>(offset + done));
    });
    return error != 0 ? error : got < size ? kSourceChanged : 0;  // shorter than it was
}

int WriteAt(File file, std::uint64_t offset, const char* data, std::size_t size)
{
    std::size_t written = 0;
    const int error = Transfer(size, written, true, [&](std::size_t done, std::size_t left) {
        return pwrite(Fd(file), data + done, left, static_cast<off_t>(offset + done));
    });
    return error != 0 ? error : written < size ? EIO : 0;  // no progress on a non-empty write
}

int Append(File file, const char* data, std::size_t size)
{
    // Linux writes at most about 2 GiB at a time.
    constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
    std::size_t written = 0;
    const int error = Transfer(size, written, true, [&](std::size_t done, std::size_t left) {
        return write(Fd(file), data + done, left < kMaxPiece ? left : kMaxPiece);
    });
    return error != 0 ? error : written < size ? EIO : 0;
}

int SetSize(File file, std::uint64_t size)
{
    return Retried([&] { return ftruncate(Fd(file), static_cast<off_t>(size)); }) == 0
               ? 0
               : LastError();
}

int ReserveSpace(File file, std::uint64_t size)
{
#if defined(__linux__)
    return Retried([&] {
               return fallocate(Fd(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
           }) == 0
               ? 0
               : LastError();
#else
    static_cast<void>(file);
    static_cast<void>(size);
    return ENOTSUP;
#endif
}

int Flush(File file)
{
    return Retried([&] { return fsync(Fd(file)); }) == 0 ? 0 : LastError();
}

int FlushFileSystemOf(File file)
{
#if defined(__linux__)
    return syncfs(Fd(file)) == 0 ? 0 : LastError();
#else
    return Flush(file);
#endif
}

int Duplicate(File file, File& copy)
{
    const int fd = fcntl(Fd(file), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return LastError();
    }
    copy = AsFile(fd);
    return 0;
}

int CloseFile(File& file)
{
    int fd = Fd(file);
    file = kNoFile;
    return CloseChecked(fd);
}

}  // namespace platform
}  // namespace kestrane
