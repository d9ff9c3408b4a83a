// Files on POSIX systems (Linux first; the Linux-only calls have portable
// fallbacks).
#include "platform.h"

#include "record.h"
#include "write_plan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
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
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        static_cast<void>(fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
    }
    return 0;
}

int MeasureSource(SourceFile* source, std::uint64_t& size)
{
    if (!HasSize(source->status)) {
        return kNotAFile;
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

void CloseSource(SourceFile*& source)
{
    if (source != nullptr) {
        if (source->owned) {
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

// Temporary names: a fixed short name in the destination's directory, so
// any legal destination name works.
constexpr std::size_t kTempNameSize = 24;

std::uint64_t Mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// A ".kestrane-" name drawn from seed.
void TempName(char (&name)[kTempNameSize], std::uint64_t seed)
{
    static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::memcpy(name, ".kestrane-", 10);
    for (std::size_t i = 10; i < kTempNameSize - 1; ++i) {
        name[i] = kAlphabet[seed % 36];
        seed /= 36;
    }
    name[kTempNameSize - 1] = '\0';
}

// A seed that differs between the processes and threads that race here;
// O_EXCL or EEXIST settles any collision.
std::uint64_t RandomSeed(const void* local)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Mix(static_cast<std::uint64_t>(getpid())) ^
           Mix(static_cast<std::uint64_t>(now.tv_nsec) +
               (static_cast<std::uint64_t>(now.tv_sec) << 30)) ^
           Mix(reinterpret_cast<std::uintptr_t>(local));
}

// The first name tried for a destination's new file is its own (a hash of
// the destination's name): a call killed while it held the name leaves it
// to the next call on the same destination, which removes it.
std::uint64_t SeedOfName(const char* name)
{
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const char* c = name; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
    }
    return Mix(hash);
}

// Errors that say "not this way", after which an existing destination is
// written directly rather than replaced.
bool NotPermitted(int error)
{
    return error == EPERM || error == EACCES || error == EBUSY || error == EROFS ||
           error == ENOTSUP || error == EOPNOTSUPP;
}

// Errors of a file system that does not reserve space.
bool NoReservations(int error)
{
    return error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EINVAL;
}

}  // namespace

struct Destination {
    DestinationFacts facts;
    WriteMethod method;
    int fd;                        // what the bytes go to: the new file, or the destination
    int existing;                  // an existing regular destination, open for writing
    int directory;                 // the destination's directory, once a new file is made
    char* path;                    // the destination's real path (malloc'd), likewise
    const char* name;              // its last component, in path
    char tempName[kTempNameSize];  // a name of the new file, once it has one
    bool named;                    // the new file has tempName in the directory
    bool reserved;                 // written directly: its final size is reserved
    struct stat status;            // the existing destination
    struct stat source;            // the source, as it was opened
    std::uint64_t size;            // the size that will be written, or kUnknownSize
    std::uint64_t written;         // bytes written in order so far
    std::uint64_t end;             // written directly: the end of the bytes written
    bool owned;                    // false: an adopted descriptor, left open
    bool prepared;                 // the destination's identity already taken over
};

namespace {

Destination* NewDestination(std::uint64_t size)
{
    auto* const d = static_cast<Destination*>(std::malloc(sizeof(Destination)));
    if (d != nullptr) {
        d->facts = DestinationFacts();
        d->method = WriteMethod::kReplaceUnnamed;
        d->fd = -1;
        d->existing = -1;
        d->directory = -1;
        d->path = nullptr;
        d->name = nullptr;
        d->tempName[0] = '\0';
        d->named = false;
        d->reserved = false;
        d->status = {};
        d->source = {};
        d->size = size;
        d->written = 0;
        d->end = 0;
        d->owned = true;
        d->prepared = false;
    }
    return d;
}

std::uint64_t OldSize(const Destination* d)
{
    return static_cast<std::uint64_t>(d->status.st_size);
}

// A direct write that did not finish gives back the space it reserved
// beyond its bytes: a full disk stays as full as it was.
void GiveBack(Destination* d)
{
    if (d->reserved) {
        const std::uint64_t keep = d->end > OldSize(d) ? d->end : OldSize(d);
        static_cast<void>(ftruncate(d->fd, static_cast<off_t>(keep)));
        d->reserved = false;
    }
}

void Release(Destination*& d)
{
    if (d == nullptr) {
        return;
    }
    GiveBack(d);
    if (d->named) {
        unlinkat(d->directory, d->tempName, 0);
    }
    if (!d->owned) {
        d->fd = -1;
    }
    CloseQuietly(d->fd);
    CloseQuietly(d->existing);
    CloseQuietly(d->directory);
    std::free(d->path);
    std::free(d);
    d = nullptr;
}

int WriteZeros(int fd, std::uint64_t from, std::uint64_t to)
{
    static const char kZeros[16384] = {};
    while (from < to) {
        const std::uint64_t left = to - from;
        const std::size_t n = left < sizeof kZeros ? static_cast<std::size_t>(left) : sizeof kZeros;
        const ssize_t written = pwrite(fd, kZeros, n, static_cast<off_t>(from));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? LastError() : EIO;
        }
        from += static_cast<std::uint64_t>(written);
    }
    return 0;
}

// Before a byte of an existing file changes: the size limit of the process,
// and the disk space, so that a full disk or a quota fails while the file
// is still intact. The space is reserved without changing the file's size
// where the file system can (fallocate); elsewhere (FUSE, some network file
// systems) the file is extended to its final size with zeros, past its old
// end, where no old byte lies. Either is given back on failure.
int Reserve(Destination* d)
{
    if (d->size == kUnknownSize) {
        return 0;  // the size comes to light only as the bytes do
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        d->size > limit.rlim_cur) {
        return EFBIG;
    }
    d->reserved = true;
    int error = 0;
#if defined(__linux__)
    while (d->size > 0 &&
           fallocate(d->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(d->size)) != 0) {
        error = LastError();
        if (error != EINTR) {
            break;
        }
        error = 0;
    }
#else
    error = EOPNOTSUPP;
#endif
    if (NoReservations(error)) {
        error = d->size > OldSize(d) ? WriteZeros(d->fd, OldSize(d), d->size) : 0;
    }
    if (error != 0) {
        GiveBack(d);
    }
    return error;
}

// The lock that serialises calls of this library writing the same file
// directly: without it, two of them would interleave their bytes. Held
// until the descriptor closes. A file system without locks is written
// without.
int LockFile(int fd, int how)
{
    while (flock(fd, how) != 0) {
        if (errno != EINTR) {
            return errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS
                       ? 0
                       : LastError();
        }
    }
    return 0;
}

bool SameContentAs(const struct stat& now, const struct stat& then)
{
    return now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

// Gives up the new file, named or not.
void DropNewFile(Destination* d)
{
    if (d->named) {
        unlinkat(d->directory, d->tempName, 0);
        d->named = false;
    }
    CloseQuietly(d->fd);
}

// Switch an existing regular destination to being written directly: the
// file locked, then (over the source's own file) checked to be as it was
// read, then its final size reserved.
int BeginDirect(Destination* d)
{
    DropNewFile(d);
    d->fd = d->existing;
    d->existing = -1;
    int error = LockFile(d->fd, LOCK_EX);
    if (error == 0 && d->method == WriteMethod::kDirectShift) {
        // Another call may have written the file while this one waited.
        struct stat now {};
        if (fstat(d->fd, &now) != 0) {
            error = LastError();
        } else if (!SameContentAs(now, d->source)) {
            error = kSourceChanged;
        }
        d->status.st_size = now.st_size;
    }
    return error != 0 ? error : Reserve(d);
}

// The directory part of the destination's path, opened for *at calls and,
// where readable, for flushing; the path is split into it and the name.
int OpenDirectoryOf(Destination* d)
{
    if (d->directory >= 0) {
        return 0;
    }
    if (d->path == nullptr) {
        return EINVAL;  // a stream has no directory
    }
    char* const slash = std::strrchr(d->path, '/');
    const char* directory = ".";
    if (slash == nullptr) {
        d->name = d->path;
    } else {
        *slash = '\0';
        d->name = slash + 1;
        directory = slash == d->path ? "/" : d->path;
    }
    d->directory = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if defined(O_PATH)
    if (d->directory < 0 && errno == EACCES) {
        d->directory = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
#endif
    return d->directory >= 0 ? 0 : LastError();
}

// Removes the file under name in directory if it is a new file of this
// library that no live call holds: a call holds its new file locked from
// the moment it could be seen (created with no permissions at all, it is
// locked before it gets any), so one that can be locked, and has
// permissions, was abandoned. True when it was removed.
bool RemoveIfAbandoned(int directory, const char* name)
{
    int file = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    bool removed = false;
    if (file >= 0 && fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
        (status.st_mode & 07777) != 0 && flock(file, LOCK_EX | LOCK_NB) == 0) {
        // Still under this name (not renamed meanwhile): remove it.
        struct stat named {};
        removed = fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                  named.st_ino == status.st_ino && named.st_dev == status.st_dev &&
                  unlinkat(directory, name, 0) == 0;
    }
    CloseQuietly(file);
    return removed;
}

// Gives the new file a fresh ".kestrane-" name in the directory: make(name)
// creates or links it, failing with EEXIST where the name is taken. The
// destination's own name comes first; an abandoned file under it is
// removed.
template <typename Make>
int UnderFreshName(Destination* d, const Make& make)
{
    std::uint64_t seed = SeedOfName(d->name);
    bool cleared = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        TempName(d->tempName, seed);
        if (make(d->tempName)) {
            d->named = true;
            return 0;
        }
        if (errno != EEXIST) {
            return LastError();
        }
        if (attempt == 0 && !cleared && RemoveIfAbandoned(d->directory, d->tempName)) {
            cleared = true;
            --attempt;  // the same name again
            continue;
        }
        seed = Mix(seed ^ RandomSeed(&seed));
    }
    return EEXIST;
}

// The lock that tells a live new file from an abandoned one. It belongs to
// the open file, not to a name, so it holds whatever names the file gets.
int LockNewFile(int fd)
{
    return LockFile(fd, LOCK_EX | LOCK_NB);
}

#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
// The flags chattr sets that describe how a file is kept, not who may
// change it (immutable and append-only files are never written here).
constexpr long kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                            FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOW_FL
#if defined(FS_NOCOMP_FL)
                            | FS_NOCOMP_FL
#endif
    ;

// Give the new file the existing file's flags, while it is still empty
// (some, such as no-copy-on-write, take only then).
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

// The new file: unnamed where the system can (nobody can open it, and a
// call killed at any moment leaves nothing behind), otherwise a new name
// that only this process may open. A new destination's file gets the
// permissions fopen would give it; a replacement gets the destination's at
// the end, and its flags now.
int CreateNewFile(Destination* d)
{
    const bool exists = d->facts.kind == DestinationFacts::Kind::kRegular;
    int error = 0;
#if defined(O_TMPFILE)
    if (d->method == WriteMethod::kReplaceUnnamed) {
        d->fd = openat(d->directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC,
                       exists ? S_IRUSR | S_IWUSR : kCreateMode);
        char procPath[64];
        std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", d->fd);
        if (d->fd < 0) {
            error = LastError();
        } else if (faccessat(AT_FDCWD, procPath, F_OK, 0) != 0) {
            // Without /proc an unnamed file can never be given a name.
            CloseQuietly(d->fd);
            error = EOPNOTSUPP;
        }
        if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT) {
            d->facts.unnamedFiles = false;
            return 0;  // to be made again, the named way
        }
    }
#endif
    if (d->method == WriteMethod::kReplaceNamed) {
        // No permissions at all until it is locked: RemoveIfAbandoned leaves
        // such a file alone.
        error = UnderFreshName(d, [d](const char* name) {
            d->fd =
                openat(d->directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
            return d->fd >= 0;
        });
    }
    if (error == 0) {
        error = LockNewFile(d->fd);
    }
    if (error == 0 && d->method == WriteMethod::kReplaceNamed &&
        fchmod(d->fd, S_IRUSR | S_IWUSR) != 0) {
        error = LastError();
    }
    if (error == 0 && exists) {
        error = CopyFlags(d->existing, d->fd);
    }
    if (exists && NotPermitted(error)) {
        d->facts.newFileRefused = true;  // to be written directly
        DropNewFile(d);
        return 0;
    }
    return error;
}

// Sets out on the method the facts choose, choosing again while a step is
// refused (each refusal sets a fact, so this ends).
int Begin(Destination* d)
{
    for (int round = 0; round < 4; ++round) {
        d->method = ChooseWriteMethod(d->facts);
        if (d->method == WriteMethod::kStream) {
            return 0;
        }
        if (d->method == WriteMethod::kDirect || d->method == WriteMethod::kDirectShift) {
            return BeginDirect(d);
        }
        int error = OpenDirectoryOf(d);
        if (error == 0) {
            error = CreateNewFile(d);
        }
        if (error != 0 || d->fd >= 0) {
            return error;
        }
    }
    return EIO;
}

}  // namespace

int OpenDestination(const char* path, const SourceFile* source, std::uint64_t size,
                    Destination*& destination)
{
    Destination* d = NewDestination(size);
    if (d == nullptr) {
        return ENOMEM;
    }
    // A symbolic link stays a link: what it points to is replaced.
    char* resolved = nullptr;
    struct stat link {};
    if (lstat(path, &link) != 0) {
        if (errno != ENOENT) {
            const int error = LastError();  // unknown: it might be a link
            Release(d);
            return error;
        }
    } else if (S_ISLNK(link.st_mode)) {
        resolved = realpath(path, nullptr);
        if (resolved == nullptr && errno != ENOENT) {
            const int error = LastError();
            Release(d);
            return error;
        }
        // A dangling link (ENOENT) is opened through, creating its target
        // as fopen would.
    }
    const char* const target = resolved != nullptr ? resolved : path;

    // Whatever fopen(path, "wb") would refuse is refused here, before
    // anything changes: opening for writing (without truncating) weighs
    // every rule the system has -- permissions, read-only mounts,
    // immutable and append-only files. Non-blocking, so that a pipe with no
    // reader yet does not hang this probe.
    using Kind = DestinationFacts::Kind;
    d->existing = open(target, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    int error = 0;
    if (d->existing >= 0) {
        if (fstat(d->existing, &d->status) != 0) {
            error = LastError();
        } else if (S_ISREG(d->status.st_mode)) {
            d->facts.kind = Kind::kRegular;
            d->facts.links = static_cast<unsigned long>(d->status.st_nlink);
            d->facts.sameFileAsSource = d->status.st_dev == source->status.st_dev &&
                                        d->status.st_ino == source->status.st_ino;
        } else {
            // A pipe or a device: written as it is, never replaced.
            d->facts.kind = Kind::kStream;
            d->fd = d->existing;
            d->existing = -1;
            const int flags = fcntl(d->fd, F_GETFL);
            if (flags < 0 || fcntl(d->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                error = LastError();
            }
        }
    } else if (errno == ENXIO) {
        // A pipe nobody reads yet: wait for a reader, as fopen would.
        d->facts.kind = Kind::kStream;
        d->fd = open(target, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        error = d->fd >= 0 ? 0 : LastError();
    } else if (errno == ENOENT && resolved == nullptr && S_ISLNK(link.st_mode)) {
        d->facts.kind = Kind::kStream;  // through a dangling link
        d->fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, kCreateMode);
        error = d->fd >= 0 ? 0 : LastError();
    } else if (errno != ENOENT) {
        error = LastError();
    }
    d->source = source->status;
    if (error == 0 && d->facts.kind != Kind::kStream) {
        // Kept for the new file's directory and name.
        const std::size_t length = std::strlen(target);
        d->path = static_cast<char*>(std::malloc(length + 1));
        if (d->path == nullptr) {
            error = ENOMEM;
        } else {
            std::memcpy(d->path, target, length + 1);
        }
    }
    if (error == 0) {
        error = Begin(d);
    }
    std::free(resolved);
    if (error != 0) {
        Release(d);
        return error;
    }
    destination = d;
    return 0;
}
int AdoptDestination(int descriptor, Destination*& destination)
{
    Destination* const d = NewDestination(kUnknownSize);
    if (d == nullptr) {
        return ENOMEM;
    }
    d->facts.kind = DestinationFacts::Kind::kStream;
    d->method = WriteMethod::kStream;
    d->fd = descriptor;
    d->owned = false;
    destination = d;
    return 0;
}

WriteMethod MethodOf(const Destination* destination)
{
    return destination->method;
}

int WriteDestination(Destination* destination, const char* data, std::size_t size)
{
    const int error = WriteAll(destination->fd, data, size);
    destination->written += error == 0 ? size : 0;
    destination->end = destination->written;
    return error;
}

int WriteDestinationAt(Destination* destination, std::uint64_t offset, const char* data,
                       std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            pwrite(destination->fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? LastError() : EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    if (offset + size > destination->end) {
        destination->end = offset + size;
    }
    return 0;
}

void RestoredDestination(Destination* destination)
{
    destination->end = OldSize(destination);
}

void AbortDestination(Destination*& destination)
{
    Release(destination);
}

namespace {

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
            return error == ENOTSUP ? 0 : error;  // no attributes on this file system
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
        if (!Contains(wanted, wantedSize, p) && fremovexattr(to, p) != 0) {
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

// Give the new file what the existing destination was: owner and group,
// then extended attributes (a chown clears capabilities), then the
// permission bits (a chown clears set-user-ID and set-group-ID).
int TakeOverAttributes(const Destination* d)
{
    struct stat fresh {};
    if (fstat(d->fd, &fresh) != 0) {
        return LastError();
    }
    if ((fresh.st_uid != d->status.st_uid || fresh.st_gid != d->status.st_gid) &&
        fchown(d->fd, d->status.st_uid, d->status.st_gid) != 0) {
        return LastError();
    }
#if defined(__linux__)
    const int error = CopyAttributes(d->existing, d->fd);
    if (error != 0) {
        return error;
    }
#endif
    return fchmod(d->fd, d->status.st_mode & 07777) == 0 ? 0 : LastError();
}

// A new destination made through a named file was created for this process
// alone: give it what fopen would have, 0666 less the umask. The umask is
// read from the kernel's report, never set (setting it to read it races
// with the host's other threads); where there is no report it stays 0600.
void OpenUpNewFile(int fd)
{
    std::FILE* const status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return;
    }
    char line[128];
    unsigned long mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "Umask:", 6) == 0) {
            char* end = nullptr;
            mask = std::strtoul(line + 6, &end, 8);
            found = end != line + 6;
        }
    }
    std::fclose(status);
    if (found) {
        static_cast<void>(fchmod(fd, kCreateMode & ~static_cast<mode_t>(mask)));
    }
}

// Give the finished new file a temporary name in the directory, to rename
// from.
int LinkNewFile(Destination* d)
{
    if (d->named) {
        return 0;
    }
#if defined(O_TMPFILE)
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", d->fd);
    // Through /proc: linking by descriptor directly (AT_EMPTY_PATH) needs a
    // privilege that most callers do not have.
    return UnderFreshName(d, [d, &procPath](const char* name) {
        return linkat(AT_FDCWD, procPath, d->directory, name, AT_SYMLINK_FOLLOW) == 0;
    });
#else
    return ENOTSUP;
#endif
}

// A new destination that is still absent takes the finished unnamed file
// directly under its name: no temporary name, no rename. The file is closed
// first, with its last report, so that it never appears unless complete; a
// second descriptor keeps it for the link. linked false where that cannot be
// done (the name has been taken meanwhile, no /proc): the file is then given
// a temporary name and renamed, as a replacement is.
int LinkUnderFinalName(Destination* d, bool& linked)
{
    linked = false;
#if defined(O_TMPFILE)
    int keep = fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) {
        return 0;
    }
    const int error = CloseChecked(d->fd);
    if (error != 0) {
        CloseQuietly(keep);
        return error;
    }
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", keep);
    if (linkat(AT_FDCWD, procPath, d->directory, d->name, AT_SYMLINK_FOLLOW) == 0) {
        CloseQuietly(keep);
        linked = true;
        return 0;
    }
    d->fd = keep;
#else
    static_cast<void>(d);
#endif
    return 0;
}

// Copy the finished new file into the existing destination, which is then
// written directly after all.
int CopyIntoExisting(Destination* d, char* scratch, std::size_t scratchSize)
{
    const int from = d->fd;
    d->fd = -1;
    d->size = d->written;
    d->written = 0;
    d->facts.resultInNewFile = true;
    d->method = ChooseWriteMethod(d->facts);
    int error = BeginDirect(d);
    for (std::uint64_t offset = 0; error == 0 && offset < d->size;) {
        const std::uint64_t left = d->size - offset;
        const std::size_t want = left < scratchSize ? static_cast<std::size_t>(left) : scratchSize;
        const ssize_t got = pread(from, scratch, want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            error = got < 0 ? LastError() : EIO;
            break;
        }
        error = WriteDestination(d, scratch, static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    close(from);
    return error;
}

int FinishDirect(Destination* d)
{
    // Only now is anything beyond the new end cut off (with what was
    // reserved and not used), and the whole flushed.
    if (ftruncate(d->fd, static_cast<off_t>(d->end)) != 0) {
        return LastError();
    }
    d->reserved = false;
    return fsync(d->fd) == 0 ? CloseChecked(d->fd) : LastError();
}

int CommitReplacement(Destination* d, char* scratch, std::size_t scratchSize, bool flushed)
{
    const bool exists = d->existing >= 0;
    // Where the old file cannot be replaced by an identical new one, it is
    // written itself, from the finished new file.
    const auto writeExisting = [&](bool DestinationFacts::*refused) {
        d->facts.*refused = true;
        const int error = CopyIntoExisting(d, scratch, scratchSize);
        return error != 0 ? error : FinishDirect(d);
    };
    if (exists) {
        // Owner, group, attributes and permissions first, so that the flush
        // below takes them to disk with the content.
        if (!d->prepared) {
            // Not this process's to give away, or an attribute it cannot set.
            const int error = TakeOverAttributes(d);
            if (NotPermitted(error)) {
                return writeExisting(&DestinationFacts::identityRefused);
            }
            if (error != 0) {
                return error;
            }
        }
        // On disk before it takes the old file's place: after a power cut
        // the name holds the old content or the new, never an empty file.
        // (flushed: the caller has flushed the whole file system since.)
        if (!flushed && fsync(d->fd) != 0) {
            return LastError();
        }
    } else if (d->named) {
        OpenUpNewFile(d->fd);
    } else {
        bool linked = false;
        const int error = LinkUnderFinalName(d, linked);
        if (error != 0 || linked) {
            return error;  // a new file: it appeared complete, in one step
        }
    }
    int error = LinkNewFile(d);
    if (error != 0) {
        // No name can be given to the unnamed file (no /proc).
        return exists && (NotPermitted(error) || error == ENOENT)
                   ? writeExisting(&DestinationFacts::newFileRefused)
                   : error;
    }
    // Closed, with its last report, before it becomes the destination: once
    // renamed, the call has succeeded. A second descriptor keeps the lock
    // until then, so that no clean-up takes the named file for abandoned.
    int lock = fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
    error = CloseChecked(d->fd);
    if (error == 0 && lock < 0) {
        error = LastError();
    }
    if (error != 0) {
        CloseQuietly(lock);
        return error;
    }
    if (renameat(d->directory, d->tempName, d->directory, d->name) != 0) {
        error = LastError();
        if (!exists || !NotPermitted(error)) {
            CloseQuietly(lock);
            return error;
        }
        // A sticky directory or a mount point refuses the rename: the
        // finished new file, still locked, is copied into it.
        d->fd = lock;
        return writeExisting(&DestinationFacts::renameRefused);
    }
    CloseQuietly(lock);
    d->named = false;  // it is the destination now
    if (exists && !flushed) {
        static_cast<void>(fsync(d->directory));  // the rename itself
    }
    return 0;
}

}  // namespace

int CommitDestination(Destination*& destination, char* scratch, std::size_t scratchSize,
                      bool flushed)
{
    Destination* const d = destination;
    int error = 0;
    switch (d->method) {
        case WriteMethod::kStream:
            error = d->owned ? CloseChecked(d->fd) : 0;
            break;
        case WriteMethod::kDirect:
        case WriteMethod::kDirectShift:
            error = FinishDirect(d);
            break;
        case WriteMethod::kReplaceUnnamed:
        case WriteMethod::kReplaceNamed:
            error = CommitReplacement(d, scratch, scratchSize, flushed);
            break;
    }
    Release(destination);
    return error;
}

int PrepareReplacement(Destination* d, bool& deferrable)
{
    deferrable = false;
    if (WritesDirectly(d->method) || d->existing < 0) {
        return 0;
    }
    const int error = TakeOverAttributes(d);
    if (NotPermitted(error)) {
        return 0;  // to be written directly, when committed
    }
    if (error == 0) {
        d->prepared = true;
        deferrable = true;
    }
    return error;
}

int FlushFileSystem(Destination* d)
{
#if defined(__linux__)
    return syncfs(d->fd) == 0 ? 0 : LastError();
#else
    return fsync(d->fd) == 0 ? 0 : LastError();
#endif
}

// ".kestrane-" and the characters TempName draws.
bool IsNewFileName(const char* name)
{
    if (std::strncmp(name, ".kestrane-", 10) != 0 || std::strlen(name) != kTempNameSize - 1) {
        return false;
    }
    for (const char* c = name + 10; *c != '\0'; ++c) {
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z'))) {
            return false;
        }
    }
    return true;
}

int RemoveAbandonedFiles(const char* directory)
{
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return LastError();
    }
    DIR* const entries = fdopendir(fd);
    if (entries == nullptr) {
        const int error = LastError();
        close(fd);
        return error;
    }
    for (const dirent* entry = readdir(entries); entry != nullptr; entry = readdir(entries)) {
        if (IsNewFileName(entry->d_name)) {
            static_cast<void>(RemoveIfAbandoned(fd, entry->d_name));
        }
    }
    closedir(entries);
    return 0;
}

}  // namespace platform
}  // namespace kestrane
