// How one file gets another's identity -- owner, group, extended attributes
// (ACLs among them), permissions, flags, times -- and what survives where
// part of it is refused: for a replacement's new file (the write protocol)
// and for a result written beside its input (a tool's output directory).
// Written once over the primitives of file_primitives.h; no system calls.
//
// Failures are errno values; 0 means success.
#ifndef KESTRANE_SRC_IDENTITY_H
#define KESTRANE_SRC_IDENTITY_H

#include "file_primitives.h"

#include <cstdint>
#include <limits>

namespace kestrane {

// Errors of a change of owner that refuse it (another owner's file, an ID
// this namespace lacks), rather than fail.
bool OwnerRefused(int error);

// What of an identity was given.
struct IdentityGiven {
    bool owner = true;
    bool group = true;
    bool acl = true;  // the access ACL, where the file had one
};
// The permission bits (07777) a file meant to have mode gets: a permission
// that rests on what could not be given is withheld rather than granted to
// someone else -- the set-ID bits without the owner, set-group-ID and the
// group's bits without the group, all but the owner's without the ACL.
std::uint32_t ModeToGive(std::uint32_t mode, const IdentityGiven& given);

// Gives fresh (a new file, to take existing's place) what existing is:
// owner, group, extended attributes, permissions; and the flags chattr
// sets that say how it is kept (flagsOnly: only these, while fresh is
// empty, as some take only then). Nothing may be withheld: EPERM when any
// of it is refused or does not take (a file system that ignores chmod), so
// that the destination is written directly instead of replaced by a file
// that differs. (Nothing to do where the replacement takes it by itself.)
int TakeExistingIdentity(platform::File existing, platform::File fresh, bool flagsOnly);

// A time left as it is.
constexpr std::int64_t kTimeKept = std::numeric_limits<std::int64_t>::min();

// The identity a result written beside its input is to have: the input's,
// taken before the input was read.
struct IdentityWanted {
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;  // 07777
    std::int64_t accessed = kTimeKept;
    std::int64_t modified = kTimeKept;
};
// Gives the file, directory or symbolic link at to what from has besides
// its bytes, as wanted records it, the way gzip gives its output its
// input's: owner and group where this user may give them, extended
// attributes and ACLs, permissions as ModeToGive allows, then access and
// modification times. Attributes the system refuses are left out; what it
// refuses otherwise is the answer. Does nothing where the system has no
// owners.
int GiveIdentity(const char* from, const char* to, const IdentityWanted& wanted);

// Sets the times of the file at path (through a symbolic link where follow),
// kTimeKept leaving one as it is.
int GiveTimes(const char* path, std::int64_t accessed, std::int64_t modified, bool follow);

}  // namespace kestrane

#endif
