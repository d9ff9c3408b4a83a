#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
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
    const std::size_t slash = path.find_last_of("/\\");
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
    return error == EEXIST && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? 0
                                                                                          : error;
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
#endif

int ReadFirstByte(const std::string& path, int& first)
{
    first = -1;
    const int fd = OpenFile(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return LastError();
    }
    unsigned char byte = 0;
    ssize_t n = 0;
    do {
        n = ReadSome(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    const int error = n < 0 ? LastError() : 0;
    CloseFile(fd);
    if (n == 1) {
        first = byte;
    }
    return error;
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
    int error = CopyInto(from, temporary, O_CREAT | O_TRUNC, kPrivate, false);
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

}  // namespace kestrane_tool
