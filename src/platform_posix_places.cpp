// Files on POSIX systems: directories and the names in them.
//
//   places     a destination's directory, opened, and its name in it
//   probing    what a destination path is (ProbeExisting, ProbeDestination)
//   creating   new files, unnamed or named; hiding places
//   names      naming, replacing, moving, linking and removing names
//   work dirs  LockPlace, RemoveWorkDirectory: a folder's own directory
//   looking    listing names, their status, flushing a directory, paths
//   locks      TakeLock: calls of this library writing one file take turns
#include "platform_posix.h"

#include "file_rules.h"
#include "record.h"
#include "strays.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace kestrane {
namespace platform {

using namespace posix;

namespace {

// The permission of a file created the way fopen(path, "wb") creates it; the
// kernel applies the umask and any default ACL of the directory.
constexpr mode_t kCreateMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

}  // namespace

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

}  // namespace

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

int OpenToWrite(const char* path, bool readToo, bool follow, Opened& opened)
{
    opened = Opened();
    // Non-blocking, so that a pipe with no reader does not hang (ENXIO).
    const int fd = open(path, (readToo ? O_RDWR : O_WRONLY) | O_NOCTTY | O_CLOEXEC | O_NONBLOCK |
                                  (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return errno == ENOENT ? 0 : LastError();  // kAbsent: its directory is PlaceOfPath's
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        const int error = LastError();
        close(fd);
        return error;
    }
    opened.kind = S_ISREG(status.st_mode)    ? Opened::Kind::kRegular
                  : S_ISFIFO(status.st_mode) ? Opened::Kind::kPipe
                                             : Opened::Kind::kDevice;
    Describe(status, opened.status);
    opened.file = AsFile(fd);
    return 0;
}

int IsLink(const char* path, bool& link)
{
    struct stat status {};
    if (lstat(path, &status) != 0) {
        return LastError();
    }
    link = S_ISLNK(status.st_mode);
    return 0;
}

int ResolveLink(const char* path, char*& resolved)
{
    resolved = realpath(path, nullptr);
    return resolved != nullptr ? 0 : LastError();
}

int MakeBlocking(File file)
{
    const int flags = fcntl(Fd(file), F_GETFL);
    return flags >= 0 && fcntl(Fd(file), F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : LastError();
}

int WaitToWrite(const char* path, File& file)
{
    const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    file = AsFile(fd);
    return fd >= 0 ? 0 : LastError();
}

int CreateToWrite(const char* path, File& file)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, kCreateMode);
    file = AsFile(fd);
    return fd >= 0 ? 0 : LastError();
}

// Through /proc and a descriptor that neither reads nor writes, so that it
// is this same pipe; by its name where that cannot be had, and then only if
// it is still the same pipe. The first descriptor (a reader itself) is
// closed before, or the open would not wait for another reader.
int ReopenPipeToWrite(File& file, const char* path, const FileStatus& status)
{
    int fd = Fd(file);
    file = kNoFile;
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
        writer = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    const int error = writer >= 0 ? 0 : LastError();
    CloseQuietly(held);
    if (error != 0) {
        return error;
    }
    struct stat opened {};
    if (fstat(writer, &opened) != 0 || static_cast<std::uint64_t>(opened.st_dev) != status.device ||
        static_cast<std::uint64_t>(opened.st_ino) != status.inode) {
        CloseQuietly(writer);
        return EAGAIN;  // another file took the name while it was opened
    }
    file = AsFile(writer);
    return 0;
}

bool LendSource(SourceFile* source, File& file, FileStatus& status)
{
    if (!source->writable || source->lent) {
        return false;
    }
    source->lent = true;
    file = AsFile(source->fd);
    Describe(source->status, status);
    return true;
}

void TakeBackSource(SourceFile* source)
{
    source->lent = false;
}

const Place* SourceOpenedIn(const SourceFile* source)
{
    return source->openedIn;
}

bool IsSourceFile(const SourceFile* source, const FileStatus& status)
{
    return static_cast<std::uint64_t>(source->status.st_dev) == status.device &&
           static_cast<std::uint64_t>(source->status.st_ino) == status.inode;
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

int LockPlace(Place* place)
{
    return flock(place->directory, LOCK_EX | LOCK_NB) == 0 ? 0 : LastError();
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
    FileStatus opened;
    FileStatus now;
    const bool looked = fstat(inner, &status) == 0;
    bool namedLooked = false;
    if (looked) {
        Describe(status, opened);
    }
    if (looked && made != nullptr &&
        fstatat(place->directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0) {
        Describe(named, now);
        namedLooked = true;
    }
    const bool ours = looked && WorkDirectoryOurs(opened, made != nullptr,
                                                  namedLooked ? &now : nullptr, ThisUser());
    if (ours && made == nullptr &&
        HoldAnswer(flock(inner, LOCK_EX | LOCK_NB) == 0 ? 0 : LastError()) != 0) {
        close(inner);
        return EBUSY;  // its maker still uses it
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
    const OwnerTag self = ThisProcess();
    for (const dirent* entry = readdir(entries); entry != nullptr; entry = readdir(entries)) {
        if (WorkEntryGoes(entry->d_name, made != nullptr, self)) {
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

int StatusIn(Place* place, const char* name, FileStatus& status)
{
    struct stat now {};
    if (fstatat(place->directory, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return LastError();
    }
    Describe(now, status);
    return 0;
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

int TakeLock(File file, bool wait)
{
    if (Retried([&] { return flock(Fd(file), wait ? LOCK_EX : LOCK_EX | LOCK_NB); }) != 0) {
        return LastError();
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

}  // namespace platform
}  // namespace kestrane
