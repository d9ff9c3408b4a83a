/*
 * Defines the C library's allocation and I/O entry points in the test executable, so calls made by
 * the code under test land here first. A single file-scope State, reset by Arm, controls all of
 * it: while armed, Fail counts each call of the armed kind and makes the failAt-th one fail with
 * the errno the system would give, or kills the process. Allocation calls forward to glibc's
 * __libc_ functions, and the rest forward to the next definition found by dlsym. Arm clears
 * options such as KillInsteadOfFailing or ResizeOnMeasure, so they must be set after it; Disarm
 * returns the counts.
 */
#include "fault_injector.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

// glibc's own allocator entry points, which our malloc family forwards to.
extern "C" {
// Forwarding to these lets the allocation functions reach the real allocator without any dlsym
// lookup.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);
}

namespace kestrane_test {
namespace {

// Every effect is gated on armed, so an option still set after Disarm does nothing until the next
// Arm resets it.
struct State {
    bool armed = false;
    FaultKind kind = FaultKind::kAllocation;
    long failAt = 0;
    FaultReport report;
    const char* resizePath = nullptr;
    long resizeTo = -1;
    bool noUnnamedFiles = false;
    bool kill = false;
    void (*writeObserver)(void*) = nullptr;
    void* writeContext = nullptr;
    // Log appends space-separated words here; once 1023 characters are used, snprintf cuts off
    // whatever follows.
    char log[1024] = {};
};

State state;

void Log(const char* what)
{
    if (!state.armed) {
        return;
    }
    // A space goes before each word except the first: "fsync(file)" followed by Log("renameat")
    // gives "fsync(file) renameat".
    const std::size_t used = std::strlen(state.log);
    std::snprintf(state.log + used, sizeof state.log - used, "%s%s", used > 0 ? " " : "", what);
}

// True when this call, of the given kind, is the one to fail.
bool Fail(FaultKind kind)
{
    if (!state.armed || state.kind != kind) {
        return false;
    }
    // calls is incremented before the comparison, so failAt is 1-based. Since calls starts at 0
    // and only rises, failAt 0 is never matched and only the count is kept. Calls after the chosen
    // one pass through again.
    if (++state.report.calls != state.failAt) {
        return false;
    }
    state.report.injected = true;
    if (state.kill) {
        // SIGKILL cannot be caught, so this call never returns: the process ends at this step, as
        // a kill would leave it.
        raise(SIGKILL);
    }
    // When the KESTRANE_TRAP environment variable names the same number, the process stops on a
    // trap instruction at this call instead.
    if (getenv("KESTRANE_TRAP") && state.failAt == atol(getenv("KESTRANE_TRAP")))
        __builtin_trap();
    return true;
}

void* Allocated(void* memory)
{
    // Only non-null results made while armed are counted; free counts down under the same
    // condition.
    if (state.armed && memory != nullptr) {
        ++state.report.liveAllocations;
    }
    return memory;
}

template <typename Function>
Function Real(Function, const char* name)
{
    // RTLD_NEXT finds the next definition after this executable's, which is the C library's; the
    // first argument only supplies the pointer type.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void Arm(FaultKind kind, long failAt)
{
    // Assigning State{} clears the report, the log and every option.
    state = State{};
    state.kind = kind;
    state.failAt = failAt;
    state.armed = true;
}

FaultReport Disarm()
{
    // The report and the log are left as they are and stay readable until the next Arm.
    state.armed = false;
    state.resizePath = nullptr;
    state.writeObserver = nullptr;
    return state.report;
}

void ObserveWrites(void (*observer)(void*), void* context)
{
    state.writeObserver = observer;
    state.writeContext = context;
}

const char* DurabilityLog()
{
    return state.log;
}

void KillInsteadOfFailing()
{
    state.kill = true;
}

void RefuseUnnamedFiles()
{
    state.noUnnamedFiles = true;
}

void ResizeOnMeasure(const char* path, long newSize)
{
    state.resizePath = path;
    state.resizeTo = newSize;
}

}  // namespace kestrane_test

using kestrane_test::Allocated;
using kestrane_test::Fail;
using kestrane_test::FaultKind;
using kestrane_test::Log;
using kestrane_test::Real;
using kestrane_test::state;

extern "C" {

void* malloc(std::size_t size)
{
    // Fail is asked first, so a failed allocation reserves nothing and is never counted as live.
    return Fail(FaultKind::kAllocation) ? nullptr : Allocated(__libc_malloc(size));
}

void* calloc(std::size_t count, std::size_t size)
{
    return Fail(FaultKind::kAllocation) ? nullptr : Allocated(__libc_calloc(count, size));
}

void* realloc(void* memory, std::size_t size)
{
    if (Fail(FaultKind::kAllocation)) {
        return nullptr;
    }
    void* const moved = __libc_realloc(memory, size);
    // Only realloc of null makes a new block. Resizing an existing block leaves the live count
    // unchanged, and an injected failure leaves the old block as it was.
    return memory == nullptr ? Allocated(moved) : moved;
}

int posix_memalign(void** memory, std::size_t alignment, std::size_t size)
{
    // posix_memalign reports failure through its return value, not through errno.
    if (Fail(FaultKind::kAllocation)) {
        return ENOMEM;
    }
    *memory = Allocated(__libc_memalign(alignment, size));
    return *memory != nullptr ? 0 : ENOMEM;
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    return Fail(FaultKind::kAllocation) ? nullptr : Allocated(__libc_memalign(alignment, size));
}

void free(void* memory)
{
    // A block allocated before Arm and freed while armed also counts down, so liveAllocations can
    // go below zero.
    if (state.armed && memory != nullptr) {
        --state.report.liveAllocations;
    }
    __libc_free(memory);
}

// I/O: each fails the way the system would report it. A macro, since every
// one has its own signature: forward to the C library unless this is the
// call chosen to fail.
#define KESTRANE_INTERPOSE(result, name, error, failed, params, args) \
    result name params                                                \
    {                                                                 \
        static const auto real = Real(&name, #name);                  \
        if (Fail(FaultKind::kIo)) {                                   \
            errno = error;                                            \
            return failed;                                            \
        }                                                             \
        return real args;                                             \
    }

// Each function keeps its real counterpart in a static that is looked up at its first call. The
// errno is EIO, except ENOSPC for fallocate and EPERM for fchown and fsetxattr. The value returned
// is the one the real call returns on error.
KESTRANE_INTERPOSE(FILE*, fopen, EIO, nullptr, (const char* path, const char* mode), (path, mode))
KESTRANE_INTERPOSE(ssize_t, pread, EIO, -1, (int fd, void* buffer, std::size_t size, off_t at),
                   (fd, buffer, size, at))
KESTRANE_INTERPOSE(int, fstat, EIO, -1, (int fd, struct stat* status), (fd, status))
KESTRANE_INTERPOSE(int, lstat, EIO, -1, (const char* path, struct stat* status), (path, status))
KESTRANE_INTERPOSE(char*, realpath, EIO, nullptr, (const char* path, char* resolved),
                   (path, resolved))
KESTRANE_INTERPOSE(int, ftruncate, EIO, -1, (int fd, off_t size), (fd, size))
KESTRANE_INTERPOSE(int, fallocate, ENOSPC, -1, (int fd, int mode, off_t at, off_t size),
                   (fd, mode, at, size))
// flock(2) shares its name with fcntl's struct flock.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
KESTRANE_INTERPOSE(int, flock, EIO, -1, (int fd, int how), (fd, how))
#pragma GCC diagnostic pop
KESTRANE_INTERPOSE(int, faccessat, EIO, -1, (int directory, const char* path, int mode, int flags),
                   (directory, path, mode, flags))
KESTRANE_INTERPOSE(int, fchmod, EIO, -1, (int fd, mode_t mode), (fd, mode))
KESTRANE_INTERPOSE(int, fchown, EPERM, -1, (int fd, uid_t owner, gid_t group), (fd, owner, group))
KESTRANE_INTERPOSE(ssize_t, flistxattr, EIO, -1, (int fd, char* names, std::size_t size),
                   (fd, names, size))
KESTRANE_INTERPOSE(ssize_t, fgetxattr, EIO, -1,
                   (int fd, const char* name, void* value, std::size_t size),
                   (fd, name, value, size))
KESTRANE_INTERPOSE(int, fsetxattr, EPERM, -1,
                   (int fd, const char* name, const void* value, std::size_t size, int flags),
                   (fd, name, value, size, flags))

// Removing a copy of a file's old bytes may fail like any other call; other
// removals are clean-ups, whose failure leaves a stray that only a later
// process may take.
int unlinkat(int directory, const char* path, int flags)
{
    static const auto real = Real(&unlinkat, "unlinkat");
    // Only names starting with .kestrane-r are counted. For any other name, the && never calls
    // Fail, so those removals neither fail nor shift the count.
    if (std::strncmp(path, ".kestrane-r", 11) == 0 && Fail(FaultKind::kIo)) {
        errno = EIO;
        return -1;
    }
    return real(directory, path, flags);
}

// The calls whose order matters are logged as well.
int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags)
{
    static const auto real = Real(&linkat, "linkat");
    // Logging comes before Fail, so a call that fails or kills still appears in the log.
    Log("linkat");
    if (Fail(FaultKind::kIo)) {
        errno = EIO;
        return -1;
    }
    return real(fromDirectory, from, toDirectory, to, flags);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to)
{
    static const auto real = Real(&renameat, "renameat");
    Log("renameat");
    if (Fail(FaultKind::kIo)) {
        errno = EIO;
        return -1;
    }
    return real(fromDirectory, from, toDirectory, to);
}

int fsync(int fd)
{
    static const auto real = Real(&fsync, "fsync");
    // Calling the real fstat directly classifies the descriptor without going through the
    // interposed fstat, which would count it or could fail it.
    static const auto realFstat = Real(&fstat, "fstat");  // not counted as a call
    struct stat status {};
    Log(realFstat(fd, &status) == 0 && S_ISDIR(status.st_mode) ? "fsync(directory)"
                                                               : "fsync(file)");
    if (Fail(FaultKind::kIo)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

ssize_t write(int fd, const void* buffer, std::size_t size)
{
    static const auto real = Real(&write, "write");
    // The observer runs before the fault decision, so it sees the files even at the write that is
    // about to fail.
    if (state.armed && state.writeObserver != nullptr) {
        state.writeObserver(state.writeContext);
    }
    if (Fail(FaultKind::kIo)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t at)
{
    static const auto real = Real(&pwrite, "pwrite");
    if (state.armed && state.writeObserver != nullptr) {
        state.writeObserver(state.writeContext);
    }
    if (Fail(FaultKind::kIo)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, size, at);
}

// Flags of files (chattr): the argument is a pointer either way.
int ioctl(int fd, unsigned long request, ...)
{
    static const auto real = Real(&ioctl, "ioctl");
    va_list arguments;
    va_start(arguments, request);
    // Exactly one pointer-sized argument is read and passed on, because a variadic list cannot be
    // forwarded as it stands.
    void* const argument = va_arg(arguments, void*);
    va_end(arguments);
    if (Fail(FaultKind::kIo)) {
        errno = EIO;
        return -1;
    }
    return real(fd, request, argument);
}

// Opening: variadic, and the mode matters only with O_CREAT or O_TMPFILE.
mode_t ModeArgument(int flags, va_list arguments)
{
    // Without those flags no mode was passed, so none is read and 0 is forwarded instead.
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, unsigned))
                                                : 0;
}

int open(const char* path, int flags, ...)
{
    static const auto real = Real(&open, "open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    if (Fail(FaultKind::kIo)) {
        errno = EIO;
        return -1;
    }
    return real(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...)
{
    static const auto real = Real(&openat, "openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    // This refusal comes before Fail and is not counted as a call. The check needs every O_TMPFILE
    // bit, because O_TMPFILE includes O_DIRECTORY.
    if (state.armed && state.noUnnamedFiles && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;  // as on file systems without unnamed files
        return -1;
    }
    if (Fail(FaultKind::kIo)) {
        errno = EIO;
        return -1;
    }
    return real(directory, path, flags, mode);
}

int fclose(FILE* stream)
{
    static const auto real = Real(&fclose, "fclose");
    // The count comes after the real close, so an injected failure reports an error for a stream
    // that is already gone.
    const int result = real(stream);  // the stream is gone either way
    if (Fail(FaultKind::kIo)) {
        errno = EIO;
        return EOF;
    }
    return result;
}

int close(int fd)
{
    static const auto real = Real(&close, "close");
    const int result = real(fd);  // Linux releases the descriptor even on error
    if (Fail(FaultKind::kIo)) {
        errno = EIO;
        return -1;
    }
    return result;
}

namespace {

// Once the source is measured (its status at opening, or a seek to its
// end) and before its first byte is read: the moment it is resized.
void ResizeNow()
{
    // The resize happens only while armed, and only once: clearing resizePath makes later reads
    // and seeks leave the file alone. truncate is not interposed here, so the resize is neither
    // counted nor failed.
    if (state.armed && state.resizePath != nullptr) {
        static_cast<void>(truncate(state.resizePath, state.resizeTo));
        state.resizePath = nullptr;
    }
}

}  // namespace

off_t lseek(int fd, off_t offset, int whence)
{
    static const auto real = Real(&lseek, "lseek");
    if (Fail(FaultKind::kIo)) {
        errno = EIO;
        return -1;
    }
    // Fail comes first, and a seek to the end resizes only after the real seek, so the caller
    // holds the size from before the change.
    const off_t position = real(fd, offset, whence);
    if (whence == SEEK_END) {
        ResizeNow();
    }
    return position;
}

ssize_t read(int fd, void* buffer, std::size_t size)
{
    static const auto real = Real(&read, "read");
    if (Fail(FaultKind::kIo)) {
        errno = EIO;
        return -1;
    }
    // The resize comes after the fault check and before the real read, so the first read already
    // finds the new size; pread never triggers the resize.
    ResizeNow();
    return real(fd, buffer, size);
}

}  // extern "C"
