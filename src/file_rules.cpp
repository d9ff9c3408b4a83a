// What the primitives' answers mean (file_rules.h).
//
//   locks     whether a lock was had, is another's, or cannot be had here
//   trust     whose work files and copies may be acted on
//   identity  whether a new file took the old one's identity
//   new       what group and mode a new file in a directory gets
#include "file_rules.h"

#include <cerrno>

namespace kestrane {
namespace platform {

int LockAnswer(int taken)
{
    if (taken == 0 || taken == EWOULDBLOCK) {
        return taken;
    }
    // A file system without locks is written without.
    return taken == ENOLCK || taken == EOPNOTSUPP || taken == ENOTSUP || taken == ENOSYS ||
                   taken == EINVAL
               ? 0
               : taken;
}

int HoldAnswer(int taken)
{
    return taken == EWOULDBLOCK ? EBUSY : 0;
}

int LockFile(File file, bool wait)
{
    return LockAnswer(TakeLock(file, wait));
}

int HoldPlace(Place* place)
{
    return HoldAnswer(LockPlace(place));
}

bool TrustedWorkStatus(const FileStatus& file, std::uint64_t user)
{
    return file.regular && (file.owner == user || file.owner == 0);
}

bool TrustedCopyStatus(const FileStatus& copy, const FileStatus& target, std::uint64_t user)
{
    // Who else may write the file is not to be told from its mode (an ACL
    // or a group class can deny a user the bits say allowed): its owner
    // alone is sure.
    return TrustedWorkStatus(copy, user) || (copy.regular && copy.owner == target.owner);
}

bool TrustedWorkFile(File file)
{
    FileStatus status;
    return !OwnersKnown() || (StatusOf(file, status) == 0 && TrustedWorkStatus(status, ThisUser()));
}

bool TrustedCopyOf(File copy, File target)
{
    if (!OwnersKnown()) {
        return true;
    }
    FileStatus made;
    FileStatus file;
    if (StatusOf(copy, made) != 0) {
        return false;
    }
    return TrustedWorkStatus(made, ThisUser()) ||
           (StatusOf(target, file) == 0 && TrustedCopyStatus(made, file, ThisUser()));
}

bool NotOnThisFileSystem(int error)
{
    return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

bool SameOwners(const FileStatus& wanted, const FileStatus& got)
{
    return got.owner == wanted.owner && got.group == wanted.group;
}

int IdentityTook(const FileStatus& wanted, const FileStatus& got)
{
    return SameOwners(wanted, got) && got.mode == wanted.mode ? 0 : EPERM;
}

void JudgeNewFiles(bool exactFileSystem, bool setGroupId, std::uint64_t directoryGroup,
                   std::uint64_t processGroup, FolderFacts& facts)
{
    facts.exactCreation = exactFileSystem && (setGroupId || directoryGroup == processGroup);
    facts.newGroup = setGroupId ? directoryGroup : processGroup;
}

}  // namespace platform
}  // namespace kestrane
