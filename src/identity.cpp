// Identity, top to bottom:
//
//   policy       which errors mean "not here" or "refused"; the mode that
//                may be given where part of the identity was not
//   replacement  a new file made exactly the existing one, or refused
//   beside       a result given its input's identity, withholding what
//                rests on anything refused
#include "identity.h"

#include "file_rules.h"

#include <cerrno>

namespace kestrane {

// ---- policy -------------------------------------------------------------------

bool OwnerRefused(int error)
{
    return error == EPERM || error == EINVAL;
}

std::uint32_t ModeToGive(std::uint32_t mode, const IdentityGiven& given)
{
    constexpr std::uint32_t kSetUser = 04000;
    constexpr std::uint32_t kSetGroup = 02000;
    constexpr std::uint32_t kGroupBits = 0070;
    constexpr std::uint32_t kOtherBits = 0007;
    mode &= 07777;
    if (!given.owner) {
        mode &= ~(kSetUser | kSetGroup);
    }
    if (!given.group) {
        mode &= ~(kSetGroup | kGroupBits);
    }
    if (!given.acl) {
        mode &= ~(kGroupBits | kOtherBits);
    }
    return mode;
}

// ---- replacement ------------------------------------------------------------------

int TakeExistingIdentity(platform::File existing, platform::File fresh, bool flagsOnly)
{
    if (platform::ReplacementKeepsIdentity()) {
        return 0;
    }
    if (flagsOnly) {
        return platform::CopyKeptFlags(existing, fresh);
    }
    platform::FileStatus old;
    platform::FileStatus now;
    int error = platform::StatusOf(existing, old);
    if (error != 0) {
        return error;
    }
    // Extended attributes, then the permission bits, and a look at what
    // took. Where the owner or group differ they are given first and the
    // rest again: a change of owner clears capabilities and the set-ID
    // bits. (Made by this process, the new file nearly always has the old
    // one's owner already, and this costs no look before.)
    for (int round = 0; round < 2; ++round) {
        error = round == 1 ? platform::GiveOwner(fresh, old.owner, old.group) : 0;
        if (error == 0) {
            error = platform::CopyAttributesOf(existing, fresh);
        }
        if (error == 0) {
            error = platform::GiveMode(fresh, old.mode);
        }
        if (error != 0 && !platform::NotOnThisFileSystem(error)) {
            return error;
        }
        // Whatever was said, what counts is what took: a file system may
        // ignore a chmod or a change of owner (bindfs --chmod-ignore), or
        // have no such thing at all (FAT), where the new file is fine only
        // if it already looks the same.
        error = platform::StatusOf(fresh, now);
        if (error != 0) {
            return error;
        }
        if (platform::SameOwners(old, now)) {
            break;
        }
    }
    // Exactly the existing file's, or refused: a replacement withholds
    // nothing.
    return platform::IdentityTook(old, now);
}

// ---- beside -------------------------------------------------------------------------

int GiveIdentity(const char* from, const char* to, const IdentityWanted& wanted)
{
    if (!platform::FilesHaveOwners()) {
        return 0;
    }
    platform::FileStatus now;
    bool link = false;
    int error = platform::StatusAt(to, now, link);
    if (error != 0) {
        return error;
    }
    IdentityGiven given;
    given.owner = now.owner == wanted.owner;
    given.group = now.group == wanted.group;
    if (!given.owner || !given.group) {
        error = platform::GiveOwnerAt(to, wanted.owner, wanted.group, false);
        if (error == 0) {
            given.owner = given.group = true;
        } else if (!OwnerRefused(error)) {
            return error;
        } else if (!given.group && platform::GiveOwnerAt(to, 0, wanted.group, true) == 0) {
            given.group = true;
        }
    }
    if (!link) {
        given.acl = platform::CopyAttributesAt(from, to);
        // After the owner (which clears the set-ID bits) and the ACL (which
        // sets the group's bits from its mask).
        error = platform::GiveModeAt(to, ModeToGive(wanted.mode, given));
        if (error != 0) {
            return error;
        }
    }
    return GiveTimes(to, wanted.accessed, wanted.modified, false);
}

int GiveTimes(const char* path, std::int64_t accessed, std::int64_t modified, bool follow)
{
    return platform::SetTimesAt(path, accessed != kTimeKept, accessed, modified != kTimeKept,
                                modified, follow);
}

}  // namespace kestrane
