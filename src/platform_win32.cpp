// Files on Windows: reading a source, and the primitives of writing a
// destination, one system call (or a few) each. What their answers mean is
// decided above them (probe.cpp, strays.cpp, file_rules.cpp, write_plan.cpp).
//
//   errors     ErrnoOf: the system's codes as errno values
//   bytes      Transfer: the one loop of every read and write
//   paths      narrow and wide names, full and long paths
//   sources    opening, measuring and reading a source; whether it changed
//   status     Describe: a file's status as the primitives report it
//   places     a destination's directory and its name in it
//   probing    OpenToWrite, PlaceOfPath, and the steps Windows never needs
//   names      private directories; creating, moving, replacing, removing
//   files      status, key, reads and writes at offsets, size, flushing
//   locks      TakeLock, and the handles of this process that hold it
//   marks      what NTFS does not keep: copy marks, attributes, flags
//   processes  ThisProcess, ThisUser, LivenessOf
#include "platform.h"

#include "file_primitives.h"
#include "probe.h"
#include "record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <io.h>
#include <windows.h>

namespace kestrane {
namespace platform {

void* AllocateBuffer(std::size_t size)
{
    return std::malloc(size == 0 ? 1 : size);
}

namespace {

int ErrnoOf(DWORD error)
{
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        // ReplaceFile's own: the old file, or the new one, would not move.
        case ERROR_UNABLE_TO_REMOVE_REPLACED:
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
            return EACCES;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIRECTORY:
            return EISDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return ENOTSUP;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_BUSY:
        case ERROR_USER_MAPPED_FILE:
            return EBUSY;
        default:
            return EIO;
    }
}

int LastError()
{
    return ErrnoOf(GetLastError());
}

// The one loop of every read and write: step(done, piece, moved) moves up
// to piece bytes at done (ReadFile or WriteFile, at an offset or not) and
// answers as they do. Pieces stay under what one call takes; short
// transfers are continued, and with fill false the first that moves
// anything ends it. ERROR_SUCCESS (also where a step moves nothing: done
// then tells how far it got) or the system's code, never ERROR_SUCCESS for
// a failed step.
template <typename Step>
DWORD Transfer(std::size_t size, std::size_t& done, bool fill, const Step& step)
{
    constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
    done = 0;
    while (done < size) {
        const std::size_t left = size - done;
        DWORD moved = 0;
        if (step(done, static_cast<DWORD>(left < kMaxPiece ? left : kMaxPiece), moved) == 0) {
            const DWORD code = GetLastError();
            return code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE;
        }
        if (moved == 0) {
            break;
        }
        done += moved;
        if (!fill) {
            break;
        }
    }
    return ERROR_SUCCESS;
}

OVERLAPPED At(std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// The narrow names of this process's file functions (the ANSI or OEM code
// page), widened; malloc'd, NULL on failure with the cause in error.
wchar_t* Widen(const char* narrow, int& error)
{
    const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int length = MultiByteToWideChar(codePage, 0, narrow, -1, nullptr, 0);
    auto* const wide = static_cast<wchar_t*>(
        std::malloc(sizeof(wchar_t) * static_cast<std::size_t>(length > 0 ? length : 1)));
    if (length <= 0 || wide == nullptr ||
        MultiByteToWideChar(codePage, 0, narrow, -1, wide, length) == 0) {
        std::free(wide);
        error = length <= 0 ? ENOENT : ENOMEM;
        return nullptr;
    }
    return wide;
}

// A wide name narrowed back the same way; malloc'd, NULL on failure.
char* Narrow(const wchar_t* wide)
{
    const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int length = WideCharToMultiByte(codePage, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    auto* const narrow =
        static_cast<char*>(std::malloc(static_cast<std::size_t>(length > 0 ? length : 1)));
    if (length <= 0 || narrow == nullptr ||
        WideCharToMultiByte(codePage, 0, wide, -1, narrow, length, nullptr, nullptr) == 0) {
        std::free(narrow);
        return nullptr;
    }
    return narrow;
}

// A wide path made full and -- where it, or a work file's name in its
// directory, would pass the old limit of MAX_PATH -- put in the \\?\ form
// that reaches every length. Takes wide (malloc'd) over; the result is
// malloc'd, NULL on failure with the cause in error.
wchar_t* FullPath(wchar_t* wide, int& error)
{
    if (std::wcsncmp(wide, L"\\\\?\\", 4) == 0) {
        return wide;  // already in the long form
    }
    const DWORD fullLength = GetFullPathNameW(wide, 0, nullptr, nullptr);
    // Room for the \\?\UNC\ prefix in front.
    constexpr std::size_t kPrefix = 8;
    auto* const full =
        fullLength == 0
            ? nullptr
            : static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (fullLength + kPrefix)));
    const DWORD got =
        full == nullptr ? 0 : GetFullPathNameW(wide, fullLength, full + kPrefix, nullptr);
    std::free(wide);
    if (got == 0 || got >= fullLength) {
        error = full == nullptr && fullLength != 0 ? ENOMEM : LastError();
        std::free(full);
        return nullptr;
    }
    wchar_t* start = full + kPrefix;
    // A work file's name in the directory may be longer than the
    // destination's own (up to kWorkNameSize characters, whatever the
    // destination's name): long as well, where that passes the limit.
    const bool device = std::wcsncmp(start, L"\\\\.\\", 4) == 0;
    if (!device && got + kWorkNameSize >= MAX_PATH) {
        if (std::wcsncmp(start, L"\\\\", 2) == 0) {
            // \\server\share\... becomes \\?\UNC\server\share\...: the
            // prefix takes the place of the first backslash.
            start -= 6;
            std::memcpy(start, L"\\\\?\\UNC", 7 * sizeof(wchar_t));
        } else {
            start -= 4;
            std::memcpy(start, L"\\\\?\\", 4 * sizeof(wchar_t));
        }
    }
    std::memmove(full, start, (std::wcslen(start) + 1) * sizeof(wchar_t));
    return full;
}

// Paths: the narrow path as the file functions of this process read it,
// widened and made full (FullPath). malloc'd; NULL on failure, with the
// cause in error.
wchar_t* WidePath(const char* path, int& error)
{
    wchar_t* const wide = Widen(path, error);
    return wide == nullptr ? nullptr : FullPath(wide, error);
}

}  // namespace

struct SourceFile {
    HANDLE file;
    bool owned;
    BY_HANDLE_FILE_INFORMATION status;  // as opened (files on disk)
    std::uint64_t changed;              // its change time then, 0 where unknown
    bool known;                         // status was read
};

namespace {

// The time of the file's last change of content or metadata, which moves
// even where a writer sets the write time back; 0 where the file system
// keeps none.
std::uint64_t ChangeTimeOf(HANDLE file)
{
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(basic.ChangeTime.QuadPart);
}

int NewSource(HANDLE file, bool owned, SourceFile*& source)
{
    auto* const made = static_cast<SourceFile*>(std::malloc(sizeof(SourceFile)));
    if (made == nullptr) {
        return ENOMEM;
    }
    made->file = file;
    made->owned = owned;
    made->status = {};
    made->known =
        GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &made->status) != 0;
    made->changed = made->known ? ChangeTimeOf(file) : 0;
    source = made;
    return 0;
}

}  // namespace

int OpenSourceForUpdate(const char* path, SourceFile*& source)
{
    return OpenSource(path, source);  // Windows replaces no file open for writing
}

int OpenSource(const char* path, SourceFile*& source)
{
    int error = 0;
    wchar_t* const wide = WidePath(path, error);
    if (wide == nullptr) {
        return error;
    }
    // Others may go on reading and writing it, as with fopen(path, "rb").
    const HANDLE file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesW(wide);
        std::free(wide);
        // A directory cannot be opened this way at all.
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return EISDIR;
        }
        return ErrnoOf(code);
    }
    std::free(wide);
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);  // a pipe or a device: nothing with a size
        return kNotAFile;
    }
    error = NewSource(file, true, source);
    if (error != 0) {
        CloseHandle(file);
    }
    return error;
}

int AdoptSource(int descriptor, SourceFile*& source)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    return handle == INVALID_HANDLE_VALUE ? EBADF : NewSource(handle, false, source);
}

int MeasureSource(SourceFile* source, std::uint64_t& size)
{
    LARGE_INTEGER length{};
    LARGE_INTEGER start{};
    if (GetFileType(source->file) != FILE_TYPE_DISK || GetFileSizeEx(source->file, &length) == 0 ||
        SetFilePointerEx(source->file, LARGE_INTEGER{}, &start, FILE_CURRENT) == 0) {
        return kNotAFile;
    }
    size = length.QuadPart > start.QuadPart
               ? static_cast<std::uint64_t>(length.QuadPart - start.QuadPart)
               : 0;
    return 0;
}

int ReadSource(SourceFile* source, char* buffer, std::size_t size, std::size_t& got, bool fill)
{
    const DWORD code = Transfer(size, got, fill, [&](std::size_t done, DWORD piece, DWORD& moved) {
        return ReadFile(source->file, buffer + done, piece, &moved, nullptr);
    });
    // A pipe whose writer is gone has ended.
    return code == ERROR_SUCCESS || code == ERROR_BROKEN_PIPE ? 0 : ErrnoOf(code);
}

int ReadSourceAt(SourceFile* source, std::uint64_t offset, char* buffer, std::size_t size)
{
    return ReadAt(FileOfSource(source), offset, buffer, size);
}

// Windows replaces no file open for writing, so a source is never lent to
// its destination, and folders bring nothing here.
int OpenSourceIn(const Place* /*directory*/, const char* /*path*/, SourceFile*& /*source*/)
{
    return ENOTSUP;
}

bool SourceLent(const SourceFile* /*source*/)
{
    return false;
}

bool SourceWatched(const SourceFile* /*source*/)
{
    return false;  // the read past the measured end stays
}

int DescribeFolder(Place* /*place*/, FolderFacts& /*facts*/)
{
    return ENOTSUP;
}

int DescribeFolderIn(Place* /*place*/, const FolderFacts& /*outer*/, FolderFacts& /*facts*/)
{
    return ENOTSUP;
}

int BorrowPlace(const Place* /*directory*/, const char* /*name*/, Place*& /*place*/)
{
    return ENOTSUP;
}

bool SourceChangedSinceOpened(SourceFile* source)
{
    if (!source->owned || !source->known) {
        return false;  // a stream has no state to compare
    }
    BY_HANDLE_FILE_INFORMATION now{};
    if (GetFileInformationByHandle(source->file, &now) == 0) {
        return true;
    }
    const BY_HANDLE_FILE_INFORMATION& then = source->status;
    return now.nFileSizeHigh != then.nFileSizeHigh || now.nFileSizeLow != then.nFileSizeLow ||
           CompareFileTime(&now.ftLastWriteTime, &then.ftLastWriteTime) != 0 ||
           ChangeTimeOf(source->file) != source->changed;
}

bool SourceIs(const SourceFile* source, const SourceIdentity& identity)
{
    if (!source->known) {
        return false;
    }
    const BY_HANDLE_FILE_INFORMATION& status = source->status;
    const std::uint64_t index = (std::uint64_t{status.nFileIndexHigh} << 32) | status.nFileIndexLow;
    const std::uint64_t size = (std::uint64_t{status.nFileSizeHigh} << 32) | status.nFileSizeLow;
    const std::uint64_t ticks = (std::uint64_t{status.ftLastWriteTime.dwHighDateTime} << 32) |
                                status.ftLastWriteTime.dwLowDateTime;
    // Write times in 100 ns ticks, as callers on Windows count them.
    return index == identity.inode && size == identity.size &&
           static_cast<std::int64_t>(ticks) * 100 == identity.modified;
}

int SourceIdentityNow(SourceFile* source, SourceIdentity& identity)
{
    if (!source->known) {
        return ENOTSUP;
    }
    BY_HANDLE_FILE_INFORMATION now{};
    if (GetFileInformationByHandle(source->file, &now) == 0) {
        return LastError();
    }
    const std::uint64_t ticks = (std::uint64_t{now.ftLastWriteTime.dwHighDateTime} << 32) |
                                now.ftLastWriteTime.dwLowDateTime;
    identity.inode = (std::uint64_t{now.nFileIndexHigh} << 32) | now.nFileIndexLow;
    identity.size = (std::uint64_t{now.nFileSizeHigh} << 32) | now.nFileSizeLow;
    identity.modified = static_cast<std::int64_t>(ticks) * 100;
    identity.changed = static_cast<std::int64_t>(ChangeTimeOf(source->file)) * 100;
    return 0;
}

void CloseSource(SourceFile*& source)
{
    if (source != nullptr) {
        if (source->owned) {
            CloseHandle(source->file);
        }
        std::free(source);
        source = nullptr;
    }
}

// ---- writing a destination: the primitives ---------------------------------
//
// A File is a HANDLE. Windows has no unnamed files: new files are named,
// and opened sharing nothing but deletion, so that nobody else can open one
// while it is written.

namespace {

HANDLE Handle(File file)
{
    return reinterpret_cast<HANDLE>(file);
}

File AsFile(HANDLE handle)
{
    return reinterpret_cast<File>(handle);
}

std::uint64_t Join64(DWORD high, DWORD low)
{
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::uint64_t TimeOf(const FILETIME& time)
{
    return Join64(time.dwHighDateTime, time.dwLowDateTime);
}

// The same computation for the source as opened and for any file now, so
// that an unchanged file has the same version both ways.
void Describe(const BY_HANDLE_FILE_INFORMATION& info, std::uint64_t changed, FileStatus& out)
{
    out.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    out.size = Join64(info.nFileSizeHigh, info.nFileSizeLow);
    out.links = info.nNumberOfLinks;
    out.inode = Join64(info.nFileIndexHigh, info.nFileIndexLow);
    out.device = info.dwVolumeSerialNumber;
    out.version =
        MixBits(out.size ^ MixBits(TimeOf(info.ftLastWriteTime)) ^ MixBits(MixBits(changed)));
}

// An existing file, for reading and writing, never truncated; others may
// go on reading, writing and renaming it.
HANDLE OpenExisting(const wchar_t* path, DWORD flags = FILE_ATTRIBUTE_NORMAL)
{
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

}  // namespace

int FileOfDescriptor(int descriptor, File& file)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE) {
        return EBADF;
    }
    file = AsFile(handle);
    return 0;
}

File FileOfSource(const SourceFile* source)
{
    return AsFile(source->file);
}

int SourceStatusOf(const SourceFile* source, FileStatus& status)
{
    if (!source->known) {
        status = FileStatus();
        return 0;
    }
    Describe(source->status, source->changed, status);
    return 0;
}

struct Place {
    wchar_t* directory;  // full, ending in a backslash (\\?\ form where long)
    wchar_t* path;       // the destination, full; NULL for a directory alone
    char* name;          // the destination's name, narrow ("" for a directory)
    // The flags a host may have set on the destination (hidden, system,
    // archive...): ReplaceFile keeps them on Windows, Wine's does not, so
    // they are given to the new file first.
    DWORD kept;
};

namespace {

constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A place for a full wide path (taken over): split at its last backslash.
int NewPlace(wchar_t* full, bool isDirectory, Place*& place)
{
    auto* p = static_cast<Place*>(std::malloc(sizeof(Place)));
    const std::size_t length = std::wcslen(full);
    auto* const directory = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (length + 2)));
    if (p == nullptr || directory == nullptr) {
        std::free(p);
        std::free(directory);
        std::free(full);
        return ENOMEM;
    }
    std::memcpy(directory, full, sizeof(wchar_t) * (length + 1));
    p->path = nullptr;
    p->name = nullptr;
    p->kept = 0;
    if (isDirectory) {
        if (length == 0 || directory[length - 1] != L'\\') {
            directory[length] = L'\\';
            directory[length + 1] = L'\0';
        }
        std::free(full);
    } else {
        wchar_t* const slash = std::wcsrchr(directory, L'\\');
        if (slash != nullptr) {
            slash[1] = L'\0';
        }
        p->path = full;
        p->name = Narrow(slash != nullptr ? full + (slash - directory) + 1 : full);
    }
    p->directory = directory;
    if (p->name == nullptr) {
        p->name = static_cast<char*>(std::calloc(1, 1));
    }
    if (p->name == nullptr) {
        ClosePlace(p);
        return ENOMEM;
    }
    place = p;
    return 0;
}

// A name in place as a full wide path; malloc'd, NULL on failure.
wchar_t* PathIn(const Place* place, const char* name, int& error)
{
    wchar_t* const wide = Widen(name, error);
    if (wide == nullptr) {
        return nullptr;
    }
    const std::size_t directory = std::wcslen(place->directory);
    const std::size_t length = std::wcslen(wide);
    auto* const path =
        static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (directory + length + 1)));
    if (path == nullptr) {
        std::free(wide);
        error = ENOMEM;
        return nullptr;
    }
    std::memcpy(path, place->directory, sizeof(wchar_t) * directory);
    std::memcpy(path + directory, wide, sizeof(wchar_t) * (length + 1));
    std::free(wide);
    return path;
}

}  // namespace

void ClosePlace(Place*& place)
{
    if (place != nullptr) {
        std::free(place->directory);
        std::free(place->path);
        std::free(place->name);
        std::free(place);
        place = nullptr;
    }
}

const char* NameIn(const Place* place)
{
    return place->name;
}

int ProbeExisting(const char* path, Probe& probe)
{
    // A file opened sharing nothing is no link and no device here: the
    // destination's own probe, kept only for a regular file.
    const int error = ProbeDestination(path, nullptr, probe, nullptr);
    if (error == 0 && probe.kind != Probe::Kind::kRegular) {
        static_cast<void>(CloseFile(probe.file));
        ClosePlace(probe.place);
        probe = Probe();
    }
    return error == ENOENT ? 0 : error;
}

int OpenToWrite(const char* path, bool /*readToo*/, bool /*follow*/, Opened& opened)
{
    // A handle here always reads too: the old bytes of a direct write are
    // read through it. No links are met: a name is opened as it is.
    opened = Opened();
    int error = 0;
    wchar_t* const full = WidePath(path, error);
    if (full == nullptr) {
        return error;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    if (std::wcsncmp(full, L"\\\\.\\", 4) == 0) {
        // A device or a named pipe: written as it is, never replaced.
        file = CreateFileW(full, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        error = file == INVALID_HANDLE_VALUE ? LastError() : 0;
        opened.kind = Opened::Kind::kDevice;
    } else {
        const DWORD attributes = GetFileAttributesW(full);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD reason = GetLastError();
            if (reason != ERROR_FILE_NOT_FOUND) {
                error = ErrnoOf(reason);  // a missing directory, no access, a bad name
            }
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            error = EISDIR;
        } else if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            // A read-only file refuses fopen(path, "wb"); replacing it would
            // quietly defeat the protection.
            error = EACCES;
        } else {
            // Whatever else fopen(path, "wb") would refuse is refused here,
            // before anything changes; nothing is truncated.
            file = OpenExisting(full);
            BY_HANDLE_FILE_INFORMATION info{};
            if (file == INVALID_HANDLE_VALUE) {
                error = LastError();
            } else if (GetFileType(file) != FILE_TYPE_DISK) {
                opened.kind = Opened::Kind::kDevice;  // a device under a name
            } else if (GetFileInformationByHandle(file, &info) == 0) {
                error = LastError();
            } else {
                opened.kind = Opened::Kind::kRegular;
                Describe(info, ChangeTimeOf(file), opened.status);
            }
        }
    }
    std::free(full);
    if (error != 0) {
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        opened = Opened();
        return error;
    }
    if (file != INVALID_HANDLE_VALUE) {
        opened.file = AsFile(file);
    }
    return 0;
}

int PlaceOfPath(const char* path, Place*& place)
{
    int error = 0;
    wchar_t* const full = WidePath(path, error);
    if (full == nullptr) {
        return error;
    }
    const DWORD attributes = GetFileAttributesW(full);
    error = NewPlace(full, false, place);
    if (error == 0 && attributes != INVALID_FILE_ATTRIBUTES) {
        place->kept = attributes & kKeptAttributes;
    }
    return error;
}

// Windows meets no links, pipes without readers or dangling links under a
// destination's name (OpenToWrite reports none), and a source is never
// lent: Windows replaces no file open for writing.
int IsLink(const char* /*path*/, bool& link)
{
    link = false;
    return 0;
}

int ResolveLink(const char* /*path*/, char*& resolved)
{
    resolved = nullptr;
    return ENOTSUP;
}

int MakeBlocking(File /*file*/)
{
    return 0;  // handles here wait as they are
}

int WaitToWrite(const char* /*path*/, File& /*file*/)
{
    return ENOTSUP;
}

int CreateToWrite(const char* /*path*/, File& /*file*/)
{
    return ENOTSUP;
}

int ReopenPipeToWrite(File& /*file*/, const char* /*path*/, const FileStatus& /*status*/)
{
    return ENOTSUP;
}

bool LendSource(SourceFile* /*source*/, File& /*file*/, FileStatus& /*status*/)
{
    return false;
}

void TakeBackSource(SourceFile* /*source*/) {}

const Place* SourceOpenedIn(const SourceFile* /*source*/)
{
    return nullptr;
}

bool IsSourceFile(const SourceFile* source, const FileStatus& status)
{
    return source->known && source->status.dwVolumeSerialNumber == status.device &&
           Join64(source->status.nFileIndexHigh, source->status.nFileIndexLow) == status.inode;
}

int OpenDirectoryPlace(const char* directory, Place*& place)
{
    int error = 0;
    wchar_t* const full = WidePath(directory, error);
    if (full == nullptr) {
        return error;
    }
    const DWORD attributes = GetFileAttributesW(full);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = attributes == INVALID_FILE_ATTRIBUTES ? LastError() : ENOTDIR;
        std::free(full);
        return error;
    }
    return NewPlace(full, true, place);
}

int OpenPrivatePlace(Place*& place, int choice, bool create)
{
    // This user's own directories: beside the tool's journals in the local
    // application data (kept, never roaming), apart from them; else the
    // temporary directory -- both on disk, since what they keep must
    // outlive a power cut.
    const wchar_t* const variable = choice == 0 ? L"LOCALAPPDATA" : choice == 1 ? L"TEMP" : nullptr;
    if (variable == nullptr) {
        return ENOENT;
    }
    const wchar_t* const subdirectory = choice == 0 ? L"\\kestrane\\work" : L"\\kestrane";
    const int levels = choice == 0 ? 2 : 1;
    const std::size_t subdirectoryLength = std::wcslen(subdirectory);
    const DWORD length = GetEnvironmentVariableW(variable, nullptr, 0);
    auto* const path =
        length == 0
            ? nullptr
            : static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (length + subdirectoryLength)));
    if (path == nullptr) {
        return length == 0 ? ENOENT : ENOMEM;
    }
    const DWORD got = GetEnvironmentVariableW(variable, path, length);
    if (got == 0 || got >= length) {
        std::free(path);
        return ENOENT;
    }
    std::memcpy(path + got, subdirectory, sizeof(wchar_t) * (subdirectoryLength + 1));
    int error = 0;
    wchar_t* const full = FullPath(path, error);
    if (full == nullptr) {
        return error;
    }
    // Each missing level, outermost first.
    for (int level = levels - 1; create && error == 0 && level >= 0; --level) {
        wchar_t* end = full + std::wcslen(full);
        for (int up = 0; up < level; ++up) {
            do {
                --end;
            } while (*end != L'\\');
        }
        const wchar_t kept = *end;
        *end = L'\0';
        if (CreateDirectoryW(full, nullptr) == 0 && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = LastError();
        }
        *end = kept;
    }
    const DWORD attributes = error != 0 ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(full);
    if (error == 0 && attributes == INVALID_FILE_ATTRIBUTES) {
        error = LastError();
    } else if (error == 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = ENOTDIR;
    }
    if (error != 0) {
        std::free(full);
        return error;
    }
    return NewPlace(full, true, place);
}

bool KeepsNames(const Place* /*place*/)
{
    return false;  // no append-only directories
}

int CreateUnnamed(Place* /*place*/, bool /*forNewName*/, File& /*file*/)
{
    return ENOTSUP;
}

int NameUnnamed(File /*file*/, Place* /*place*/, const char* /*name*/)
{
    return ENOTSUP;
}

int LinkName(Place* /*place*/, const char* /*from*/, const char* /*to*/)
{
    return ENOTSUP;  // never asked: new files here are hidden while open
}

bool CreatedFilesAreHidden()
{
    return true;  // opened sharing nothing but deletion (CreateNamed)
}

int StatusIn(Place* /*place*/, const char* /*name*/, FileStatus& /*status*/)
{
    return ENOTSUP;
}

int SetTimes(File /*file*/, const FileTimes& /*times*/)
{
    return ENOTSUP;  // folders, which alone ask, are not made here
}

int LockPlace(Place* /*place*/)
{
    return ENOTSUP;  // folders are not made here
}

int RemoveWorkDirectory(Place* /*place*/, const char* /*name*/, Place* /*made*/)
{
    return ENOTSUP;  // folders are not made here
}

int MakeHidingPlace(Place* /*place*/, const char* /*name*/, Place*& /*inner*/)
{
    return ENOTSUP;  // never needed: new files are hidden while open
}

int CreateNamed(Place* place, const char* name, bool /*forNewName*/, File& file,
                std::uint32_t /*mode*/)
{
    int error = 0;
    wchar_t* const path = PathIn(place, name, error);
    if (path == nullptr) {
        return error;
    }
    // Nobody else can open it while it is written; it can still be removed
    // while open. A new destination gets what the directory gives new
    // files, as with fopen.
    const HANDLE handle =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    error = handle == INVALID_HANDLE_VALUE ? LastError() : 0;
    std::free(path);
    if (error == 0) {
        file = AsFile(handle);
    }
    return error;
}

int OpenNamed(Place* place, const char* name, File& file)
{
    int error = 0;
    wchar_t* const path = PathIn(place, name, error);
    if (path == nullptr) {
        return error;
    }
    const HANDLE handle = OpenExisting(path, FILE_FLAG_OPEN_REPARSE_POINT);
    error = handle == INVALID_HANDLE_VALUE ? LastError() : 0;
    std::free(path);
    if (error == 0) {
        file = AsFile(handle);
    }
    return error;
}

int MoveName(Place* from, const char* fromName, Place* to, const char* toName)
{
    int error = 0;
    wchar_t* const source = PathIn(from, fromName, error);
    wchar_t* const target = source == nullptr ? nullptr : PathIn(to, toName, error);
    if (target != nullptr &&
        MoveFileExW(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        error = LastError();
    }
    std::free(source);
    std::free(target);
    return error;
}

int RemoveName(Place* place, const char* name)
{
    int error = 0;
    wchar_t* const path = PathIn(place, name, error);
    if (path != nullptr && DeleteFileW(path) == 0) {
        error = LastError();
    }
    std::free(path);
    return error;
}

int RemoveWorkName(Place* place, const char* name)
{
    int error = 0;
    wchar_t* const path = PathIn(place, name, error);
    if (path == nullptr) {
        return error;
    }
    if (DeleteFileW(path) == 0) {
        error = LastError();
        const DWORD attributes = GetFileAttributesW(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            error = RemoveDirectoryW(path) != 0 ? 0 : LastError();
        }
    }
    std::free(path);
    return error;
}

int ReplaceWithName(Place* place, const char* name, File& existing)
{
    int error = 0;
    wchar_t* const fresh = PathIn(place, name, error);
    if (fresh == nullptr) {
        return error;
    }
    const bool exists = existing != kNoFile;
    bool replaced = false;
    DWORD code = ERROR_SUCCESS;
    if (exists) {
        static_cast<void>(CloseFile(existing));  // Windows replaces no open file
        SetFileAttributesW(fresh, place->kept != 0 ? place->kept : FILE_ATTRIBUTE_NORMAL);
        // Whether the old file may go at all (another handle may share
        // nothing with its deletion), asked first: Wine's ReplaceFile leaves
        // a stray file of its own beside it when it finds out itself.
        const HANDLE deletable =
            CreateFileW(place->path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        code = deletable == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (deletable != INVALID_HANDLE_VALUE) {
            CloseHandle(deletable);
        }
        // ReplaceFile keeps what a host or an administrator set on the old
        // file -- its security descriptor, attributes, alternate data
        // streams -- where a move would give the new file the directory's
        // inherited ones. Without a backup name, a failure leaves the old
        // file in place.
        replaced = code == ERROR_SUCCESS &&
                   ReplaceFileW(place->path, fresh, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                nullptr, nullptr) != 0;
    } else {
        replaced = MoveFileExW(fresh, place->path,
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    code = replaced || code != ERROR_SUCCESS ? code : GetLastError();
    std::free(fresh);
    if (replaced) {
        return 0;
    }
    // Another handle without FILE_SHARE_DELETE, a mapped view, a file
    // system without the call: the old file stays, and is opened again.
    // Whether it is then written directly, the cause says (FactOf,
    // write_plan.cpp): EACCES, EBUSY and ENOTSUP all say "not this way".
    error = ErrnoOf(code);
    if (exists) {
        const HANDLE reopened = OpenExisting(place->path);
        if (reopened == INVALID_HANDLE_VALUE) {
            return LastError();
        }
        existing = AsFile(reopened);
    }
    return error;
}

int ListNamesRaw(Place* place, const char* prefix, void (*found)(const char* name, void* context),
                 void* context)
{
    int error = 0;
    wchar_t* const wide = Widen(prefix, error);
    if (wide == nullptr) {
        return error;
    }
    const std::size_t directory = std::wcslen(place->directory);
    const std::size_t length = std::wcslen(wide);
    auto* const pattern =
        static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (directory + length + 2)));
    if (pattern == nullptr) {
        std::free(wide);
        return ENOMEM;
    }
    std::memcpy(pattern, place->directory, sizeof(wchar_t) * directory);
    std::memcpy(pattern + directory, wide, sizeof(wchar_t) * length);
    pattern[directory + length] = L'*';
    pattern[directory + length + 1] = L'\0';
    std::free(wide);
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileW(pattern, &entry);
    std::free(pattern);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES ? 0 : ErrnoOf(code);
    }
    const std::size_t prefixLength = std::strlen(prefix);
    do {
        // The pattern also matches short (8.3) names: only long names that
        // begin with the prefix count.
        char* const name = Narrow(entry.cFileName);
        if (name != nullptr && std::strncmp(name, prefix, prefixLength) == 0) {
            found(name, context);
        }
        std::free(name);
    } while (FindNextFileW(search, &entry) != 0);
    FindClose(search);
    return 0;
}

int FlushPlace(Place* /*place*/)
{
    // NTFS logs its metadata in order, and a directory cannot be flushed.
    return 0;
}

int StatusOf(File file, FileStatus& status)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(Handle(file), &info) == 0) {
        return LastError();
    }
    Describe(info, ChangeTimeOf(Handle(file)), status);
    return 0;
}

int KeyOf(File file, std::uint64_t& key)
{
    // NTFS file indexes carry a sequence number, so a deleted file's index
    // names no later file. The creation time stays out: under Wine it moves
    // when the file is written, and the key must not.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(Handle(file), &info) == 0) {
        return LastError();
    }
    key = MixBits(static_cast<std::uint64_t>(info.dwVolumeSerialNumber) ^
                  MixBits(Join64(info.nFileIndexHigh, info.nFileIndexLow)));
    return 0;
}

int ReadAt(File file, std::uint64_t offset, char* buffer, std::size_t size)
{
    std::size_t got = 0;
    const DWORD code = Transfer(size, got, true, [&](std::size_t done, DWORD piece, DWORD& moved) {
        OVERLAPPED at = At(offset + done);
        return ReadFile(Handle(file), buffer + done, piece, &moved, &at);
    });
    if (code != ERROR_SUCCESS && code != ERROR_HANDLE_EOF) {
        return ErrnoOf(code);
    }
    return got < size ? kSourceChanged : 0;  // shorter than it was
}

int WriteAt(File file, std::uint64_t offset, const char* data, std::size_t size)
{
    std::size_t done = 0;
    const DWORD code = Transfer(size, done, true, [&](std::size_t at, DWORD piece, DWORD& moved) {
        OVERLAPPED where = At(offset + at);
        return WriteFile(Handle(file), data + at, piece, &moved, &where);
    });
    return code != ERROR_SUCCESS ? ErrnoOf(code) : done < size ? EIO : 0;
}

int Append(File file, const char* data, std::size_t size)
{
    std::size_t done = 0;
    const DWORD code = Transfer(size, done, true, [&](std::size_t at, DWORD piece, DWORD& moved) {
        return WriteFile(Handle(file), data + at, piece, &moved, nullptr);
    });
    return code != ERROR_SUCCESS ? ErrnoOf(code) : done < size ? EIO : 0;
}

int SetSize(File file, std::uint64_t size)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(Handle(file), at, nullptr, FILE_BEGIN) != 0 &&
                   SetEndOfFile(Handle(file)) != 0
               ? 0
               : LastError();
}

int ReserveSpace(File /*file*/, std::uint64_t /*size*/)
{
    return ENOTSUP;  // no space held without changing the size
}

int Flush(File file)
{
    return FlushFileBuffers(Handle(file)) != 0 ? 0 : LastError();
}

int FlushFileSystemOf(File file)
{
    // Flushing a whole volume takes an administrator: the file itself.
    return Flush(file);
}

int Duplicate(File file, File& copy)
{
    HANDLE duplicate = INVALID_HANDLE_VALUE;
    if (DuplicateHandle(GetCurrentProcess(), Handle(file), GetCurrentProcess(), &duplicate, 0,
                        FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return LastError();
    }
    copy = AsFile(duplicate);
    return 0;
}

namespace {

// The handles of this process that hold the lock of LockFile. A second
// LockFileEx through a handle that holds the lock would wait for itself,
// where flock (and so the protocol) takes a lock already held as held.
struct LockedHandles {
    SRWLOCK guard = SRWLOCK_INIT;
    HANDLE* handles = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
};

LockedHandles& Locked()
{
    static LockedHandles locked;
    return locked;
}

bool HoldsLock(HANDLE handle)
{
    LockedHandles& locked = Locked();
    AcquireSRWLockShared(&locked.guard);
    bool held = false;
    for (std::size_t i = 0; i < locked.count && !held; ++i) {
        held = locked.handles[i] == handle;
    }
    ReleaseSRWLockShared(&locked.guard);
    return held;
}

int NoteLock(HANDLE handle)
{
    LockedHandles& locked = Locked();
    AcquireSRWLockExclusive(&locked.guard);
    int error = 0;
    if (locked.count == locked.capacity) {
        const std::size_t capacity = locked.capacity == 0 ? 8 : locked.capacity * 2;
        auto* const grown = static_cast<HANDLE*>(
            std::realloc(static_cast<void*>(locked.handles), sizeof(HANDLE) * capacity));
        if (grown == nullptr) {
            error = ENOMEM;
        } else {
            locked.handles = grown;
            locked.capacity = capacity;
        }
    }
    if (error == 0) {
        locked.handles[locked.count++] = handle;
    }
    ReleaseSRWLockExclusive(&locked.guard);
    return error;
}

void ForgetLock(HANDLE handle)
{
    LockedHandles& locked = Locked();
    AcquireSRWLockExclusive(&locked.guard);
    for (std::size_t i = 0; i < locked.count; ++i) {
        if (locked.handles[i] == handle) {
            locked.handles[i] = locked.handles[--locked.count];
            break;
        }
    }
    ReleaseSRWLockExclusive(&locked.guard);
}

// One byte far past any data: it keeps other calls out without keeping
// readers from the bytes (Windows' locks are mandatory).
constexpr std::uint64_t kLockOffset = 0x7FFFFFFFFFFFFFFEULL;

}  // namespace

int CloseFile(File& file)
{
    const HANDLE handle = Handle(file);
    file = kNoFile;
    if (handle == INVALID_HANDLE_VALUE) {
        return 0;
    }
    ForgetLock(handle);  // before the number can be another handle's
    return CloseHandle(handle) != 0 ? 0 : LastError();
}

int PathIn(Place* /*place*/, const char* /*name*/, char* /*path*/, std::size_t /*size*/)
{
    return ENOTSUP;
}

// NTFS keeps no extended attributes this way; a file's other names in
// other directories find no mark.
int MarkCopy(File /*file*/, const char* /*path*/)
{
    return ENOTSUP;
}

int ReadCopyMark(File /*file*/, char* /*path*/, std::size_t /*size*/)
{
    return ENOENT;
}

int ClearCopyMark(File /*file*/)
{
    return 0;
}

bool StillNamed(Place* /*place*/, const char* /*name*/, File /*file*/)
{
    return true;  // its maker holds it shared with nobody until it is gone
}

bool StillNamedAs(Place* /*place*/, const char* /*name*/, const FileStatus& /*status*/)
{
    // The source is never lent here, so the call looked at it again once
    // it was read (SourceChangedSinceOpened); the name as StillNamed.
    return true;
}

int HasAttributes(File /*file*/, bool& any)
{
    any = false;
    return 0;
}

int KeptFlagsOf(File /*file*/, long& /*flags*/)
{
    return ENOTSUP;
}

bool OwnersKnown()
{
    return false;  // work files are shared with nobody while open, and ACLs guard them
}

int TakeLock(File file, bool wait)
{
    const HANDLE handle = Handle(file);
    if (HoldsLock(handle)) {
        return 0;
    }
    OVERLAPPED at = At(kLockOffset);
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(handle, flags, 0, 1, 0, &at) == 0) {
        const DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            return EWOULDBLOCK;
        }
        return ErrnoOf(code);
    }
    const int error = NoteLock(handle);
    if (error != 0) {
        OVERLAPPED again = At(kLockOffset);
        UnlockFileEx(handle, 0, 1, 0, &again);
    }
    return error;
}

bool LockHeldByThisLibrary(File /*file*/)
{
    return false;  // every holder is waited for the bound alone
}

std::uint64_t FileSizeLimit()
{
    return ~std::uint64_t{0};
}

namespace {

// When a process started, or 0 where it cannot be asked.
std::uint64_t StartOf(HANDLE process)
{
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    return GetProcessTimes(process, &created, &exited, &kernel, &user) != 0 ? TimeOf(created) : 0;
}

}  // namespace

std::uint64_t ThisUser()
{
    return 0;
}

OwnerTag ThisProcess()
{
    static const OwnerTag self = [] {
        OwnerTag tag;
        char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD size = sizeof name;
        tag.host = GetComputerNameA(name, &size) != 0 ? HashName(name) : 0;
        // Windows names no boot: one constant, so that an owner is always
        // judged by its process (a process number of an earlier boot either
        // runs nothing now or a process started at another time).
        tag.boot = 1;
        tag.process = GetCurrentProcessId();
        tag.start = StartOf(GetCurrentProcess());
        return tag;
    }();
    return self;
}

Liveness LivenessOf(const OwnerTag& owner)
{
    const OwnerTag self = ThisProcess();
    bool found = false;
    std::uint64_t start = 0;
    const HANDLE process = owner.process <= 0xFFFFFFFFU
                               ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                             static_cast<DWORD>(owner.process))
                               : nullptr;
    if (process != nullptr) {
        DWORD code = 0;
        found = GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
        start = StartOf(process);
        CloseHandle(process);
    } else if (owner.process <= 0xFFFFFFFFU && GetLastError() != ERROR_INVALID_PARAMETER) {
        return Liveness::kUnknown;  // it runs, or may, but cannot be asked when it started
    }
    return JudgeOwner(owner, self, found, start);
}

// ---- identity, one piece at a time (identity.cpp decides what to give) -------

bool ReplacementKeepsIdentity()
{
    // ReplaceFile gives the new file the old one's security descriptor,
    // attributes and streams; the attributes Wine's leaves out are given
    // just before it (ReplaceWithName).
    return true;
}

bool FilesHaveOwners()
{
    return false;
}

int CopyKeptFlags(File /*from*/, File /*to*/)
{
    return 0;
}

int GiveOwner(File /*file*/, std::uint64_t /*owner*/, std::uint64_t /*group*/)
{
    return ENOTSUP;
}

int CopyAttributesOf(File /*from*/, File /*to*/)
{
    return 0;
}

int GiveMode(File /*file*/, std::uint32_t /*mode*/)
{
    return ENOTSUP;
}

int StatusAt(const char* /*path*/, FileStatus& /*status*/, bool& /*link*/)
{
    return ENOTSUP;
}

int GiveOwnerAt(const char* /*path*/, std::uint64_t /*owner*/, std::uint64_t /*group*/,
                bool /*groupOnly*/)
{
    return ENOTSUP;
}

int GiveModeAt(const char* /*path*/, std::uint32_t /*mode*/)
{
    return ENOTSUP;
}

bool CopyAttributesAt(const char* /*from*/, const char* /*to*/)
{
    return true;
}

int SetTimesAt(const char* /*path*/, bool /*accessedGiven*/, std::int64_t /*accessed*/,
               bool /*modifiedGiven*/, std::int64_t /*modified*/, bool /*follow*/)
{
    return 0;  // times go with the file's handle (SetTimes)
}

}  // namespace platform
}  // namespace kestrane
