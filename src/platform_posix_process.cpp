// Files on POSIX systems: this process and this user.
//
//   private    this user's private directories for work files
//   owners     whether files here say who made them
//   limits     FileSizeLimit
//   processes  ThisProcess, ThisUser, LivenessOf: who made a work file,
//              and whether it still runs
#include "platform_posix.h"

#include "record.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kestrane {
namespace platform {

using namespace posix;

namespace {

// Where this user's work files go when a destination's directory cannot
// hold them: $XDG_STATE_HOME/kestrane/work or ~/.local/state/kestrane/work
// (beside the tool's journals, apart from them), else -- a home this
// process cannot write, as a service account's may be --
// /var/tmp/kestrane-UID: on disk, never a tmpfs, since what they keep must
// outlive a power cut.
int PrivateDirectory(int choice, char* path, std::size_t size)
{
    const char* const state = std::getenv("XDG_STATE_HOME");
    const char* const home = std::getenv("HOME");
    int length = 0;
    if (choice == 0 && state != nullptr && state[0] == '/') {
        length = std::snprintf(path, size, "%s/kestrane/work", state);
    } else if (choice == 0 && home != nullptr && home[0] == '/') {
        length = std::snprintf(path, size, "%s/.local/state/kestrane/work", home);
    } else if (choice == 1) {
        length = std::snprintf(path, size, "/var/tmp/kestrane-%lu",
                               static_cast<unsigned long>(geteuid()));
    } else {
        return ENOENT;
    }
    return length > 0 && static_cast<std::size_t>(length) < size ? 0 : ENAMETOOLONG;
}

// Each missing level of path, readable by this user alone.
int MakeDirectories(char* path)
{
    for (char* slash = std::strchr(path + 1, '/');; slash = std::strchr(slash + 1, '/')) {
        if (slash != nullptr) {
            *slash = '\0';
        }
        const int made = mkdir(path, S_IRWXU);
        const int error = made == 0 ? 0 : LastError();
        if (slash == nullptr) {
            return error == EEXIST ? 0 : error;
        }
        *slash = '/';
        if (error != 0 && error != EEXIST) {
            return error;
        }
    }
}

// The directory, if it is this user's own and nobody else's to enter: in a
// shared directory such as /var/tmp another user could have made it first.
int OpenOwnDirectory(const char* path, Place*& place)
{
    const int error = OpenDirectoryPlace(path, place);
    if (error != 0) {
        return error;
    }
    // Its own name, not a link to it: another user may make a link named
    // as this user's directory in /var/tmp, to a directory of this user's
    // that they may remove the link to, stranding what goes there.
    struct stat status {};
    struct stat named {};
    if (fstat(place->directory, &status) != 0 || status.st_uid != geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 || lstat(path, &named) != 0 ||
        !S_ISDIR(named.st_mode) || named.st_dev != status.st_dev || named.st_ino != status.st_ino) {
        ClosePlace(place);
        return EACCES;
    }
    return 0;
}

}  // namespace

int OpenPrivatePlace(Place*& place, int choice, bool create)
{
    char path[PATH_MAX];
    int error = PrivateDirectory(choice, path, sizeof path);
    if (error == 0 && create) {
        error = MakeDirectories(path);
    }
    return error != 0 ? error : OpenOwnDirectory(path, place);
}

bool OwnersKnown()
{
    return true;
}

std::uint64_t FileSizeLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return static_cast<std::uint64_t>(limit.rlim_cur);
    }
    return ~std::uint64_t{0};
}

namespace {

// A short text file's first line, hashed; 0 where it cannot be read.
std::uint64_t HashOfFile(const char* path)
{
    std::FILE* const file = std::fopen(path, "re");
    if (file == nullptr) {
        return 0;
    }
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    return read ? HashName(line) : 0;
}

// When a process started, in clock ticks since boot (field 22 of its
// stat file); 0 where it cannot be read.
std::uint64_t StartOf(long process, bool& found)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", process);
    std::FILE* const file = std::fopen(path, "re");
    found = file != nullptr;
    if (file == nullptr) {
        return 0;
    }
    char text[1024] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // The command name, field 2, may hold spaces and parentheses: count
    // from the last ')'.
    const char* at = std::strrchr(text, ')');
    for (int field = 2; at != nullptr && field < 22; ++field) {
        at = std::strchr(at + 1, ' ');
    }
    return at != nullptr ? std::strtoull(at + 1, nullptr, 10) : 0;
}

}  // namespace

namespace {

// Forks since this library first named its process: in a child its own
// number and start are asked again (at every call, as children are rare),
// and the parent needs no getpid at every call to find out.
std::atomic<unsigned> forksSeen{0};

void CountFork()
{
    forksSeen.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t ThisUser()
{
    return static_cast<std::uint64_t>(geteuid());
}

OwnerTag ThisProcess()
{
    static const OwnerTag self = [] {
        static_cast<void>(pthread_atfork(nullptr, nullptr, &CountFork));
        OwnerTag tag;
        tag.host = HashOfFile("/etc/machine-id");
        if (tag.host == 0) {
            char name[256] = {};
            tag.host = gethostname(name, sizeof name - 1) == 0 ? HashName(name) : 0;
        }
        tag.boot = HashOfFile("/proc/sys/kernel/random/boot_id");
        tag.process = static_cast<std::uint64_t>(getpid());
        bool found = false;
        tag.start = StartOf(static_cast<long>(getpid()), found);
        return tag;
    }();
    // A child forked from a process that had already asked is another
    // process: its own number, and its own start.
    if (forksSeen.load(std::memory_order_relaxed) != 0 &&
        self.process != static_cast<std::uint64_t>(getpid())) {
        OwnerTag tag = self;
        tag.process = static_cast<std::uint64_t>(getpid());
        bool found = false;
        tag.start = StartOf(static_cast<long>(getpid()), found);
        return tag;
    }
    return self;
}

Liveness LivenessOf(const OwnerTag& owner)
{
    const OwnerTag self = ThisProcess();
    if (self.boot == 0) {
        return Liveness::kUnknown;  // no /proc: nothing proves a process gone
    }
    if (owner == self) {
        return Liveness::kRunning;  // this process: no need to look
    }
    bool found = false;
    const std::uint64_t start =
        owner.process <= 0x7FFFFFFF ? StartOf(static_cast<long>(owner.process), found) : 0;
    return JudgeOwner(owner, self, found, start);
}

}  // namespace platform
}  // namespace kestrane
