// Stops a process at a chosen system call, as a crash or a power cut
// would: loaded with LD_PRELOAD into the tool, it counts the calls of one
// function and at the chosen one ends the process with a signal.
//
//   KILL_CALL    the function: write, pwrite, fsync, fdatasync, syncfs,
//                rename, renameat, linkat, unlinkat, ftruncate or fallocate
//                (pwrite64 counts as pwrite)
//   KILL_AT      which call of it (1 for the first)
//   KILL_WHEN    before (the call never happens), after (it happened), or,
//                for write, half (half the bytes were written)
//   KILL_LOG     a file to which the name of every call above but write is
//                appended, one a line, in the order made (to check order)
//   KILL_SIGNAL  KILL (default), or STOP: frozen (for a snapshot of the disk,
//                or to send it a signal), going on once continued
#include <atomic>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::atomic<long> calls{0};

#define REAL(name) (reinterpret_cast<decltype(&name)>(dlsym(RTLD_NEXT, #name)))

void Log(const char* name)
{
    const char* log = getenv("KILL_LOG");
    if (log == nullptr || strcmp(name, "write") == 0) {
        return;
    }
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char line[32];
        const int length = snprintf(line, sizeof line, "%s\n", name);
        static_cast<void>(REAL(write)(fd, line, static_cast<size_t>(length)));
        close(fd);
    }
}

// 1 before the call, 2 after it, 3 half of a write; 0 for none.
int Chosen(const char* name)
{
    Log(name);
    const char* call = getenv("KILL_CALL");
    const char* at = getenv("KILL_AT");
    if (call == nullptr || at == nullptr || strcmp(call, name) != 0) {
        return 0;
    }
    if (calls.fetch_add(1) + 1 != atol(at)) {
        return 0;
    }
    const char* when = getenv("KILL_WHEN");
    if (when != nullptr && strcmp(when, "after") == 0) {
        return 2;
    }
    if (when != nullptr && strcmp(when, "half") == 0) {
        return 3;
    }
    return 1;
}

// Ends the process; or, with KILL_SIGNAL=STOP, freezes it, and once it is
// continued lets it go on.
void End()
{
    const char* signal = getenv("KILL_SIGNAL");
    if (signal != nullptr && strcmp(signal, "STOP") == 0) {
        kill(getpid(), SIGSTOP);
        return;
    }
    kill(getpid(), SIGKILL);
    _exit(137);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size)
{
    const int chosen = Chosen("write");
    if (chosen == 1) {
        End();
    }
    if (chosen == 3) {
        const ssize_t half = REAL(write)(fd, data, size / 2);
        End();
        return half;
    }
    const ssize_t result = REAL(write)(fd, data, size);
    if (chosen == 2) {
        End();
    }
    return result;
}

#define WRAP(type, name, params, args)       \
    type name params                         \
    {                                        \
        const int chosen = Chosen(#name);    \
        if (chosen == 1 || chosen == 3) {    \
            End();                           \
        }                                    \
        const type result = REAL(name) args; \
        if (chosen == 2) {                   \
            End();                           \
        }                                    \
        return result;                       \
    }

WRAP(int, fsync, (int fd), (fd))
WRAP(int, fdatasync, (int fd), (fd))
WRAP(int, syncfs, (int fd), (fd))
WRAP(int, rename, (const char* from, const char* to), (from, to))
WRAP(int, renameat, (int fromDir, const char* from, int toDir, const char* to),
     (fromDir, from, toDir, to))
WRAP(int, linkat, (int fromDir, const char* from, int toDir, const char* to, int flags),
     (fromDir, from, toDir, to, flags))
WRAP(int, ftruncate, (int fd, off_t size), (fd, size))
WRAP(int, unlinkat, (int dir, const char* name, int flags), (dir, name, flags))
WRAP(int, fallocate, (int fd, int mode, off_t offset, off_t length), (fd, mode, offset, length))

// A write at an offset (the library writes a file directly with these):
// half of it, like write, when KILL_WHEN is half.
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    const int chosen = Chosen("pwrite");
    if (chosen == 1) {
        End();
    }
    if (chosen == 3) {
        const ssize_t half = REAL(pwrite)(fd, data, size / 2, offset);
        End();
        return half;
    }
    const ssize_t result = REAL(pwrite)(fd, data, size, offset);
    if (chosen == 2) {
        End();
    }
    return result;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset)
{
    return pwrite(fd, data, size, static_cast<off_t>(offset));
}

}  // extern "C"
