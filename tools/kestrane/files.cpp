// The tool's own files, top to bottom:
//
//   descriptors   open, read, write, flush, rename: one set per platform
//   identify      a file's identity and times; private directories,
//                 directory flushes, links, output trees cleared
//   identity      a result given its input's (the library's GiveIdentity)
//   copies        a first byte, empty files, copies aside and back
//   journal file  AppendFile: read, append, flush, still in its place
//   volumes       a file system's lasting identity; directory locks
//   undated       files opened without dating them
#include "files.h"

#include "for_tools.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

namespace kestrane_tool {
namespace {

#ifdef _WIN32
using ssize_t = long;
constexpr int kBinary = O_BINARY;
int OpenFile(const char* path, int flags, int mode = 0)
{
    return _open(path, flags | kBinary | O_NOINHERIT, mode);
}
ssize_t ReadSome(int fd, void* buffer, std::size_t size)
{
    return _read(fd, buffer, static_cast<unsigned>(size));
}
ssize_t WriteSome(int fd, const void* buffer, std::size_t size)
{
    return _write(fd, buffer, static_cast<unsigned>(size));
}
int CloseFile(int fd)
{
    return _close(fd);
}
int Flush(int fd)
{
    return _commit(fd);
}
int Resize(int fd, std::uint64_t size)
{
    return _chsize_s(fd, static_cast<long long>(size)) == 0 ? 0 : -1;
}
int Rename(const char* from, const char* to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}
constexpr int kPrivate = _S_IREAD | _S_IWRITE;
#else
int OpenFile(const char* path, int flags, int mode = 0)
{
    return open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
}
ssize_t ReadSome(int fd, void* buffer, std::size_t size)
{
    return read(fd, buffer, size);
}
ssize_t WriteSome(int fd, const void* buffer, std::size_t size)
{
    return write(fd, buffer, size);
}
int CloseFile(int fd)
{
    return close(fd);
}
int Flush(int fd)
{
    return fsync(fd);
}
int Resize(int fd, std::uint64_t size)
{
    return ftruncate(fd, static_cast<off_t>(size));
}
int Rename(const char* from, const char* to)
{
    return rename(from, to);
}
constexpr int kPrivate = S_IRUSR | S_IWUSR;
#endif

int LastError()
{
    return errno != 0 ? errno : EIO;
}

int WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = WriteSome(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? LastError() : EIO;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Reads an open file from where it stands to its end, handing each piece to
// take, which answers 0 or a failure that ends the reading.
template <typename Take>
int ReadPieces(int fd, char* buffer, std::size_t size, const Take& take)
{
    for (;;) {
        const ssize_t n = ReadSome(fd, buffer, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? LastError() : 0;
        }
        const int error = take(buffer, static_cast<std::size_t>(n));
        if (error != 0) {
            return error;
        }
    }
}

// Copies everything from one open file into another from its current
// position; the count of bytes in copied.
int CopyContent(int from, int to, std::uint64_t& copied)
{
    std::vector<char> buffer(std::size_t{256} << 10);
    copied = 0;
    return ReadPieces(from, buffer.data(), buffer.size(), [&](const char* data, std::size_t size) {
        copied += size;
        return WriteAll(to, data, size);
    });
}

// Keeps the first failure of a sequence of steps.
int First(int error, int next)
{
    return error != 0 ? error : next;
}

std::string DirectoryOf(const std::string& path)
{
#ifdef _WIN32
    const std::size_t slash = path.find_last_of("/\\");
#else
    const std::size_t slash = path.rfind('/');  // a '\\' is part of a name here
#endif
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

#ifdef _WIN32
int Identify(const std::string& path, bool follow, FileId& id)
{
    id = FileId();
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT
               : code == ERROR_ACCESS_DENIED                                ? EACCES
                                                                            : EIO;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!ok) {
        return EIO;
    }
    id.device = info.dwVolumeSerialNumber;
    id.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    id.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    const std::uint64_t ticks = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime;
    id.modified = static_cast<std::int64_t>(ticks) * 100;
    id.links = info.nNumberOfLinks;
    id.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    id.symlink = !follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    id.regular = !id.directory && !id.symlink;
    return 0;
}

int MakePrivateDirectory(const std::string& path)
{
    if (CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
        return 0;
    }
    return GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
}

int SyncDirectory(const std::string& /*path*/)
{
    return 0;  // NTFS orders renames itself; a directory cannot be opened to flush
}

int LinkFile(const std::string& from, const std::string& to)
{
    return CreateHardLinkA(to.c_str(), from.c_str(), nullptr) ? 0 : EPERM;
}

int CopySymbolicLink(const std::string& /*from*/, const std::string& /*to*/)
{
    return ENOTSUP;
}

int ClearOutput(const std::string& /*path*/)
{
    return 0;
}

int MakePrivate(const std::string& /*path*/)
{
    return 0;
}

unsigned SetCreationMask(unsigned mask)
{
    return mask;
}
#else
int Identify(const std::string& path, bool follow, FileId& id)
{
    id = FileId();
    struct stat status {};
    if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0) {
        return LastError();
    }
    id.device = static_cast<std::uint64_t>(status.st_dev);
    id.inode = static_cast<std::uint64_t>(status.st_ino);
    id.size = static_cast<std::uint64_t>(status.st_size);
    id.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                  static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    id.accessed = static_cast<std::int64_t>(status.st_atim.tv_sec) * 1000000000 +
                  static_cast<std::int64_t>(status.st_atim.tv_nsec);
    id.changed = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 +
                 static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    id.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    id.owner = static_cast<std::uint32_t>(status.st_uid);
    id.group = static_cast<std::uint32_t>(status.st_gid);
    id.links = static_cast<std::uint64_t>(status.st_nlink);
    id.regular = S_ISREG(status.st_mode);
    id.directory = S_ISDIR(status.st_mode);
    id.symlink = S_ISLNK(status.st_mode);
    return 0;
}

int MakePrivateDirectory(const std::string& path)
{
    if (mkdir(path.c_str(), S_IRWXU) == 0) {
        return 0;
    }
    const int error = LastError();
    struct stat status {};
    if (error != EEXIST || lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return error;
    }
    // One that was there already must be this user's alone: another user's
    // (or one others may write in) could hold links that send what is kept
    // there into this user's files, or let others read it.
    return status.st_uid == geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0 ? 0 : EACCES;
}

int SyncDirectory(const std::string& path)
{
    const int fd = OpenFile(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        return LastError();
    }
    const int error = Flush(fd) == 0 ? 0 : LastError();
    CloseFile(fd);
    return error == EINVAL ? 0 : error;  // a file system that flushes no directories
}

int LinkFile(const std::string& from, const std::string& to)
{
    return link(from.c_str(), to.c_str()) == 0 ? 0 : LastError();
}

int CopySymbolicLink(const std::string& from, const std::string& to)
{
    std::vector<char> target(256);
    for (;;) {
        const ssize_t got = readlink(from.c_str(), target.data(), target.size());
        if (got < 0) {
            return LastError();
        }
        if (static_cast<std::size_t>(got) < target.size()) {
            target.resize(static_cast<std::size_t>(got));
            break;
        }
        target.resize(target.size() * 2);
    }
    const std::string wanted(target.begin(), target.end());
    struct stat there {};
    if (lstat(to.c_str(), &there) == 0) {
        if (S_ISLNK(there.st_mode)) {
            std::vector<char> existing(wanted.size() + 1);
            const ssize_t got = readlink(to.c_str(), existing.data(), existing.size());
            if (got >= 0 && static_cast<std::size_t>(got) == wanted.size() &&
                std::equal(wanted.begin(), wanted.end(), existing.begin())) {
                return 0;
            }
        } else if (S_ISDIR(there.st_mode)) {
            return EISDIR;
        }
        if (unlink(to.c_str()) != 0) {
            return LastError();
        }
    }
    return symlink(wanted.c_str(), to.c_str()) == 0 ? 0 : LastError();
}

int MakePrivate(const std::string& path)
{
    // A directory of the output tree made by an earlier run holds its
    // source's owner, who could have put links in it since: it must be a
    // real directory (never a link followed elsewhere), and becomes this
    // user's alone again before anything is written in it.
    const int fd = OpenFile(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        return LastError();
    }
    struct stat status {};
    int error = fstat(fd, &status) == 0 ? 0 : LastError();
    if (error == 0 && (status.st_uid != geteuid() || status.st_gid != getegid()) &&
        fchown(fd, geteuid(), getegid()) != 0) {
        error = LastError();
    }
    if (error == 0 && fchmod(fd, S_IRWXU) != 0) {
        error = LastError();
    }
    close(fd);
    return error;
}

int ClearOutput(const std::string& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT ? 0 : LastError();
    }
    if (S_ISDIR(status.st_mode)) {
        return EISDIR;
    }
    // Anything but this user's own file with one name goes first: a link
    // would send the result elsewhere, another name would show it there.
    if (S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == geteuid()) {
        return 0;
    }
    return unlink(path.c_str()) == 0 ? 0 : LastError();
}

unsigned SetCreationMask(unsigned mask)
{
    return static_cast<unsigned>(umask(static_cast<mode_t>(mask)));
}
#endif

// The library gives both; it does nothing where the system has no owners.
int GiveAttributes(const std::string& from, const std::string& to, const FileId& state)
{
    kestrane::IdentityWanted wanted;
    wanted.owner = state.owner;
    wanted.group = state.group;
    wanted.mode = state.mode;
    wanted.accessed = state.accessed == kUnknownTime ? kestrane::kTimeKept : state.accessed;
    wanted.modified = state.modified == kUnknownTime ? kestrane::kTimeKept : state.modified;
    return kestrane::GiveIdentity(from.c_str(), to.c_str(), wanted);
}

int PutTimesBack(const std::string& path, const FileId& times)
{
    const int error = kestrane::GiveTimes(
        path.c_str(), times.accessed == kUnknownTime ? kestrane::kTimeKept : times.accessed,
        times.modified == kUnknownTime ? kestrane::kTimeKept : times.modified, true);
    return error == EPERM || error == EACCES ? 0 : error;
}

int ReadFirstByte(const std::string& path, int& first)
{
    // The library's reader judges it, as it judges every record it reads.
    first = -1;
    kestrane::RecordReader* reader = nullptr;
    const int error = kestrane::OpenRecordReader(path.c_str(), reader, &first);
    if (error == 0) {
        first = kestrane::KeyIndexOf(reader);
        kestrane::CloseRecordReader(reader);
    }
    return error == kestrane::kEmptySource || error == kestrane::kNotARecord ? 0 : error;
}

int WriteEmptyFile(const std::string& path)
{
    const int fd = OpenFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        return LastError();
    }
    return CloseFile(fd) == 0 ? 0 : LastError();
}

int RemoveFile(const std::string& path)
{
    return std::remove(path.c_str()) == 0 || errno == ENOENT ? 0 : LastError();
}

namespace {

// Copies the file at from into the file at to, opened with the flags given
// (and mode, when created), cut to the copied length where trim asks it, and
// flushed.
int CopyInto(const std::string& from, const std::string& to, int flags, int mode, bool trim)
{
    const int in = OpenFile(from.c_str(), O_RDONLY);
    if (in < 0) {
        return LastError();
    }
    const int out = OpenFile(to.c_str(), O_WRONLY | flags, mode);
    if (out < 0) {
        const int error = LastError();
        CloseFile(in);
        return error;
    }
    std::uint64_t copied = 0;
    int error = CopyContent(in, out, copied);
    if (trim) {
        error = First(error, Resize(out, copied) == 0 ? 0 : LastError());
    }
    error = First(error, Flush(out) == 0 ? 0 : LastError());
    error = First(error, CloseFile(out) == 0 ? 0 : LastError());
    CloseFile(in);
    return error;
}

}  // namespace

int CopyAside(const std::string& from, const std::string& to)
{
    const std::string temporary = to + ".part";
    // A new file of its own, never a name that is there already (a link
    // left in the directory would send the copy elsewhere).
    RemoveFile(temporary);
    int error = CopyInto(from, temporary, O_CREAT | O_EXCL, kPrivate, false);
    // Only a complete copy takes its name: a copy that is there is whole.
    if (error == 0 && Rename(temporary.c_str(), to.c_str()) != 0) {
        error = LastError();
    }
    if (error != 0) {
        RemoveFile(temporary);
        return error;
    }
    return SyncDirectory(DirectoryOf(to));
}

int CopyBackInPlace(const std::string& from, const std::string& to)
{
    return CopyInto(from, to, 0, 0, true);
}

AppendFile::~AppendFile()
{
    Close();
}

int AppendFile::Open(const std::string& path)
{
    Close();
    fd_ = OpenFile(path.c_str(), O_RDWR | O_CREAT | O_APPEND, kPrivate);
    if (fd_ < 0) {
        return LastError();
    }
#ifdef _WIN32
    OVERLAPPED whole{};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        Close();
        return EWOULDBLOCK;
    }
#else
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = LastError();
        Close();
        return error;
    }
#endif
    return 0;
}

bool AppendFile::OthersMayWrite() const
{
#ifdef _WIN32
    return false;  // a user's files sit under the user's own profile
#else
    struct stat status {};
    return fstat(fd_, &status) != 0 || status.st_uid != geteuid() ||
           (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
#endif
}

// Not const: it reads, cuts, writes or flushes the file.
// NOLINTNEXTLINE(readability-make-member-function-const)
int AppendFile::ReadAll(std::string& text)
{
    text.clear();
#ifdef _WIN32
    if (_lseeki64(fd_, 0, SEEK_SET) != 0) {
#else
    if (lseek(fd_, 0, SEEK_SET) != 0) {
#endif
        return LastError();
    }
    char buffer[65536];
    return ReadPieces(fd_, buffer, sizeof buffer, [&text](const char* data, std::size_t size) {
        text.append(data, size);
        return 0;
    });
}

// Not const: it reads, cuts, writes or flushes the file.
// NOLINTNEXTLINE(readability-make-member-function-const)
int AppendFile::Truncate(std::uint64_t size)
{
    return Resize(fd_, size) == 0 ? 0 : LastError();
}

// Not const: it reads, cuts, writes or flushes the file.
// NOLINTNEXTLINE(readability-make-member-function-const)
int AppendFile::Append(const std::string& text)
{
    return WriteAll(fd_, text.data(), text.size());
}

// Not const: it reads, cuts, writes or flushes the file.
// NOLINTNEXTLINE(readability-make-member-function-const)
int AppendFile::Sync()
{
#if defined(_WIN32)
    return Flush(fd_) == 0 ? 0 : LastError();
#elif defined(__linux__)
    return fdatasync(fd_) == 0 ? 0 : LastError();
#else
    return Flush(fd_) == 0 ? 0 : LastError();
#endif
}

void AppendFile::Close()
{
    if (fd_ >= 0) {
        CloseFile(fd_);
        fd_ = -1;
    }
}

#ifdef _WIN32
int AppendFile::StillAt(const std::string& /*path*/) const
{
    // Windows removes no file that is open without sharing its deletion.
    return 0;
}

std::uint64_t VolumeOf(const std::string& /*path*/, std::uint64_t device)
{
    return device;  // the volume's serial number already
}

DirectoryLocks::~DirectoryLocks() = default;

int DirectoryLocks::Hold(const std::string& /*directory*/, bool /*shared*/)
{
    return 0;
}

bool DirectoryLocks::Full()
{
    return false;
}

void DirectoryLocks::ReleaseAll() {}
#else
int AppendFile::StillAt(const std::string& path) const
{
    struct stat open {};
    struct stat named {};
    if (fstat(fd_, &open) != 0) {
        return LastError();
    }
    if (stat(path.c_str(), &named) != 0 || named.st_dev != open.st_dev ||
        named.st_ino != open.st_ino) {
        return ESTALE;
    }
    return 0;
}

namespace {

// The file system's UUID (Linux 6.5 and later), as the kernel's own
// interface spells it where the system's headers are older.
struct FileSystemUuid {
    std::uint8_t length;
    std::uint8_t uuid[16];
};
constexpr unsigned long kGetFileSystemUuid = _IOR(0x15, 0, FileSystemUuid);

std::uint64_t Mix(const std::uint8_t* bytes, std::size_t size)
{
    std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001B3ULL;
    }
    return hash;
}

}  // namespace

std::uint64_t VolumeOf(const std::string& path, std::uint64_t device)
{
    static std::mutex mutex;
    static std::map<std::uint64_t, std::uint64_t> known;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = known.find(device);
        if (found != known.end()) {
            return found->second;
        }
    }
    std::uint64_t volume = device;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat status {};
        FileSystemUuid uuid{};
        struct statfs system {};
        std::uint8_t fsid[sizeof system.f_fsid] = {};
        if (fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_dev) != device) {
            volume = device;  // not the file asked about: nothing learnt
        } else if (ioctl(fd, kGetFileSystemUuid, &uuid) == 0 && uuid.length > 0 &&
                   uuid.length <= sizeof uuid.uuid) {
            volume = Mix(uuid.uuid, uuid.length);
        } else if (fstatfs(fd, &system) == 0) {
            std::memcpy(fsid, &system.f_fsid, sizeof fsid);
            const bool known_fsid = std::any_of(std::begin(fsid), std::end(fsid),
                                                [](std::uint8_t byte) { return byte != 0; });
            if (known_fsid) {
                volume = Mix(fsid, sizeof fsid);
            }
        }
        close(fd);
        if (static_cast<std::uint64_t>(status.st_dev) != device) {
            return volume;
        }
    }
    const std::lock_guard<std::mutex> lock(mutex);
    known.emplace(device, volume);
    return volume;
}

DirectoryLocks::~DirectoryLocks()
{
    ReleaseAll();
}

int DirectoryLocks::Hold(const std::string& directory, bool shared)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = held_.find(directory);
    if (found != held_.end()) {
        return 0;
    }
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Nothing to hold (the run names what went wrong with its files).
        held_.emplace(directory, -1);
        return 0;
    }
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            return EWOULDBLOCK;  // asked again for its next file: still refused
        }
        held_.emplace(directory, -1);  // a file system without locks
        return 0;
    }
    held_.emplace(directory, fd);
    ++open_;
    return 0;
}

bool DirectoryLocks::Full()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return open_ >= most_;
}

void DirectoryLocks::ReleaseAll()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : held_) {
        if (entry.second >= 0) {
            close(entry.second);
        }
    }
    held_.clear();
    open_ = 0;
}
#endif

int OpenUndated(const std::string& path, int& fd)
{
    int flags = O_RDONLY;
#ifdef O_NONBLOCK
    flags |= O_NONBLOCK;
#endif
#ifdef O_NOATIME
    fd = OpenFile(path.c_str(), flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) {
        return fd >= 0 ? 0 : LastError();
    }
#endif
    fd = OpenFile(path.c_str(), flags);
    return fd >= 0 ? 0 : LastError();
}

void CloseDescriptor(int fd)
{
    if (fd >= 0) {
        CloseFile(fd);
    }
}

}  // namespace kestrane_tool
