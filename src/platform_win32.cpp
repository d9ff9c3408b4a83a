// Files on Windows.
#include "platform.h"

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

// Paths: the narrow path as the file functions of this process read it
// (the ANSI or OEM code page), widened, made full, and -- where it is
// longer than the old limit of MAX_PATH, or its new file's name would be --
// in the \\?\ form that reaches every length. malloc'd; NULL on failure,
// with the cause in error.
wchar_t* WidePath(const char* path, int& error)
{
    const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int wideLength = MultiByteToWideChar(codePage, 0, path, -1, nullptr, 0);
    auto* const wide = static_cast<wchar_t*>(
        std::malloc(sizeof(wchar_t) * static_cast<std::size_t>(wideLength > 0 ? wideLength : 1)));
    if (wideLength <= 0 || wide == nullptr ||
        MultiByteToWideChar(codePage, 0, path, -1, wide, wideLength) == 0) {
        std::free(wide);
        error = wideLength <= 0 ? ENOENT : ENOMEM;
        return nullptr;
    }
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
    // The new file beside it takes up to kTempNameLength characters more
    // than the directory: long as well, where that passes the limit.
    constexpr std::size_t kTempNameLength = 20;
    const bool device = std::wcsncmp(start, L"\\\\.\\", 4) == 0;
    if (!device && got + kTempNameLength >= MAX_PATH) {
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

}  // namespace

struct SourceFile {
    HANDLE file;
    bool owned;
    BY_HANDLE_FILE_INFORMATION status;  // as opened (files on disk)
    bool known;                         // status was read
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
    made->status = {};
    made->known =
        GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &made->status) != 0;
    source = made;
    return 0;
}

}  // namespace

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
    got = 0;
    while (got < size) {
        const std::size_t left = size - got;
        const DWORD piece = static_cast<DWORD>(left < (DWORD{1} << 30) ? left : (DWORD{1} << 30));
        DWORD n = 0;
        if (ReadFile(source->file, buffer + got, piece, &n, nullptr) == 0) {
            const DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE) {
                break;  // the writer of a pipe is gone: its end
            }
            return ErrnoOf(code);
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

namespace {

OVERLAPPED At(std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

}  // namespace

int ReadSourceAt(SourceFile* source, std::uint64_t offset, char* buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const std::size_t left = size - got;
        const DWORD piece = static_cast<DWORD>(left < (DWORD{1} << 30) ? left : (DWORD{1} << 30));
        OVERLAPPED at = At(offset + got);
        DWORD n = 0;
        if (ReadFile(source->file, buffer + got, piece, &n, &at) == 0) {
            const DWORD code = GetLastError();
            return code == ERROR_HANDLE_EOF ? kSourceChanged : ErrnoOf(code);
        }
        if (n == 0) {
            return kSourceChanged;
        }
        got += n;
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

// How a destination is written is ChooseWriteMethod's choice; Windows has
// no unnamed files, so a replacement is a new file beside the destination,
// named ".kestrane-" and 8 hexadecimal digits and shared with nobody while
// it is written, which takes the destination's place with ReplaceFile.
struct Destination {
    DestinationFacts facts;
    WriteMethod method;
    HANDLE file;        // what the bytes go to
    HANDLE existing;    // an existing destination on disk, open for writing
    wchar_t* path;      // the destination, full
    wchar_t* tempPath;  // the new file beside it, while it has one
    DWORD attributes;
    BY_HANDLE_FILE_INFORMATION status;  // the existing destination
    BY_HANDLE_FILE_INFORMATION source;  // the source, as it was opened
    std::uint64_t size;                 // the size that will be written, or kUnknownSize
    std::uint64_t written;              // bytes written in order so far
    std::uint64_t end;                  // written directly: the end of the bytes written
    bool reserved;                      // written directly: its final size is reserved
    bool owned;                         // false: an adopted descriptor, left open
};

namespace {

std::uint64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& status)
{
    return (static_cast<std::uint64_t>(status.nFileSizeHigh) << 32) | status.nFileSizeLow;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

Destination* NewDestination(HANDLE file, bool owned, std::uint64_t size)
{
    auto* const d = static_cast<Destination*>(std::malloc(sizeof(Destination)));
    if (d != nullptr) {
        d->facts = DestinationFacts();
        d->facts.unnamedFiles = false;
        d->method = WriteMethod::kReplaceNamed;
        d->file = file;
        d->existing = INVALID_HANDLE_VALUE;
        d->path = nullptr;
        d->tempPath = nullptr;
        d->attributes = 0;
        d->status = {};
        d->source = {};
        d->size = size;
        d->written = 0;
        d->end = 0;
        d->reserved = false;
        d->owned = owned;
    }
    return d;
}

int SetEnd(HANDLE file, std::uint64_t size)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(file) != 0
               ? 0
               : LastError();
}

// A direct write that did not finish gives back the space it reserved
// beyond its bytes.
void GiveBack(Destination* d)
{
    if (d->reserved) {
        const std::uint64_t old = SizeOf(d->status);
        static_cast<void>(SetEnd(d->file, d->end > old ? d->end : old));
        d->reserved = false;
    }
}

void DropNewFile(Destination* d)
{
    if (d->file != INVALID_HANDLE_VALUE && d->owned) {
        CloseHandle(d->file);
    }
    d->file = INVALID_HANDLE_VALUE;
    if (d->tempPath != nullptr) {
        DeleteFileW(d->tempPath);
        std::free(d->tempPath);
        d->tempPath = nullptr;
    }
}

void Release(Destination*& d)
{
    if (d == nullptr) {
        return;
    }
    GiveBack(d);
    DropNewFile(d);
    if (d->existing != INVALID_HANDLE_VALUE) {
        CloseHandle(d->existing);
    }
    std::free(d->path);
    std::free(d);
    d = nullptr;
}

// A new file beside the destination, ".kestrane-" and 8 hexadecimal digits
// in its directory (whatever the length of the destination's own name),
// created exclusively.
int CreateTempBeside(Destination* d)
{
    static const wchar_t kInfix[] = L".kestrane-";
    constexpr std::size_t kDigits = 8;
    const wchar_t* const slash = std::wcsrchr(d->path, L'\\');
    const std::size_t directory =
        slash == nullptr ? 0 : static_cast<std::size_t>(slash - d->path) + 1;
    constexpr std::size_t kInfixLength = sizeof kInfix / sizeof kInfix[0] - 1;
    d->tempPath = static_cast<wchar_t*>(
        std::malloc(sizeof(wchar_t) * (directory + kInfixLength + kDigits + 1)));
    if (d->tempPath == nullptr) {
        return ENOMEM;
    }
    std::memcpy(d->tempPath, d->path, directory * sizeof(wchar_t));
    std::memcpy(d->tempPath + directory, kInfix, kInfixLength * sizeof(wchar_t));
    wchar_t* const digits = d->tempPath + directory + kInfixLength;
    digits[kDigits] = L'\0';

    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    unsigned long long seed = static_cast<unsigned long long>(counter.QuadPart) ^
                              (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                              GetCurrentThreadId();
    for (int attempt = 0; attempt < 64; ++attempt) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        unsigned long long bits = seed >> 16;
        for (std::size_t i = 0; i < kDigits; ++i) {
            digits[i] = L"0123456789abcdef"[bits & 0xF];
            bits >>= 4;
        }
        d->file = CreateFileW(d->tempPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (d->file != INVALID_HANDLE_VALUE) {
            return 0;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            std::free(d->tempPath);
            d->tempPath = nullptr;
            return ErrnoOf(error);
        }
    }
    std::free(d->tempPath);
    d->tempPath = nullptr;
    return EEXIST;
}

// The lock that serialises calls of this library writing the same file
// directly: one byte far past any data, so that it keeps other calls out
// without keeping readers from the bytes (Windows' locks are mandatory).
int LockFileForWriting(HANDLE file)
{
    OVERLAPPED at = At(0x7FFFFFFFFFFFFFFEULL);
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0 ? 0 : LastError();
}

// Switch an existing destination to being written directly: locked, then
// (over the source's own file) checked to be as it was read, then its final
// size reserved -- the file extended with zeros past its old end, where no
// old byte lies -- and never truncated before the new bytes are in.
int BeginDirect(Destination* d)
{
    DropNewFile(d);
    d->file = d->existing;
    d->existing = INVALID_HANDLE_VALUE;
    int error = LockFileForWriting(d->file);
    if (error == 0 && d->method == WriteMethod::kDirectShift) {
        BY_HANDLE_FILE_INFORMATION now{};
        if (GetFileInformationByHandle(d->file, &now) == 0) {
            error = LastError();
        } else if (SizeOf(now) != SizeOf(d->source) ||
                   CompareFileTime(&now.ftLastWriteTime, &d->source.ftLastWriteTime) != 0) {
            error = kSourceChanged;  // another call wrote it meanwhile
        }
    }
    if (error == 0 && d->size != kUnknownSize && d->size > SizeOf(d->status)) {
        d->reserved = true;
        error = SetEnd(d->file, d->size);
        if (error != 0) {
            GiveBack(d);
        }
    }
    if (error == 0) {
        error =
            SetFilePointerEx(d->file, LARGE_INTEGER{}, nullptr, FILE_BEGIN) != 0 ? 0 : LastError();
    }
    return error;
}

// Sets out on the method the facts choose, choosing again while a step is
// refused.
int Begin(Destination* d)
{
    for (int round = 0; round < 4; ++round) {
        d->method = ChooseWriteMethod(d->facts);
        switch (d->method) {
            case WriteMethod::kStream:
                return 0;
            case WriteMethod::kDirect:
            case WriteMethod::kDirectShift:
                return BeginDirect(d);
            case WriteMethod::kReplaceUnnamed:
            case WriteMethod::kReplaceNamed: {
                const int error = CreateTempBeside(d);
                if (error == EACCES && d->facts.kind == DestinationFacts::Kind::kRegular) {
                    d->facts.newFileRefused = true;  // a directory that takes no new file
                    continue;
                }
                return error;
            }
        }
    }
    return EIO;
}

}  // namespace

int OpenDestination(const char* path, const SourceFile* source, std::uint64_t size,
                    Destination*& destination)
{
    Destination* d = NewDestination(INVALID_HANDLE_VALUE, true, size);
    if (d == nullptr) {
        return ENOMEM;
    }
    int error = 0;
    d->path = WidePath(path, error);
    if (d->path == nullptr) {
        Release(d);
        return error;
    }
    using Kind = DestinationFacts::Kind;
    d->attributes = GetFileAttributesW(d->path);
    if (d->attributes == INVALID_FILE_ATTRIBUTES) {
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
    } else {
        // Whatever fopen(path, "wb") would refuse is refused here, before
        // anything changes; nothing is truncated.
        d->existing = CreateFileW(d->path, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (d->existing == INVALID_HANDLE_VALUE) {
            error = LastError();
        } else if (GetFileType(d->existing) != FILE_TYPE_DISK) {
            d->facts.kind = Kind::kStream;  // a device: written as it is
            d->file = d->existing;
            d->existing = INVALID_HANDLE_VALUE;
        } else if (GetFileInformationByHandle(d->existing, &d->status) == 0) {
            error = LastError();
        } else {
            d->facts.kind = Kind::kRegular;
            d->facts.links = d->status.nNumberOfLinks;
            d->facts.sameFileAsSource = source->known && SameFile(d->status, source->status);
            d->source = source->status;
        }
    }
    if (error == 0) {
        error = Begin(d);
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
    Destination* const d = NewDestination(handle, false, kUnknownSize);
    if (d == nullptr) {
        return ENOMEM;
    }
    d->facts.kind = DestinationFacts::Kind::kStream;
    d->method = WriteMethod::kStream;
    destination = d;
    return 0;
}

WriteMethod MethodOf(const Destination* destination)
{
    return destination->method;
}

int WriteDestination(Destination* destination, const char* data, std::size_t size)
{
    const int error = WriteAll(destination->file, data, size);
    destination->written += error == 0 ? size : 0;
    destination->end = destination->written;
    return error;
}

int WriteDestinationAt(Destination* destination, std::uint64_t offset, const char* data,
                       std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const std::size_t left = size - done;
        const DWORD piece = static_cast<DWORD>(left < (DWORD{1} << 30) ? left : (DWORD{1} << 30));
        OVERLAPPED at = At(offset + done);
        DWORD n = 0;
        if (WriteFile(destination->file, data + done, piece, &n, &at) == 0) {
            return LastError();
        }
        if (n == 0) {
            return EIO;
        }
        done += n;
    }
    if (offset + size > destination->end) {
        destination->end = offset + size;
    }
    return 0;
}

void RestoredDestination(Destination* destination)
{
    destination->end = SizeOf(destination->status);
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

namespace {

int FinishDirect(Destination* d)
{
    // Only now is anything beyond the new end cut off, and the whole flushed.
    int error = SetEnd(d->file, d->end);
    d->reserved = false;
    if (error == 0 && FlushFileBuffers(d->file) == 0) {
        error = LastError();
    }
    const bool closed = CloseHandle(d->file) != 0;
    d->file = INVALID_HANDLE_VALUE;
    return error != 0 ? error : closed ? 0 : LastError();
}

// The finished new file copied into the existing destination, which is then
// written directly after all (ReplaceFile refused).
int CopyIntoExisting(Destination* d, char* scratch, std::size_t scratchSize)
{
    const HANDLE from = CreateFileW(d->tempPath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (from == INVALID_HANDLE_VALUE) {
        return LastError();
    }
    d->existing = CreateFileW(d->path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    int error = d->existing == INVALID_HANDLE_VALUE ? LastError() : 0;
    d->size = d->written;
    d->written = 0;
    d->facts.resultInNewFile = true;
    d->method = ChooseWriteMethod(d->facts);
    if (error == 0) {
        error = BeginDirect(d);  // also deletes the new file's name: from keeps it
    }
    while (error == 0) {
        DWORD got = 0;
        if (ReadFile(from, scratch, static_cast<DWORD>(scratchSize), &got, nullptr) == 0) {
            error = LastError();
        } else if (got == 0) {
            break;
        } else {
            error = WriteDestination(d, scratch, got);
        }
    }
    CloseHandle(from);
    return error != 0 ? error : FinishDirect(d);
}

int CommitReplacement(Destination* d, char* scratch, std::size_t scratchSize)
{
    const bool exists = d->facts.kind == DestinationFacts::Kind::kRegular;
    if (exists && FlushFileBuffers(d->file) == 0) {
        return LastError();  // on disk before it takes the old file's place
    }
    const bool closed = CloseHandle(d->file) != 0;
    d->file = INVALID_HANDLE_VALUE;
    if (!closed) {
        return LastError();
    }
    if (exists) {
        CloseHandle(d->existing);  // ReplaceFile must be able to open it
        d->existing = INVALID_HANDLE_VALUE;
        // The flags a host may have set (hidden, system, archive...):
        // ReplaceFile keeps them on Windows, Wine's does not.
        constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        const DWORD kept = d->attributes & kKept;
        SetFileAttributesW(d->tempPath, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
    }
    // An existing file is replaced by ReplaceFile, which keeps what a host
    // or an administrator set on it -- its security descriptor, attributes,
    // alternate data streams -- where a move would give the new file the
    // directory's inherited ones. Without a backup name, a failure leaves
    // the old file in place.
    const bool replaced =
        exists ? ReplaceFileW(d->path, d->tempPath, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                              nullptr, nullptr) != 0
               : MoveFileExW(d->tempPath, d->path,
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!replaced) {
        const int error = LastError();
        if (exists && error == EACCES) {
            d->facts.renameRefused = true;
            return CopyIntoExisting(d, scratch, scratchSize);
        }
        return error;
    }
    std::free(d->tempPath);
    d->tempPath = nullptr;
    return 0;
}

}  // namespace

int CommitDestination(Destination*& destination, char* scratch, std::size_t scratchSize,
                      bool /*flushed*/)
{
    Destination* const d = destination;
    int error = 0;
    switch (d->method) {
        case WriteMethod::kStream:
            if (d->owned) {
                error = CloseHandle(d->file) != 0 ? 0 : LastError();
                d->file = INVALID_HANDLE_VALUE;
            }
            break;
        case WriteMethod::kDirect:
        case WriteMethod::kDirectShift:
            error = FinishDirect(d);
            break;
        case WriteMethod::kReplaceUnnamed:
        case WriteMethod::kReplaceNamed:
            error = CommitReplacement(d, scratch, scratchSize);
            break;
    }
    Release(destination);
    return error;
}

void AbortDestination(Destination*& destination)
{
    Release(destination);
}

// ".kestrane-" and 8 hexadecimal digits, alone or (as earlier versions
// named their new files) after the destination's name.
bool IsNewFileName(const char* name)
{
    const char* const infix = std::strstr(name, ".kestrane-");
    if (infix == nullptr || std::strlen(infix) != 18) {
        return false;
    }
    for (const char* c = infix + 10; *c != '\0'; ++c) {
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// New files are opened sharing nothing while in use: one that can be
// deleted has been abandoned.
int RemoveAbandonedFiles(const char* directory)
{
    int error = 0;
    wchar_t* const wide = WidePath(directory, error);
    if (wide == nullptr) {
        return error;
    }
    static const wchar_t kPattern[] = L"\\*.kestrane-????????";
    const std::size_t length = std::wcslen(wide);
    auto* const pattern =
        static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (length + sizeof kPattern)));
    auto* const path =
        static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (length + 1 + MAX_PATH + 1)));
    if (pattern == nullptr || path == nullptr) {
        std::free(wide);
        std::free(pattern);
        std::free(path);
        return ENOMEM;
    }
    std::memcpy(pattern, wide, length * sizeof(wchar_t));
    std::memcpy(pattern + length, kPattern, sizeof kPattern);
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        error = code == ERROR_FILE_NOT_FOUND ? 0 : ErrnoOf(code);
    } else {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                std::memcpy(path, wide, length * sizeof(wchar_t));
                path[length] = L'\\';
                std::memcpy(path + length + 1, found.cFileName,
                            (std::wcslen(found.cFileName) + 1) * sizeof(wchar_t));
                static_cast<void>(DeleteFileW(path));  // fails while a call holds it
            }
        } while (FindNextFileW(search, &found) != 0);
        FindClose(search);
    }
    std::free(wide);
    std::free(pattern);
    std::free(path);
    return error;
}

}  // namespace platform
}  // namespace kestrane
