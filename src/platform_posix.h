// What the POSIX platform files share: the open source, the place, and the
// few helpers every system call goes through. Nothing here decides; each
// helper carries out one call the way all of them are carried out.
#ifndef KESTRANE_SRC_PLATFORM_POSIX_H
#define KESTRANE_SRC_PLATFORM_POSIX_H

#include "file_primitives.h"
#include "platform.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kestrane {
namespace platform {

struct SourceFile {
    int fd;
    bool owned;
    bool measured;          // its size asked since it was opened
    bool writable;          // opened for writing too, for its destination to take
    bool lent;              // taken by the destination, which closes it
    const Place* openedIn;  // the directory OpenSourceIn opened it in
    struct stat status;
};

struct Place {
    int directory;
    char* path;        // the destination's path (malloc'd), split at its last slash
    const char* name;  // its last component, within path
    bool borrowed;     // directory is a folder's, which closes it
};

namespace posix {

// The errno of a failed call, never 0 (so a failure is never taken for
// success, whatever the call left in errno).
inline int LastError()
{
    return errno != 0 ? errno : EIO;
}

// The one way a system call is retried when a signal interrupts it: called
// again for as long as it fails with EINTR. Its answer otherwise, and errno
// as it left it.
template <typename Call>
auto Retried(const Call& call) -> decltype(call())
{
    for (;;) {
        const auto result = call();
        if (!(result < 0 && errno == EINTR)) {
            return result;
        }
    }
}

// The one loop of every read and write: step(done, left) moves up to left
// bytes at done (read, write, pread, pwrite) and answers how many, as the
// system call does. Short transfers are continued and interrupted ones
// retried; with fill false the first that moves anything ends it. 0 (also
// where a step moves nothing: done then tells how far it got) or an errno.
template <typename Step>
int Transfer(std::size_t size, std::size_t& done, bool fill, const Step& step)
{
    done = 0;
    while (done < size) {
        const ssize_t n = Retried([&] { return step(done, size - done); });
        if (n < 0) {
            return LastError();
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
        if (!fill) {
            break;
        }
    }
    return 0;
}

inline void CloseQuietly(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

inline File AsFile(int fd)
{
    return static_cast<File>(fd);
}

inline int Fd(File file)
{
    return static_cast<int>(file);
}

// What changes whenever the content does: size, modification and change
// times.
std::uint64_t VersionOf(const struct stat& status);
void Describe(const struct stat& status, FileStatus& out);

}  // namespace posix
}  // namespace platform
}  // namespace kestrane

#endif
