// Files on Windows.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
        default:
            return EIO;
    }
}

int LastError()
{
    return ErrnoOf(GetLastError());
}

int WriteAll(HANDLE file, const char* data, std::size_t size)
{
    constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(size < kMaxPiece ? size : kMaxPiece);
        DWORD written = 0;
        if (WriteFile(file, data, piece, &written, nullptr) == 0) {
            return LastError();
        }
        if (written == 0) {
            return EIO;
        }
        data += written;
        size -= written;
    }
    return 0;
}

}  // namespace

struct SourceFile {
    HANDLE file;
    bool owned;
};

namespace {

int NewSource(HANDLE file, bool owned, SourceFile*& source)
{
    auto* const made = static_cast<SourceFile*>(std::malloc(sizeof(SourceFile)));
    if (made == nullptr) {
        return ENOMEM;
    }
    made->file = file;
    made->owned = owned;
    source = made;
    return 0;
}

}  // namespace

int OpenSource(const char* path, SourceFile*& source)
{
    // Others may go on reading and writing it, as with fopen(path, "rb").
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A directory cannot be opened this way at all.
        if (error == ERROR_ACCESS_DENIED &&
            (GetFileAttributesA(path) & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
            return EISDIR;
        }
        return ErrnoOf(error);
    }
    const int error = NewSource(file, true, source);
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
        return ESPIPE;
    }
    size = length.QuadPart > start.QuadPart
               ? static_cast<std::uint64_t>(length.QuadPart - start.QuadPart)
               : 0;
    return 0;
}

int ReadSource(SourceFile* source, char* buffer, std::size_t size, std::size_t& got, bool fill)
{
    got = 0;
    while (got < size) {
        const std::size_t left = size - got;
        const DWORD piece = static_cast<DWORD>(left < (DWORD{1} << 30) ? left : (DWORD{1} << 30));
        DWORD n = 0;
        if (ReadFile(source->file, buffer + got, piece, &n, nullptr) == 0) {
            return LastError();
        }
        if (n == 0) {
            break;
        }
        got += n;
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
            CloseHandle(source->file);
        }
        std::free(source);
        source = nullptr;
    }
}

// An existing or new file is written beside the destination and moved over
// it once complete; a file in a directory that takes no new file is written
// directly.
struct Destination {
    HANDLE file;
    char* path;      // the destination
    char* tempPath;  // the new file beside it, or NULL when written directly
    DWORD attributes;
    bool exists;
    bool owned;  // false: an adopted descriptor, left open
};

namespace {

// A new file beside path, named path + ".kestrane-" + 8 hex digits, created
// exclusively.
int CreateTempBeside(Destination* d)
{
    static const char kInfix[] = ".kestrane-";
    constexpr std::size_t kDigits = 8;
    const std::size_t length = std::strlen(d->path);
    d->tempPath = static_cast<char*>(std::malloc(length + sizeof kInfix + kDigits));
    if (d->tempPath == nullptr) {
        return ENOMEM;
    }
    std::memcpy(d->tempPath, d->path, length);
    std::memcpy(d->tempPath + length, kInfix, sizeof kInfix - 1);
    char* const digits = d->tempPath + length + sizeof kInfix - 1;
    digits[kDigits] = '\0';

    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    unsigned long long seed = static_cast<unsigned long long>(counter.QuadPart) ^
                              (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                              GetCurrentThreadId();
    for (int attempt = 0; attempt < 64; ++attempt) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        unsigned long long bits = seed >> 16;
        for (std::size_t i = 0; i < kDigits; ++i) {
            digits[i] = "0123456789abcdef"[bits & 0xF];
            bits >>= 4;
        }
        d->file = CreateFileA(d->tempPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (d->file != INVALID_HANDLE_VALUE) {
            return 0;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return ErrnoOf(error);
        }
    }
    return EEXIST;
}

// A destination writing to file; owned: closed when done (false for an
// adopted descriptor, which stays open).
Destination* NewDestination(HANDLE file, bool owned)
{
    auto* const d = static_cast<Destination*>(std::malloc(sizeof(Destination)));
    if (d != nullptr) {
        d->file = file;
        d->path = nullptr;
        d->tempPath = nullptr;
        d->attributes = 0;
        d->exists = false;
        d->owned = owned;
    }
    return d;
}

void Release(Destination*& d)
{
    if (d == nullptr) {
        return;
    }
    if (d->file != INVALID_HANDLE_VALUE && d->owned) {
        CloseHandle(d->file);
    }
    if (d->tempPath != nullptr) {
        DeleteFileA(d->tempPath);
        std::free(d->tempPath);
    }
    std::free(d->path);
    std::free(d);
    d = nullptr;
}

}  // namespace

int OpenDestination(const char* path, const SourceFile* /*source*/, std::uint64_t /*size*/,
                    Destination*& destination)
{
    Destination* d = NewDestination(INVALID_HANDLE_VALUE, true);
    if (d == nullptr) {
        return ENOMEM;
    }
    d->attributes = GetFileAttributesA(path);
    d->exists = d->attributes != INVALID_FILE_ATTRIBUTES;
    // The full path: ReplaceFile under Wine fails on relative ones, and the
    // new file beside it must not depend on the current directory either.
    const DWORD length = GetFullPathNameA(path, 0, nullptr, nullptr);
    d->path = length == 0 ? nullptr : static_cast<char*>(std::malloc(length));
    if (d->path == nullptr || GetFullPathNameA(path, length, d->path, nullptr) == 0) {
        const int error = length == 0 ? LastError() : ENOMEM;
        Release(d);
        return error;
    }

    int error = 0;
    if (!d->exists) {
        const DWORD reason = GetLastError();
        if (reason != ERROR_FILE_NOT_FOUND) {
            error = ErrnoOf(reason);  // a missing directory, no access, a bad name
        }
    } else if ((d->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = EISDIR;
    } else if ((d->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // A read-only file refuses fopen(path, "wb"); replacing it would
        // quietly defeat the protection.
        error = EACCES;
    }
    if (error == 0) {
        error = CreateTempBeside(d);
        if (error == EACCES && d->exists) {
            // A writable file in a directory that takes no new file.
            std::free(d->tempPath);
            d->tempPath = nullptr;
            d->file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
            error = d->file != INVALID_HANDLE_VALUE ? 0 : LastError();
        }
    }
    if (error != 0) {
        Release(d);
        return error;
    }
    destination = d;
    return 0;
}

int AdoptDestination(int descriptor, Destination*& destination)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE) {
        return EBADF;
    }
    Destination* const d = NewDestination(handle, false);
    if (d == nullptr) {
        return ENOMEM;
    }
    destination = d;
    return 0;
}

bool WritesDirectly(const Destination* destination)
{
    return destination->tempPath == nullptr;
}

bool WritesOverSource(const Destination* /*destination*/)
{
    // Written directly only when the directory takes no new file; the
    // source, still open, would then make the open fail instead.
    return false;
}

int WriteDestination(Destination* destination, const char* data, std::size_t size)
{
    return WriteAll(destination->file, data, size);
}

int PrepareReplacement(Destination* /*destination*/, bool& deferrable)
{
    deferrable = false;  // ReplaceFile flushes and replaces in one call
    return 0;
}

int FlushFileSystem(Destination* destination)
{
    return FlushFileBuffers(destination->file) != 0 ? 0 : LastError();
}

int CommitDestination(Destination*& destination, char* /*scratch*/, std::size_t /*scratchSize*/,
                      bool /*flushed*/)
{
    Destination* const d = destination;
    int error = 0;
    if (!d->owned) {
        Release(destination);  // standard output: stays open
        return 0;
    }
    if (d->tempPath != nullptr && d->exists && FlushFileBuffers(d->file) == 0) {
        error = LastError();  // on disk before it takes the old file's place
    }
    const bool closed = CloseHandle(d->file) != 0;
    d->file = INVALID_HANDLE_VALUE;
    if (error == 0 && !closed) {
        error = LastError();
    }
    if (error == 0 && d->tempPath != nullptr) {
        if (d->exists) {
            // The flags a host may have set (hidden, system, archive...):
            // ReplaceFile keeps them on Windows, Wine's does not.
            constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
            const DWORD kept = d->attributes & kKept;
            SetFileAttributesA(d->tempPath, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
        }
        // An existing file is replaced by ReplaceFile, which keeps what a
        // host or an administrator set on it -- its security descriptor,
        // attributes, alternate data streams -- where a move would give the
        // new file the directory's inherited ones. Without a backup name, a
        // failure leaves the old file in place.
        const bool replaced =
            d->exists ? ReplaceFileA(d->path, d->tempPath, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                     nullptr, nullptr) != 0
                      : MoveFileExA(d->tempPath, d->path,
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        if (!replaced) {
            error = LastError();
        } else {
            std::free(d->tempPath);
            d->tempPath = nullptr;
        }
    }
    Release(destination);
    return error;
}

void AbortDestination(Destination*& destination)
{
    Release(destination);
}

// The destination's name, ".kestrane-" and 8 hexadecimal digits.
bool IsNewFileName(const char* name)
{
    const char* const infix = std::strstr(name, ".kestrane-");
    if (infix == nullptr || infix == name || std::strlen(infix) != 18) {
        return false;
    }
    for (const char* c = infix + 10; *c != '\0'; ++c) {
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// New files are named after their destination and opened sharing nothing
// while in use: one that can be deleted has been abandoned.
int RemoveAbandonedFiles(const char* directory)
{
    static const char kPattern[] = "\\*.kestrane-????????";
    const std::size_t length = std::strlen(directory);
    char* const pattern = static_cast<char*>(std::malloc(length + sizeof kPattern));
    char* const path = static_cast<char*>(std::malloc(length + 1 + MAX_PATH + 1));
    if (pattern == nullptr || path == nullptr) {
        std::free(pattern);
        std::free(path);
        return ENOMEM;
    }
    std::memcpy(pattern, directory, length);
    std::memcpy(pattern + length, kPattern, sizeof kPattern);
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA(pattern, &found);
    int error = 0;
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        error = code == ERROR_FILE_NOT_FOUND ? 0 : ErrnoOf(code);
    } else {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                std::memcpy(path, directory, length);
                path[length] = '\\';
                std::memcpy(path + length + 1, found.cFileName, std::strlen(found.cFileName) + 1);
                static_cast<void>(DeleteFileA(path));  // fails while a call holds it
            }
        } while (FindNextFileA(search, &found) != 0);
        FindClose(search);
    }
    std::free(pattern);
    std::free(path);
    return error;
}

}  // namespace platform
}  // namespace kestrane
