// Files on POSIX systems (Linux first; the Linux-only calls have portable
// fallbacks).
#include "platform.h"

#include "file_primitives.h"
#include "record.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif

namespace kestrane {
namespace platform {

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

// The errno of a failed call, never 0 (so a failure is never taken for
// success, whatever the call left in errno).
int LastError()
{
    return errno != 0 ? errno : EIO;
}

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

void CloseQuietly(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

int WriteAll(int fd, const char* data, std::size_t size)
{
    // Linux writes at most about 2 GiB at a time.
    constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
    while (size > 0) {
        const ssize_t written = write(fd, data, size < kMaxPiece ? size : kMaxPiece);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return LastError();
        }
        if (written == 0) {  // no progress on a non-empty write
            return EIO;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

struct SourceFile {
    int fd;
    bool owned;
    bool measured;          // its size asked since it was opened
    bool writable;          // opened for writing too, for its destination to take
    bool lent;              // taken by the destination, which closes it
    const Place* openedIn;  // the directory OpenSourceIn opened it in
    struct stat status;
};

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
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            pread(source->fd, buffer + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? LastError() : kSourceChanged;  // shorter than it was
        }
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

int ReadSource(SourceFile* source, char* buffer, std::size_t size, std::size_t& got, bool fill)
{
    got = 0;
    while (got < size) {
        const ssize_t n = read(source->fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return LastError();
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
        if (!fill) {
            break;
        }
    }
    return 0;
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

namespace {

// The permission of a file created the way fopen(path, "wb") creates it; the
// kernel applies the umask and any default ACL of the directory.
constexpr mode_t kCreateMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

File AsFile(int fd)
{
    return static_cast<File>(fd);
}

int Fd(File file)
{
    return static_cast<int>(file);
}

// What changes whenever the content does: size, modification and change
// times.
std::uint64_t VersionOf(const struct stat& status)
{
    return MixBits(
        static_cast<std::uint64_t>(status.st_size) ^
        MixBits(static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000ULL +
                static_cast<std::uint64_t>(status.st_mtim.tv_nsec)) ^
        MixBits(MixBits(static_cast<std::uint64_t>(status.st_ctim.tv_sec) * 1000000000ULL +
                        static_cast<std::uint64_t>(status.st_ctim.tv_nsec))));
}

// The file system's own identity (from its UUID on ext4, xfs and btrfs),
// which, unlike the device number, survives a reboot or a remount.
std::uint64_t FileSystemOf(int fd)
{
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) {
        return 0;
    }
    std::uint64_t id = 0;
    std::memcpy(&id, &fs.f_fsid, sizeof id < sizeof fs.f_fsid ? sizeof id : sizeof fs.f_fsid);
    return id;
}

// When the file was made, where the file system keeps it (0 elsewhere): an
// inode number is given again to a new file once the old one is deleted,
// and a copy of the old one's bytes must never be taken for the new one's.
std::uint64_t BirthOf(int fd)
{
#if defined(STATX_BTIME)
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) == 0 &&
        (status.stx_mask & STATX_BTIME) != 0) {
        return static_cast<std::uint64_t>(status.stx_btime.tv_sec) * 1000000000ULL +
               status.stx_btime.tv_nsec;
    }
#endif
    static_cast<void>(fd);
    return 0;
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

}  // namespace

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

struct Place {
    int directory;
    char* path;        // the destination's path (malloc'd), split at its last slash
    const char* name;  // its last component, within path
    bool borrowed;     // directory is a folder's, which closes it
};

namespace {

int NewPlace(const char* path, Place*& place)
{
    auto* const p = static_cast<Place*>(std::malloc(sizeof(Place)));
    const std::size_t length = std::strlen(path);
    char* const copy = static_cast<char*>(std::malloc(length + 1));
    if (p == nullptr || copy == nullptr) {
        std::free(p);
        std::free(copy);
        return ENOMEM;
    }
    std::memcpy(copy, path, length + 1);
    p->directory = -1;
    p->path = copy;
    p->name = "";
    p->borrowed = false;
    place = p;
    return 0;
}

int OpenDirectoryFd(const char* directory, int& fd)
{
    fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if defined(O_PATH)
    if (fd < 0 && errno == EACCES) {
        fd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
#endif
    return fd >= 0 ? 0 : LastError();
}

// The place of a destination path: its directory, opened, and its name.
int PlaceOfPath(const char* path, Place*& place)
{
    int error = NewPlace(path, place);
    if (error != 0) {
        return error;
    }
    char* const slash = std::strrchr(place->path, '/');
    const char* directory = ".";
    if (slash == nullptr) {
        place->name = place->path;
    } else {
        *slash = '\0';
        place->name = slash + 1;
        directory = slash == place->path ? "/" : place->path;
    }
    error = OpenDirectoryFd(directory, place->directory);
    if (error != 0) {
        ClosePlace(place);
    }
    return error;
}

bool HasSizeToWrite(const struct stat& status)
{
    return S_ISREG(status.st_mode);
}

}  // namespace

void ClosePlace(Place*& place)
{
    if (place != nullptr) {
        if (!place->borrowed) {
            CloseQuietly(place->directory);
        }
        std::free(place->path);
        std::free(place);
        place = nullptr;
    }
}

const char* NameIn(const Place* place)
{
    return place->name;
}

int OpenDirectoryPlace(const char* directory, Place*& place)
{
    int error = NewPlace("", place);
    if (error == 0) {
        error = OpenDirectoryFd(directory, place->directory);
        if (error != 0) {
            ClosePlace(place);
        }
    }
    return error;
}

int BorrowPlace(const Place* directory, const char* name, Place*& place)
{
    const int error = NewPlace(name, place);
    if (error == 0) {
        place->directory = directory->directory;
        place->name = place->path;
        place->borrowed = true;
    }
    return error;
}

namespace {

const char* LastComponent(const char* path)
{
    const char* const slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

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

namespace {

// A pipe opened for reading and writing opens at once, reader or not: the
// call is then a reader of its own, what it writes waits in the pipe, and
// closing it throws away whatever nobody read -- a call would answer true
// with the record gone. So a pipe is opened again for writing alone, which
// waits for a reader as fopen(path, "wb") does, once the first descriptor
// (a reader itself) is closed. Through /proc and a descriptor that neither
// reads nor writes, so that it is this same pipe; by its name where that
// cannot be had, and then only if it is still the same pipe. fd, open
// already, is replaced by the writer.
int OpenPipeForWriting(int& fd, const char* name, const struct stat& status)
{
    char self[64] = {};
    int held = -1;
#if defined(O_PATH)
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    held = open(self, O_PATH | O_CLOEXEC);
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", held);
#endif
    CloseQuietly(fd);
    // (Without O_PATH, held is always -1: the name is all there is.)
    // cppcheck-suppress knownConditionTrueFalse
    int writer = held >= 0 ? open(self, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
    // cppcheck-suppress knownConditionTrueFalse
    if (held < 0 || (writer < 0 && errno == ENOENT)) {
        writer = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    const int error = writer >= 0 ? 0 : LastError();
    CloseQuietly(held);
    if (error != 0) {
        return error;
    }
    struct stat opened {};
    if (fstat(writer, &opened) != 0 || opened.st_dev != status.st_dev ||
        opened.st_ino != status.st_ino) {
        CloseQuietly(writer);
        return EAGAIN;  // another file took the name while it was opened
    }
    fd = writer;
    return 0;
}

}  // namespace

int ProbeExisting(const char* path, Probe& probe)
{
    probe = Probe();
    constexpr int kFlags = O_NOCTTY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
#if defined(O_PATH)
    // Looked at first without opening it for anything: a pipe or a device
    // under the name is never opened for reading or writing.
    int held = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (held < 0 || fstat(held, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int error = held < 0 && errno != ENOENT && errno != ELOOP ? LastError() : 0;
        CloseQuietly(held);
        return error;
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", held);
    int fd = open(self, O_RDWR | (kFlags & ~O_NOFOLLOW));
    CloseQuietly(held);
#else
    int fd = open(path, O_RDWR | kFlags);
    struct stat status {};
#endif
    if (fd < 0) {
        return errno == ENOENT || errno == ELOOP || errno == EACCES || errno == EPERM ||
                       errno == EROFS || errno == ETXTBSY
                   ? 0
                   : LastError();
    }
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        CloseQuietly(fd);
        return 0;
    }
    probe.kind = Probe::Kind::kRegular;
    Describe(status, probe.status);
    probe.file = AsFile(fd);
    const int error = PlaceOfPath(path, probe.place);
    if (error != 0) {
        CloseQuietly(fd);
        probe = Probe();
    }
    return error;
}

int ProbeDestination(const char* path, SourceFile* source, Probe& probe, const Place* directory)
{
    probe = Probe();
    // Opening for writing (without truncating) weighs every rule the system
    // has -- permissions, read-only mounts, immutable and append-only files.
    // Read too where allowed, for keeping the old bytes of a direct write.
    // Non-blocking, so that a pipe with no reader does not hang this probe
    // (it is opened again to wait for one, as fopen would).
    constexpr int kFlags = O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    const auto openForWriting = [](const char* name, int extra) {
        int opened = open(name, O_RDWR | kFlags | extra);
        if (opened < 0 && errno == EACCES) {
            opened = open(name, O_WRONLY | kFlags | extra);
        }
        return opened;
    };
    // A symbolic link stays a link: what it points to is written. Opened
    // not following one first, which a file that is none (nearly always)
    // needs nothing more for.
    char* resolved = nullptr;
    struct stat link {};
    const char* target = path;
    if (source != nullptr && source->writable && !source->lent) {
        // The file just read, opened for writing too (not through a link):
        // what it was when opened is what it is, or the call finds the
        // change when it looks at the source again.
        source->lent = true;
        probe.kind = Probe::Kind::kRegular;
        probe.file = AsFile(source->fd);
        Describe(source->status, probe.status);
        probe.sameFileAsSource = true;
        probe.inDirectory = directory != nullptr && source->openedIn == directory;
        const int error = probe.inDirectory
                              ? BorrowPlace(directory, LastComponent(path), probe.place)
                              : PlaceOfPath(path, probe.place);
        if (error != 0) {
            // Back to the source, which closes it.
            source->lent = false;
            probe.file = kNoFile;
        }
        return error;
    }
    int fd = openForWriting(path, O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
        if (lstat(path, &link) != 0) {
            return LastError();
        }
        if (S_ISLNK(link.st_mode)) {
            resolved = realpath(path, nullptr);
            if (resolved == nullptr && errno != ENOENT) {
                return LastError();
            }
            // A dangling link (ENOENT) is opened through, creating its
            // target as fopen would.
        }
        target = resolved != nullptr ? resolved : path;
        fd = openForWriting(target, 0);
    }
    int error = 0;
    struct stat status {};
    if (fd >= 0) {
        if (fstat(fd, &status) != 0) {
            error = LastError();
        } else if (HasSizeToWrite(status)) {
            probe.kind = Probe::Kind::kRegular;
            Describe(status, probe.status);
            probe.sameFileAsSource = source != nullptr && status.st_dev == source->status.st_dev &&
                                     status.st_ino == source->status.st_ino;
        } else if (S_ISFIFO(status.st_mode)) {
            probe.kind = Probe::Kind::kStream;
            error = OpenPipeForWriting(fd, target, status);
        } else {
            // A device: written as it is, never replaced, and waited for
            // as fopen would (a regular file never blocks).
            probe.kind = Probe::Kind::kStream;
            const int flags = fcntl(fd, F_GETFL);
            if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                error = LastError();
            }
        }
    } else if (errno == ENXIO) {
        // A pipe nobody reads yet: wait for a reader, as fopen would.
        probe.kind = Probe::Kind::kStream;
        fd = open(target, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        error = fd >= 0 ? 0 : LastError();
    } else if (errno == ENOENT && resolved == nullptr && S_ISLNK(link.st_mode)) {
        probe.kind = Probe::Kind::kStream;  // through a dangling link
        fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, kCreateMode);
        error = fd >= 0 ? 0 : LastError();
    } else if (errno != ENOENT) {
        error = LastError();
    }
    probe.file = AsFile(fd);
    if (error == 0 && probe.kind != Probe::Kind::kStream) {
        error = PlaceOfPath(target, probe.place);
    }
    std::free(resolved);
    if (error != 0) {
        CloseQuietly(fd);
        probe.file = kNoFile;
        ClosePlace(probe.place);
    }
    return error;
}

namespace {

// Where this user's work files go when a destination's directory cannot
// hold them: $XDG_STATE_HOME/kestrane/work or ~/.local/state/kestrane/work
// (beside the tool's journals, apart from them), else -- a home this
// process cannot write, as a service account's may be --
// /var/tmp/kestrane-UID: on disk, never a tmpfs, since what they keep must
// outlive a power cut.
int PrivateDirectory(int choice, char* path, std::size_t size)
{
    const char* const state = std::getenv("XDG_STATE_HOME");
    const char* const home = std::getenv("HOME");
    int length = 0;
    if (choice == 0 && state != nullptr && state[0] == '/') {
        length = std::snprintf(path, size, "%s/kestrane/work", state);
    } else if (choice == 0 && home != nullptr && home[0] == '/') {
        length = std::snprintf(path, size, "%s/.local/state/kestrane/work", home);
    } else if (choice == 1) {
        length = std::snprintf(path, size, "/var/tmp/kestrane-%lu",
                               static_cast<unsigned long>(geteuid()));
    } else {
        return ENOENT;
    }
    return length > 0 && static_cast<std::size_t>(length) < size ? 0 : ENAMETOOLONG;
}

// Each missing level of path, readable by this user alone.
int MakeDirectories(char* path)
{
    for (char* slash = std::strchr(path + 1, '/');; slash = std::strchr(slash + 1, '/')) {
        if (slash != nullptr) {
            *slash = '\0';
        }
        const int made = mkdir(path, S_IRWXU);
        const int error = made == 0 ? 0 : LastError();
        if (slash == nullptr) {
            return error == EEXIST ? 0 : error;
        }
        *slash = '/';
        if (error != 0 && error != EEXIST) {
            return error;
        }
    }
}

// The directory, if it is this user's own and nobody else's to enter: in a
// shared directory such as /var/tmp another user could have made it first.
int OpenOwnDirectory(const char* path, Place*& place)
{
    const int error = OpenDirectoryPlace(path, place);
    if (error != 0) {
        return error;
    }
    // Its own name, not a link to it: another user may make a link named
    // as this user's directory in /var/tmp, to a directory of this user's
    // that they may remove the link to, stranding what goes there.
    struct stat status {};
    struct stat named {};
    if (fstat(place->directory, &status) != 0 || status.st_uid != geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 || lstat(path, &named) != 0 ||
        !S_ISDIR(named.st_mode) || named.st_dev != status.st_dev || named.st_ino != status.st_ino) {
        ClosePlace(place);
        return EACCES;
    }
    return 0;
}

}  // namespace

int OpenPrivatePlace(Place*& place, int choice, bool create)
{
    char path[PATH_MAX];
    int error = PrivateDirectory(choice, path, sizeof path);
    if (error == 0 && create) {
        error = MakeDirectories(path);
    }
    return error != 0 ? error : OpenOwnDirectory(path, place);
}

bool KeepsNames(const Place* place)
{
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int flags = 0;
    return ioctl(place->directory, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
#else
    static_cast<void>(place);
    return false;
#endif
}

int CreateUnnamed(Place* place, bool forNewName, File& file)
{
#if defined(O_TMPFILE)
    const int fd = openat(place->directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC,
                          forNewName ? kCreateMode : S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return LastError();
    }
    // Without /proc an unnamed file can never be given a name. Asked once
    // a process: /proc, once there, stays.
    static std::atomic<bool> procSeen{false};
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    if (!procSeen.load(std::memory_order_relaxed)) {
        if (faccessat(AT_FDCWD, procPath, F_OK, 0) != 0) {
            close(fd);
            return ENOTSUP;
        }
        procSeen.store(true, std::memory_order_relaxed);
    }
    file = AsFile(fd);
    return 0;
#else
    static_cast<void>(place);
    static_cast<void>(forNewName);
    static_cast<void>(file);
    return ENOTSUP;
#endif
}

int CreateNamed(Place* place, const char* name, bool forNewName, File& file, std::uint32_t mode)
{
    const int fd =
        openat(place->directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               forNewName               ? kCreateMode
               : mode != kThisUserAlone ? static_cast<mode_t>(mode & 0777)
                                        : S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return LastError();
    }
    file = AsFile(fd);
    return 0;
}

int NameUnnamed(File file, Place* place, const char* name)
{
#if defined(O_TMPFILE)
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", Fd(file));
    // Through /proc: linking by descriptor directly (AT_EMPTY_PATH) needs a
    // privilege that most callers do not have.
    return linkat(AT_FDCWD, procPath, place->directory, name, AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                      : LastError();
#else
    static_cast<void>(file);
    static_cast<void>(place);
    static_cast<void>(name);
    return ENOTSUP;
#endif
}

int ReplaceWithName(Place* place, const char* name, File& /*existing*/)
{
    return renameat(place->directory, name, place->directory, place->name) == 0 ? 0 : LastError();
}

int RemoveName(Place* place, const char* name)
{
    return unlinkat(place->directory, name, 0) == 0 ? 0 : LastError();
}

int LinkName(Place* place, const char* from, const char* to)
{
    return linkat(place->directory, from, place->directory, to, 0) == 0 ? 0 : LastError();
}

bool CreatedFilesAreHidden()
{
    return false;  // permissions are all there is
}

int MakeHidingPlace(Place* place, const char* name, Place*& inner)
{
    if (mkdirat(place->directory, name, S_IRWXU) != 0) {
        return LastError();
    }
    int error = NewPlace(kHiddenName, inner);
    if (error == 0) {
        inner->name = inner->path;
        inner->directory =
            openat(place->directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        error = inner->directory >= 0 ? 0 : LastError();
    }
    if (error != 0) {
        ClosePlace(inner);
        unlinkat(place->directory, name, AT_REMOVEDIR);
    }
    return error;
}

int HoldPlace(Place* place)
{
    const int error = flock(place->directory, LOCK_EX | LOCK_NB) == 0 ? 0 : LastError();
    return error == EWOULDBLOCK ? EBUSY : 0;  // no locks here: the maker's liveness alone
}

int RemoveWorkDirectory(Place* place, const char* name, Place* made)
{
    const int inner = made != nullptr ? fcntl(made->directory, F_DUPFD_CLOEXEC, 0)
                                      : openat(place->directory, name,
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) {
        return LastError();
    }
    struct stat status {};
    struct stat named {};
    bool ours = fstat(inner, &status) == 0;
    if (made != nullptr) {
        // Its own, if the name still leads to it.
        ours = ours && fstatat(place->directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               named.st_dev == status.st_dev && named.st_ino == status.st_ino;
    } else {
        // Only a directory this user made for itself: a name can be given to
        // any directory by whoever may rename in place (another user's, or
        // this user's own private one, put under a work directory's name to
        // have its files removed).
        ours = ours && status.st_uid == geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
        if (ours && flock(inner, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            close(inner);
            return EBUSY;
        }
    }
    if (!ours) {
        close(inner);
        return EACCES;
    }
    DIR* const entries = fdopendir(inner);
    if (entries == nullptr) {
        const int error = LastError();
        close(inner);
        return error;
    }
    // Only new files of ended processes (of this one, in its own): anything
    // else keeps the directory, which is then not removed.
    const OwnerTag self = ThisProcess();
    for (const dirent* entry = readdir(entries); entry != nullptr; entry = readdir(entries)) {
        OwnerTag owner;
        if (OwnerOfNewFile(entry->d_name, owner) &&
            (made != nullptr ? owner == self : LivenessOf(owner) == Liveness::kEnded)) {
            static_cast<void>(unlinkat(dirfd(entries), entry->d_name, 0));
        }
    }
    closedir(entries);
    return unlinkat(place->directory, name, AT_REMOVEDIR) == 0 ? 0 : LastError();
}

int MoveName(Place* from, const char* fromName, Place* to, const char* toName)
{
    return renameat(from->directory, fromName, to->directory, toName) == 0 ? 0 : LastError();
}

int RemoveWorkName(Place* place, const char* name)
{
    if (unlinkat(place->directory, name, 0) == 0) {
        return 0;
    }
    if (errno != EISDIR && errno != EPERM) {
        return LastError();
    }
    // A hiding place: empty, or its file first. FAT through FUSE (fusefat)
    // answers EPERM, not ENOTEMPTY, for a directory with a file in it.
    if (unlinkat(place->directory, name, AT_REMOVEDIR) == 0) {
        return 0;
    }
    if (errno != ENOTEMPTY && errno != EEXIST && errno != EPERM) {
        return LastError();
    }
    const int inner =
        openat(place->directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) {
        return LastError();
    }
    static_cast<void>(unlinkat(inner, kHiddenName, 0));
    close(inner);
    return unlinkat(place->directory, name, AT_REMOVEDIR) == 0 ? 0 : LastError();
}

int OpenNamed(Place* place, const char* name, File& file)
{
    const int fd = openat(place->directory, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return LastError();
    }
    file = AsFile(fd);
    return 0;
}

int ListNamesRaw(Place* place, const char* prefix, void (*found)(const char* name, void* context),
                 void* context)
{
    const int fd = openat(place->directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return LastError();
    }
    DIR* const entries = fdopendir(fd);
    if (entries == nullptr) {
        const int error = LastError();
        close(fd);
        return error;
    }
    const std::size_t length = std::strlen(prefix);
    for (const dirent* entry = readdir(entries); entry != nullptr; entry = readdir(entries)) {
        if (std::strncmp(entry->d_name, prefix, length) == 0) {
            found(entry->d_name, context);
        }
    }
    closedir(entries);
    return 0;
}

int FlushPlace(Place* place)
{
    // A directory opened only as a path, or one that cannot be flushed,
    // has nothing more to give.
    if (fsync(place->directory) != 0 && errno != EBADF && errno != EINVAL && errno != EROFS) {
        return LastError();
    }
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

int StatusIn(Place* place, const char* name, FileStatus& status)
{
    struct stat now {};
    if (fstatat(place->directory, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return LastError();
    }
    Describe(now, status);
    return 0;
}

namespace {

struct timespec TimeSpecOf(std::int64_t nanoseconds)
{
    std::int64_t seconds = nanoseconds / 1000000000;
    std::int64_t rest = nanoseconds % 1000000000;
    if (rest < 0) {  // before 1970
        rest += 1000000000;
        --seconds;
    }
    struct timespec time {};
    time.tv_sec = static_cast<time_t>(seconds);
    time.tv_nsec = static_cast<long>(rest);
    return time;
}

}  // namespace

int SetTimes(File file, const FileTimes& times)
{
    const struct timespec both[2] = {TimeSpecOf(times.accessed), TimeSpecOf(times.modified)};
    return futimens(Fd(file), both) == 0 ? 0 : LastError();
}

int KeyOf(File file, std::uint64_t& key)
{
    struct stat status {};
    if (fstat(Fd(file), &status) != 0) {
        return LastError();
    }
    // The inode's generation too, where the file system numbers its reuses
    // (ext4, xfs, btrfs): a file system without birth times still tells a
    // new file from a deleted one that had its number.
    unsigned int generation = 0;
#if defined(FS_IOC_GETVERSION)
    if (ioctl(Fd(file), FS_IOC_GETVERSION, &generation) != 0) {
        generation = 0;
    }
#endif
    key = MixBits(FileSystemOf(Fd(file)) ^ MixBits(static_cast<std::uint64_t>(status.st_ino)) ^
                  MixBits(MixBits(BirthOf(Fd(file)))) ^ MixBits(MixBits(MixBits(generation))));
    return 0;
}

int ReadAt(File file, std::uint64_t offset, char* buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            pread(Fd(file), buffer + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? LastError() : kSourceChanged;  // shorter than it was
        }
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

int WriteAt(File file, std::uint64_t offset, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            pwrite(Fd(file), data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? LastError() : EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int Append(File file, const char* data, std::size_t size)
{
    return WriteAll(Fd(file), data, size);
}

int SetSize(File file, std::uint64_t size)
{
    while (ftruncate(Fd(file), static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) {
            return LastError();
        }
    }
    return 0;
}

int ReserveSpace(File file, std::uint64_t size)
{
#if defined(__linux__)
    while (fallocate(Fd(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) {
            return LastError();
        }
    }
    return 0;
#else
    static_cast<void>(file);
    static_cast<void>(size);
    return ENOTSUP;
#endif
}

int Flush(File file)
{
    while (fsync(Fd(file)) != 0) {
        if (errno != EINTR) {
            return LastError();
        }
    }
    return 0;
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

int PathIn(Place* place, const char* name, char* path, std::size_t size)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", place->directory);
    char directory[PATH_MAX];
    const ssize_t length = readlink(link, directory, sizeof directory - 1);
    if (length <= 0) {
        return length < 0 ? LastError() : ENOENT;
    }
    directory[length] = '\0';
    const int written = std::snprintf(path, size, "%s/%s", directory, name);
    return written > 0 && static_cast<std::size_t>(written) < size ? 0 : ENAMETOOLONG;
}

namespace {

constexpr char kCopyMark[] = "user.kestrane.copy";

int AttributeError()
{
    const int error = LastError();
    return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS ? ENOTSUP
           : error == ENODATA                                         ? ENOENT
                                                                      : error;
}

}  // namespace

int MarkCopy(File file, const char* path)
{
#if defined(__linux__)
    return fsetxattr(Fd(file), kCopyMark, path, std::strlen(path), 0) == 0 ? 0 : AttributeError();
#else
    static_cast<void>(file);
    static_cast<void>(path);
    return ENOTSUP;
#endif
}

int ReadCopyMark(File file, char* path, std::size_t size)
{
#if defined(__linux__)
    const ssize_t length = fgetxattr(Fd(file), kCopyMark, path, size - 1);
    if (length < 0) {
        return AttributeError();
    }
    path[length] = '\0';
    return 0;
#else
    static_cast<void>(file);
    static_cast<void>(path);
    static_cast<void>(size);
    return ENOENT;
#endif
}

int ClearCopyMark(File file)
{
#if defined(__linux__)
    const int error = fremovexattr(Fd(file), kCopyMark) == 0 ? 0 : AttributeError();
    return error == ENOENT || error == ENOTSUP ? 0 : error;
#else
    static_cast<void>(file);
    return 0;
#endif
}

bool StillNamed(Place* place, const char* name, File file)
{
    struct stat open {};
    struct stat named {};
    return fstat(Fd(file), &open) == 0 && open.st_nlink > 0 &&
           fstatat(place->directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool StillNamedAs(Place* place, const char* name, const FileStatus& status)
{
    struct stat named {};
    return fstatat(place->directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           static_cast<std::uint64_t>(named.st_dev) == status.device &&
           static_cast<std::uint64_t>(named.st_ino) == status.inode &&
           VersionOf(named) == status.version;
}

bool TrustedCopyOf(File copy, File target)
{
    if (TrustedWorkFile(copy)) {
        return true;
    }
    // Who else may write the file is not to be told from its mode (an ACL
    // or a group class can deny a user the bits say allowed): its owner
    // alone is sure.
    struct stat made {};
    struct stat file {};
    return fstat(Fd(copy), &made) == 0 && S_ISREG(made.st_mode) && fstat(Fd(target), &file) == 0 &&
           made.st_uid == file.st_uid;
}

bool TrustedWorkFile(File file)
{
    struct stat status {};
    return fstat(Fd(file), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_uid == geteuid() || status.st_uid == 0);
}

namespace {

#if defined(F_OFD_GETLK)
// The byte, far past any data, on which a holder of LockFile's lock also
// holds a record lock of its open file (never its process's): what tells a
// waiter that the holder is a call of this library -- whose turn ends --
// and not another program that may keep its lock for good.
constexpr off_t kOursByte = off_t{1} << 62;

struct flock OursRange(short type)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kOursByte;
    range.l_len = 1;
    return range;
}
#endif

}  // namespace

int LockFile(File file, bool wait)
{
    while (flock(Fd(file), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return EWOULDBLOCK;
        }
        if (errno != EINTR) {
            // A file system without locks is written without.
            return errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS ||
                           errno == EINVAL
                       ? 0
                       : LastError();
        }
    }
#if defined(F_OFD_GETLK)
    // Where it cannot be had (another program's record lock over the whole
    // file), waiters take this call for such a program: they wait for it
    // only their bound.
    struct flock ours = OursRange(F_RDLCK);
    static_cast<void>(fcntl(Fd(file), F_OFD_SETLK, &ours));
#endif
    return 0;
}

bool LockHeldByThisLibrary(File file)
{
#if defined(F_OFD_GETLK)
    struct flock found = OursRange(F_WRLCK);
    return fcntl(Fd(file), F_OFD_GETLK, &found) == 0 && found.l_type != F_UNLCK &&
           found.l_start == kOursByte && found.l_len == 1;
#else
    static_cast<void>(file);
    return false;
#endif
}

std::uint64_t FileSizeLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return static_cast<std::uint64_t>(limit.rlim_cur);
    }
    return ~std::uint64_t{0};
}

namespace {

// Errors of a file system that cannot hold an identity at all (FAT has no
// owners, attributes or real modes): the new file is then as good as the
// old only if it already looks the same, which TakeIdentity checks.
bool Unsupported(int error)
{
    return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

#if defined(__linux__)
// The names of the extended attributes on fd (NUL-separated, malloc'd), or
// NULL with size 0 when there are none.
int ListAttributes(int fd, char*& names, ssize_t& size)
{
    names = nullptr;
    size = 0;
    for (;;) {
        const ssize_t needed = flistxattr(fd, nullptr, 0);
        if (needed < 0) {
            const int error = LastError();
            return Unsupported(error) ? 0 : error;  // no attributes on this file system
        }
        if (needed == 0) {
            return 0;
        }
        names = static_cast<char*>(std::malloc(static_cast<std::size_t>(needed)));
        if (names == nullptr) {
            return ENOMEM;
        }
        size = flistxattr(fd, names, static_cast<std::size_t>(needed));
        if (size >= 0) {
            return 0;
        }
        const int error = LastError();
        std::free(names);
        names = nullptr;
        size = 0;
        if (error != ERANGE) {  // ERANGE: the list grew meanwhile; again
            return error;
        }
    }
}

bool Contains(const char* names, ssize_t size, const char* name)
{
    for (const char* p = names; p < names + size; p += std::strlen(p) + 1) {
        if (std::strcmp(p, name) == 0) {
            return true;
        }
    }
    return false;
}

int CopyAttribute(int from, int to, const char* name)
{
    for (;;) {
        const ssize_t needed = fgetxattr(from, name, nullptr, 0);
        if (needed < 0) {
            return LastError();
        }
        void* const value = std::malloc(needed == 0 ? 1 : static_cast<std::size_t>(needed));
        if (value == nullptr) {
            return ENOMEM;
        }
        const ssize_t size = fgetxattr(from, name, value, static_cast<std::size_t>(needed));
        int error = size < 0 ? LastError() : 0;
        if (error == 0 && fsetxattr(to, name, value, static_cast<std::size_t>(size), 0) != 0) {
            error = LastError();
        }
        std::free(value);
        if (error != ERANGE) {
            return error;
        }
    }
}

// Make the new file's extended attributes -- ACLs, capabilities, labels,
// user attributes -- exactly the existing file's.
int CopyAttributes(int from, int to)
{
    char* wanted = nullptr;
    ssize_t wantedSize = 0;
    char* present = nullptr;
    ssize_t presentSize = 0;
    int error = ListAttributes(from, wanted, wantedSize);
    if (error == 0) {
        error = ListAttributes(to, present, presentSize);
    }
    // What the new file got by itself (a directory's default ACL) and the
    // destination does not have would change who may read it.
    for (const char* p = present; error == 0 && p < present + presentSize;
         p += std::strlen(p) + 1) {
        // Gone already counts as removed: xfs lists an ACL under two names,
        // and removing one removes the other.
        if (!Contains(wanted, wantedSize, p) && fremovexattr(to, p) != 0 && errno != ENODATA) {
            error = LastError();
        }
    }
    for (const char* p = wanted; error == 0 && p < wanted + wantedSize; p += std::strlen(p) + 1) {
        error = CopyAttribute(from, to, p);
    }
    std::free(wanted);
    std::free(present);
    return error;
}
#endif

#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
// The flags chattr sets that describe how a file is kept, not who may
// change it (immutable and append-only files are never written here).
constexpr long kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                            FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOW_FL
#if defined(FS_NOCOMP_FL)
                            | FS_NOCOMP_FL
#endif
    ;

int CopyFlags(int from, int to)
{
    int wanted = 0;
    int fresh = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0 || ioctl(to, FS_IOC_GETFLAGS, &fresh) != 0) {
        return 0;  // a file system without flags
    }
    const int flags =
        (fresh & ~static_cast<int>(kKeptFlags)) | (wanted & static_cast<int>(kKeptFlags));
    if (flags == fresh || ioctl(to, FS_IOC_SETFLAGS, &flags) == 0) {
        return 0;
    }
    const int error = LastError();
    return error == ENOTTY || error == EINVAL ? EOPNOTSUPP : error;
}
#else
int CopyFlags(int /*from*/, int /*to*/)
{
    return 0;
}
#endif

}  // namespace

int TakeIdentity(File existing, File fresh, bool flagsOnly)
{
    const int from = Fd(existing);
    const int to = Fd(fresh);
    if (flagsOnly) {
        return CopyFlags(from, to);
    }
    struct stat old {};
    struct stat now {};
    if (fstat(from, &old) != 0) {
        return LastError();
    }
    // Extended attributes, then the permission bits, and a look at what
    // took. Where the owner or group differ they are given first and the
    // rest again: a chown clears capabilities and set-user-ID and
    // set-group-ID bits. (Made by this process, the new file nearly always
    // has the old one's owner already, and this costs no look before.)
    for (int round = 0; round < 2; ++round) {
        int error = 0;
        if (round == 1 && fchown(to, old.st_uid, old.st_gid) != 0) {
            error = LastError();
        }
#if defined(__linux__)
        if (error == 0) {
            error = CopyAttributes(from, to);
        }
#endif
        if (error == 0 && fchmod(to, old.st_mode & 07777) != 0) {
            error = LastError();
        }
        if (error != 0 && !Unsupported(error)) {
            return error;
        }
        // Whatever was said, what counts is what took: a file system may
        // ignore a chmod or a chown (bindfs --chmod-ignore), or have no
        // such thing at all (FAT), where the new file is fine only if it
        // already looks the same.
        if (fstat(to, &now) != 0) {
            return LastError();
        }
        if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) {
            break;
        }
    }
    const bool same = now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
                      (now.st_mode & 07777) == (old.st_mode & 07777);
    return same ? 0 : EPERM;
}

int HasAttributes(File file, bool& any)
{
    any = false;
#if defined(__linux__)
    const ssize_t size = flistxattr(Fd(file), nullptr, 0);
    if (size < 0) {
        const int error = LastError();
        return Unsupported(error) ? 0 : error;
    }
    any = size > 0;
#else
    static_cast<void>(file);
#endif
    return 0;
}

int KeptFlagsOf(File file, long& flags)
{
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int value = 0;
    if (ioctl(Fd(file), FS_IOC_GETFLAGS, &value) != 0) {
        return ENOTSUP;
    }
    flags = static_cast<long>(value) & kKeptFlags;
    return 0;
#else
    static_cast<void>(file);
    static_cast<void>(flags);
    return ENOTSUP;
#endif
}

namespace {

// The umask, read without setting it (umask() can only set it, and other
// threads create files meanwhile): false where /proc does not tell.
bool CurrentUmask(std::uint32_t& mask)
{
    std::FILE* const file = std::fopen("/proc/self/status", "re");
    if (file == nullptr) {
        return false;
    }
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "Umask:", 6) == 0) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(line + 6, &end, 8);
            found = end != line + 6 && value <= 0777;
            mask = static_cast<std::uint32_t>(value);
        }
    }
    std::fclose(file);
    return found;
}

// The kernel's own local file systems, which give a new file the mode it
// is created with, less the umask, and nothing else decides it; FUSE and
// network file systems may ignore it or decide elsewhere.
bool ExactModes(const struct statfs& fs)
{
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x58465342UL:  // xfs
        case 0x9123683EUL:  // btrfs
        case 0x01021994UL:  // tmpfs
        case 0xF2F52010UL:  // f2fs
            return true;
        default:
            return false;
    }
}

}  // namespace

int DescribeFolder(Place* place, FolderFacts& facts)
{
    facts = FolderFacts();
    facts.keepsNames = KeepsNames(place);
    facts.sizeLimit = FileSizeLimit();
#if defined(__linux__)
    const ssize_t names = flistxattr(place->directory, nullptr, 0);
    facts.attributes = names > 0 || (names < 0 && !Unsupported(errno));
    struct stat status {};
    struct statfs fs {};
    std::uint32_t mask = 0;
    if (fstat(place->directory, &status) == 0 && fstatfs(place->directory, &fs) == 0 &&
        CurrentUmask(mask)) {
        // A new file's group is the directory's where it is set-group-ID
        // (or mounted grpid, which cannot be seen from here), the
        // process's otherwise: known where both rules agree.
        const bool inherits = (status.st_mode & S_ISGID) != 0;
        const gid_t group = getegid();
        facts.exactFileSystem = ExactModes(fs);
        facts.exactCreation = facts.exactFileSystem && (inherits || status.st_gid == group);
        facts.umask = mask;
        facts.newOwner = static_cast<std::uint64_t>(geteuid());
        facts.newGroup = static_cast<std::uint64_t>(inherits ? status.st_gid : group);
    }
    return 0;
#else
    return ENOTSUP;
#endif
}

int DescribeFolderIn(Place* place, const FolderFacts& outer, FolderFacts& facts)
{
#if defined(__linux__)
    facts = outer;
    facts.keepsNames = false;
    const ssize_t names = flistxattr(place->directory, nullptr, 0);
    facts.attributes = names > 0 || (names < 0 && !Unsupported(errno));
    // Its group, and whether it passes that on, it may have from outer
    // (set-group-ID) or from this process.
    struct stat status {};
    facts.exactCreation = false;
    if (fstat(place->directory, &status) == 0) {
        const bool inherits = (status.st_mode & S_ISGID) != 0;
        const gid_t group = getegid();
        facts.exactCreation = outer.exactFileSystem && (inherits || status.st_gid == group);
        facts.newGroup = static_cast<std::uint64_t>(inherits ? status.st_gid : group);
    }
    return 0;
#else
    static_cast<void>(place);
    static_cast<void>(outer);
    static_cast<void>(facts);
    return ENOTSUP;
#endif
}

namespace {

// A short text file's first line, hashed; 0 where it cannot be read.
std::uint64_t HashOfFile(const char* path)
{
    std::FILE* const file = std::fopen(path, "re");
    if (file == nullptr) {
        return 0;
    }
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    return read ? HashName(line) : 0;
}

// When a process started, in clock ticks since boot (field 22 of its
// stat file); 0 where it cannot be read.
std::uint64_t StartOf(long process, bool& found)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", process);
    std::FILE* const file = std::fopen(path, "re");
    found = file != nullptr;
    if (file == nullptr) {
        return 0;
    }
    char text[1024] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // The command name, field 2, may hold spaces and parentheses: count
    // from the last ')'.
    const char* at = std::strrchr(text, ')');
    for (int field = 2; at != nullptr && field < 22; ++field) {
        at = std::strchr(at + 1, ' ');
    }
    return at != nullptr ? std::strtoull(at + 1, nullptr, 10) : 0;
}

}  // namespace

namespace {

// Forks since this library first named its process: in a child its own
// number and start are asked again (at every call, as children are rare),
// and the parent needs no getpid at every call to find out.
std::atomic<unsigned> forksSeen{0};

void CountFork()
{
    forksSeen.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t ThisUser()
{
    return static_cast<std::uint64_t>(geteuid());
}

OwnerTag ThisProcess()
{
    static const OwnerTag self = [] {
        static_cast<void>(pthread_atfork(nullptr, nullptr, &CountFork));
        OwnerTag tag;
        tag.host = HashOfFile("/etc/machine-id");
        if (tag.host == 0) {
            char name[256] = {};
            tag.host = gethostname(name, sizeof name - 1) == 0 ? HashName(name) : 0;
        }
        tag.boot = HashOfFile("/proc/sys/kernel/random/boot_id");
        tag.process = static_cast<std::uint64_t>(getpid());
        bool found = false;
        tag.start = StartOf(static_cast<long>(getpid()), found);
        return tag;
    }();
    // A child forked from a process that had already asked is another
    // process: its own number, and its own start.
    if (forksSeen.load(std::memory_order_relaxed) != 0 &&
        self.process != static_cast<std::uint64_t>(getpid())) {
        OwnerTag tag = self;
        tag.process = static_cast<std::uint64_t>(getpid());
        bool found = false;
        tag.start = StartOf(static_cast<long>(getpid()), found);
        return tag;
    }
    return self;
}

Liveness LivenessOf(const OwnerTag& owner)
{
    const OwnerTag self = ThisProcess();
    if (self.boot == 0) {
        return Liveness::kUnknown;  // no /proc: nothing proves a process gone
    }
    if (owner == self) {
        return Liveness::kRunning;  // this process: no need to look
    }
    bool found = false;
    const std::uint64_t start =
        owner.process <= 0x7FFFFFFF ? StartOf(static_cast<long>(owner.process), found) : 0;
    return JudgeOwner(owner, self, found, start);
}

// ==== Identity primitives (identity.cpp decides what to give) ============
// One system call each, or the loop that lists or reads one attribute.

bool ReplacementKeepsIdentity()
{
    return false;  // a new file is given the identity one piece at a time
}

bool FilesHaveOwners()
{
    return true;
}

int CopyKeptFlags(File from, File to)
{
    return CopyFlags(Fd(from), Fd(to));
}

int GiveOwner(File file, std::uint64_t owner, std::uint64_t group)
{
    return fchown(Fd(file), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0
               ? 0
               : LastError();
}

int CopyAttributesOf(File from, File to)
{
#if defined(__linux__)
    return CopyAttributes(Fd(from), Fd(to));
#else
    static_cast<void>(from);
    static_cast<void>(to);
    return 0;
#endif
}

int GiveMode(File file, std::uint32_t mode)
{
    return fchmod(Fd(file), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : LastError();
}

int StatusAt(const char* path, FileStatus& status, bool& link)
{
    struct stat now {};
    if (lstat(path, &now) != 0) {
        return LastError();
    }
    Describe(now, status);
    link = S_ISLNK(now.st_mode);
    return 0;
}

int GiveOwnerAt(const char* path, std::uint64_t owner, std::uint64_t group, bool groupOnly)
{
    const uid_t user = groupOnly ? static_cast<uid_t>(-1) : static_cast<uid_t>(owner);
    return lchown(path, user, static_cast<gid_t>(group)) == 0 ? 0 : LastError();
}

int GiveModeAt(const char* path, std::uint32_t mode)
{
    return chmod(path, static_cast<mode_t>(mode & 07777)) == 0 ? 0 : LastError();
}

namespace {

#if defined(__linux__)
// The NUL-separated names of path's extended attributes (malloc'd; NULL
// with size 0 where it has none or its file system keeps none).
char* AttributeNamesAt(const char* path, std::size_t& size)
{
    size = 0;
    for (;;) {
        const ssize_t needed = listxattr(path, nullptr, 0);
        if (needed <= 0) {
            return nullptr;
        }
        char* const names = static_cast<char*>(std::malloc(static_cast<std::size_t>(needed)));
        if (names == nullptr) {
            return nullptr;
        }
        const ssize_t got = listxattr(path, names, static_cast<std::size_t>(needed));
        if (got >= 0) {
            size = static_cast<std::size_t>(got);
            return names;
        }
        std::free(names);
        if (errno != ERANGE) {
            return nullptr;  // ERANGE: grown between the two calls; again
        }
    }
}

bool CopyAttributeAt(const char* from, const char* to, const char* name)
{
    for (;;) {
        const ssize_t needed = getxattr(from, name, nullptr, 0);
        if (needed < 0) {
            return false;
        }
        void* const value = std::malloc(needed == 0 ? 1 : static_cast<std::size_t>(needed));
        if (value == nullptr) {
            return false;
        }
        const ssize_t got = getxattr(from, name, value, static_cast<std::size_t>(needed));
        const bool given =
            got >= 0 && setxattr(to, name, value, static_cast<std::size_t>(got), 0) == 0;
        const bool again = got < 0 && errno == ERANGE;
        std::free(value);
        if (!again) {
            return given;
        }
    }
}
#endif

}  // namespace

bool CopyAttributesAt(const char* from, const char* to)
{
#if defined(__linux__)
    bool aclGiven = true;
    std::size_t wantedSize = 0;
    std::size_t presentSize = 0;
    char* const wanted = AttributeNamesAt(from, wantedSize);
    char* const present = AttributeNamesAt(to, presentSize);
    for (const char* p = present; p != nullptr && p < present + presentSize;
         p += std::strlen(p) + 1) {
        if (*p != '\0' && !Contains(wanted, static_cast<ssize_t>(wantedSize), p)) {
            static_cast<void>(removexattr(to, p));
        }
    }
    for (const char* p = wanted; p != nullptr && p < wanted + wantedSize; p += std::strlen(p) + 1) {
        if (*p != '\0' && !CopyAttributeAt(from, to, p) &&
            std::strcmp(p, "system.posix_acl_access") == 0) {
            aclGiven = false;
        }
    }
    std::free(wanted);
    std::free(present);
    return aclGiven;
#else
    static_cast<void>(from);
    static_cast<void>(to);
    return true;
#endif
}

namespace {

timespec TimeOrKept(bool given, std::int64_t nanoseconds)
{
    timespec time{};
    if (!given) {
        time.tv_nsec = UTIME_OMIT;
        return time;
    }
    std::int64_t seconds = nanoseconds / 1000000000;
    std::int64_t rest = nanoseconds % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    time.tv_sec = static_cast<time_t>(seconds);
    time.tv_nsec = static_cast<long>(rest);
    return time;
}

}  // namespace

int SetTimesAt(const char* path, bool accessedGiven, std::int64_t accessed, bool modifiedGiven,
               std::int64_t modified, bool follow)
{
    const timespec both[2] = {TimeOrKept(accessedGiven, accessed),
                              TimeOrKept(modifiedGiven, modified)};
    return utimensat(AT_FDCWD, path, both, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : LastError();
}
// ==== end of identity primitives =========================================

}  // namespace platform
}  // namespace kestrane
