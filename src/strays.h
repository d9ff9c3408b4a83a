// What a call may remove of what earlier calls left behind: new files and
// hiding places of ended calls, and the directories of new files of ended
// folders. The rules are decided here, once for every platform; the
// platform files carry them out (RemoveWorkDirectory) and report what they
// find.
#ifndef KESTRANE_SRC_STRAYS_H
#define KESTRANE_SRC_STRAYS_H

#include "file_primitives.h"
#include "work_files.h"

#include <cstdint>

namespace kestrane {

// The destination name a folder's own directory of new files is named for:
// a new file's name (with its process in it) for a destination that cannot
// exist.
constexpr const char* kFolderWork = ".";

// Whether a new file (or a hiding place) whose maker has ended goes, as
// StatusIn found it (looked: its answer): only this user's -- anyone who
// may make names here may give a file of theirs a new file's name, and its
// owner alone says whose it is. Where no status is to be had by name
// (ENOTSUP, as on Windows), a file's permissions keep others' out of reach
// as they are.
bool StrayFileGoes(int looked, const platform::FileStatus& status, std::uint64_t user);

// Whether a directory of new files, opened under its name, may be emptied
// and removed. made: the one this process made and holds, which is its own
// if the name still leads to it (named: what the name is now, NULL where
// that is not to be had). Otherwise only one this user made for itself,
// which nobody else may enter: a name can be given to any directory by
// whoever may rename in place (another user's, or this user's own private
// one, put under a work directory's name to have its files removed).
bool WorkDirectoryOurs(const platform::FileStatus& opened, bool made,
                       const platform::FileStatus* named, std::uint64_t user);

// Whether an entry of such a directory goes: only new files of ended
// processes (of this one, in its own made directory). Anything else keeps
// the directory, which is then not removed -- a copy of old bytes above
// all.
bool WorkEntryGoes(const char* name, bool made, const OwnerTag& self);

// Removes name, a new file (or a new destination's hiding place) or the
// directory of new files of a folder, whose maker has provably ended.
void RemoveEnded(platform::Place* place, const char* name);

// Removes the new files that earlier calls on this destination left behind
// under names beginning with prefix, where their owners have provably ended;
// and the directories of new files of ended folders, with what they hold.
void RemoveAbandoned(platform::Place* place, const char* prefix);

}  // namespace kestrane

#endif
