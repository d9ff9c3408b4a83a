// What the primitives' answers mean, decided once for every platform: each
// platform file reports what its system said (file_primitives.h), and the
// rules here turn that into what the write protocol acts on. The pure
// rules are tested by tables; the functions over them are the primitives'
// callers' view.
#ifndef KESTRANE_SRC_FILE_RULES_H
#define KESTRANE_SRC_FILE_RULES_H

#include "file_primitives.h"

#include <cstdint>

namespace kestrane {
namespace platform {

// ---- locks -------------------------------------------------------------

// TakeLock's answer as LockFile gives it: EWOULDBLOCK where another holds
// the lock, 0 where it is held now or where the file system has no locks
// (a file there is written without them), the error otherwise.
int LockAnswer(int taken);
// LockPlace's answer as HoldPlace gives it: EBUSY where another holds the
// directory, 0 otherwise -- where the file system has no locks, the
// maker's liveness alone says whether it still uses the directory.
int HoldAnswer(int taken);

// The lock that makes calls of this library writing one file take turns
// (advisory). Held until closed; asked again on a file that holds it
// already, it answers 0 at once. Without wait, EWOULDBLOCK where another
// holds it.
int LockFile(File file, bool wait = true);
// Holds a lock on the directory while it is open, saying that its maker
// still uses it.
int HoldPlace(Place* place);

// ---- trust -------------------------------------------------------------

// Whether a work file of this status may be acted on: a regular file made
// by user (as FileStatus::owner gives owners) or by the administrator.
bool TrustedWorkStatus(const FileStatus& file, std::uint64_t user);
// The same for a copy of old bytes of target: also one made by target's
// owner, who gains nothing by putting bytes into it this way.
bool TrustedCopyStatus(const FileStatus& copy, const FileStatus& target, std::uint64_t user);

// Whether a work file found in place may be acted on (TrustedWorkStatus):
// never one another user planted to have its bytes put into this user's
// file. Where files have no owners to tell (OwnersKnown), every one is.
bool TrustedWorkFile(File file);
// The same for a copy of old bytes of target (TrustedCopyStatus).
bool TrustedCopyOf(File copy, File target);

// ---- identity ----------------------------------------------------------

// Whether a step of giving a file its identity (owner, extended attributes,
// mode, flags) failed only because the file system has no such thing (FAT
// has no owners, attributes or real modes): what took then decides.
bool NotOnThisFileSystem(int error);
// Whether the new file has the owner and group the old one has.
bool SameOwners(const FileStatus& wanted, const FileStatus& got);
// Whatever the system said, what counts is what took: a file system may
// ignore a chmod or a chown (bindfs --chmod-ignore), or have no such thing
// at all (FAT), where the new file is fine only if it already looks the
// same. 0 where it has the old file's owner, group and permission bits;
// EPERM otherwise, so that the destination is written directly instead of
// replaced by a file that differs.
int IdentityTook(const FileStatus& wanted, const FileStatus& got);

// ---- new files ---------------------------------------------------------

// What a new file made in a directory gets (FolderFacts): its group is the
// directory's where that is set-group-ID (or mounted grpid, which cannot
// be seen from here), the process's otherwise; its creation gives it
// exactly the mode asked, less the umask, only on a file system that
// does (exactFileSystem) and where both rules of its group agree.
void JudgeNewFiles(bool exactFileSystem, bool setGroupId, std::uint64_t directoryGroup,
                   std::uint64_t processGroup, FolderFacts& facts);

}  // namespace platform
}  // namespace kestrane

#endif
