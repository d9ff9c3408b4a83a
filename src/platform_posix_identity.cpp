// Files on POSIX systems: who a file is and what it carries besides its
// bytes.
//
//   key        KeyOf: the file's identity across reboots and remounts
//   times      SetTimes
//   marks      the extended attribute naming a copy of a file's old bytes
//   identity   HasAttributes, KeptFlagsOf; the copy of extended attributes
//              (ACLs among them) and flags
//   folders    DescribeFolder: what identity a new file in a directory gets
//   pieces     owner, mode, attributes, times, one call each, by descriptor
//              and by path: identity.cpp decides what to give
#include "platform_posix.h"

#include "file_rules.h"
#include "record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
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

using namespace posix;

namespace {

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

}  // namespace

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
            return NotOnThisFileSystem(error) ? 0 : error;  // no attributes on this file system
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

int HasAttributes(File file, bool& any)
{
    any = false;
#if defined(__linux__)
    const ssize_t size = flistxattr(Fd(file), nullptr, 0);
    if (size < 0) {
        const int error = LastError();
        return NotOnThisFileSystem(error) ? 0 : error;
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
    facts.attributes = names > 0 || (names < 0 && !NotOnThisFileSystem(errno));
    struct stat status {};
    struct statfs fs {};
    std::uint32_t mask = 0;
    if (fstat(place->directory, &status) == 0 && fstatfs(place->directory, &fs) == 0 &&
        CurrentUmask(mask)) {
        facts.exactFileSystem = ExactModes(fs);
        facts.umask = mask;
        facts.newOwner = static_cast<std::uint64_t>(geteuid());
        JudgeNewFiles(facts.exactFileSystem, (status.st_mode & S_ISGID) != 0,
                      static_cast<std::uint64_t>(status.st_gid),
                      static_cast<std::uint64_t>(getegid()), facts);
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
    facts.attributes = names > 0 || (names < 0 && !NotOnThisFileSystem(errno));
    // Its group, and whether it passes that on, it may have from outer
    // (set-group-ID) or from this process.
    struct stat status {};
    facts.exactCreation = false;
    if (fstat(place->directory, &status) == 0) {
        JudgeNewFiles(outer.exactFileSystem, (status.st_mode & S_ISGID) != 0,
                      static_cast<std::uint64_t>(status.st_gid),
                      static_cast<std::uint64_t>(getegid()), facts);
    }
    return 0;
#else
    static_cast<void>(place);
    static_cast<void>(outer);
    static_cast<void>(facts);
    return ENOTSUP;
#endif
}

// ---- pieces ------------------------------------------------------------------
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

}  // namespace platform
}  // namespace kestrane
