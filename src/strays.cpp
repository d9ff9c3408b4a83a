// What a call may remove of what earlier calls left behind (strays.h).
//
//   rules     StrayFileGoes, WorkDirectoryOurs, WorkEntryGoes: pure
//   removing  RemoveEnded, RemoveAbandoned: over the primitives
#include "strays.h"

#include <cerrno>
#include <cstring>

namespace kestrane {

bool StrayFileGoes(int looked, const platform::FileStatus& status, std::uint64_t user)
{
    // ENOTSUP removes the file without an owner check; any other StatusIn failure, or another
    // user's file, keeps it.
    return looked == ENOTSUP || (looked == 0 && status.owner == user);
}

bool WorkDirectoryOurs(const platform::FileStatus& opened, bool made,
                       const platform::FileStatus* named, std::uint64_t user)
{
    // A directory this process made counts only while its name still leads to the same device and
    // inode; a NULL named keeps it.
    if (made) {
        return named != nullptr && named->device == opened.device && named->inode == opened.inode;
    }
    // Any group or other permission bit, such as mode 0750, keeps a directory this process did not
    // make.
    return opened.owner == user && (opened.mode & 077) == 0;
}

bool WorkEntryGoes(const char* name, bool made, const OwnerTag& self)
{
    OwnerTag owner;
    // In a made directory only this process's own new files go; elsewhere only those whose owner
    // has ended.
    return OwnerOfNewFile(name, owner) &&
           (made ? owner == self : platform::LivenessOf(owner) == Liveness::kEnded);
}

namespace {

// Whether name is that of a folder's own directory.
bool IsFolderWork(const char* name)
{
    WorkName works;
    NewFilePrefix(works, kFolderWork);
    return std::strncmp(name, works, std::strlen(works)) == 0;
}

}  // namespace

void RemoveEnded(platform::Place* place, const char* name)
{
    // A folder's directory goes to RemoveWorkDirectory without the owner check that stray files
    // get below.
    if (IsFolderWork(name)) {
        static_cast<void>(platform::RemoveWorkDirectory(place, name));
        return;
    }
    platform::FileStatus status;
    const int looked = platform::StatusIn(place, name, status);
    if (StrayFileGoes(looked, status, platform::ThisUser())) {
        static_cast<void>(platform::RemoveWorkName(place, name));
    }
}

void RemoveAbandoned(platform::Place* place, const char* prefix)
{
    static_cast<void>(platform::ListNames(place, prefix, [place](const char* name) {
        OwnerTag owner;
        // Names under prefix with no owner tag, or whose owner has not ended, stay.
        if (OwnerOfNewFile(name, owner) && platform::LivenessOf(owner) == Liveness::kEnded) {
            RemoveEnded(place, name);
        }
    }));
}

}  // namespace kestrane
