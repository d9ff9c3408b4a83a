// How a destination is written: one decision, made from what is known of
// the destination, and made again each time a step is refused, so that
// every way of writing it follows from one table (write_plan.cpp); the
// steps themselves are ordered once, in destination.cpp, and each platform
// keeps only the system calls of each step.
#ifndef KESTRANE_SRC_WRITE_PLAN_H
#define KESTRANE_SRC_WRITE_PLAN_H

#include <cstdint>

namespace kestrane {

// What is known of a destination. The facts after the first three are
// learned by trying: a step the system refuses sets its fact (FactOf), and
// the plan is chosen again.
struct DestinationFacts {
    enum class Kind {
        kAbsent,   // no file yet: a new one appears, complete, under the name
        kRegular,  // an existing regular file
        kStream,   // a pipe, a device, standard output, a dangling link's target
    };
    Kind kind = Kind::kAbsent;
    unsigned long links = 1;       // names of an existing file
    bool keepsNames = false;       // the directory removes and renames nothing (chattr +a)
    bool unnamedFiles = true;      // the file system makes unnamed files that can be named
    bool newFileRefused = false;   // the directory takes no new file
    bool identityRefused = false;  // the owner, group, an attribute or a flag cannot be given
    bool renameRefused = false;    // the rename over the destination is refused
    bool rollbackRefused = false;  // the directory takes no copy of the old bytes
    // New files are made in a directory of the caller's own beside the
    // destination (a folder's), which only this user may enter: a named
    // file there is as hidden as an unnamed one, and needs no link.
    bool workDirectory = false;
};

enum class WriteMethod {
    // A new file nobody can open, written, given the destination's
    // identity, flushed and renamed over it (or linked under its name).
    kReplaceUnnamed,
    // The same through a new name of this process's, for file systems
    // without unnamed files.
    kReplaceNamed,
    // The destination itself, written in place once the whole result is in
    // a new file and the old bytes are kept, flushed, where the next call
    // finds them: whatever stops the write, the old content comes back.
    kDirect,
    // Written as the bytes come; nothing to reserve, replace or flush.
    kStream,
};

// Where a work file goes: beside the destination, or in this user's
// private directory when the destination's directory cannot hold it.
enum class WorkPlace { kBeside, kPrivate };

struct WritePlan {
    WriteMethod method = WriteMethod::kReplaceUnnamed;
    // The new file that receives the result (every method but kStream).
    WorkPlace newFile = WorkPlace::kBeside;
    bool unnamed = true;
    // kDirect: where the old bytes are kept.
    WorkPlace rollback = WorkPlace::kBeside;
};

WritePlan ChooseWritePlan(const DestinationFacts& facts);

// Who an existing file is: what a new file standing in for it must be.
struct ExistingIdentity {
    std::uint64_t owner = 0;
    std::uint64_t group = 0;
    std::uint32_t mode = 0;  // permission bits, set-ID and sticky bits included
    bool attributes = true;  // it has extended attributes (ACLs among them)
};
// What a new file in a directory is, from its creation alone.
struct CreationFacts {
    // Created with some permission bits, it has exactly them less the
    // umask, and no extended attributes.
    bool exact = false;
    std::uint32_t umask = 0;
    std::uint64_t owner = 0;
    std::uint64_t group = 0;
};
// Whether a new file created with the existing file's permission bits is
// then all the existing file is (nothing to give it, nothing to check):
// the same owner and group, no attributes to copy, and nothing that the
// umask or the creation would take away.
bool IdentityFromCreation(const ExistingIdentity& existing, const CreationFacts& creation);

// The steps whose refusal changes the plan.
enum class Step {
    kCreateUnnamed,  // a new unnamed file
    kCreateNamed,    // a new named file
    kIdentity,       // the existing file's owner, attributes, mode and flags onto the new one
    kName,           // a name for the finished unnamed file
    kReplace,        // the rename over the destination
    kRollback,       // the copy of the old bytes beside the destination
};

// What a refusal of step with error teaches, as a pointer to the fact to
// set; NULL when the error is a failure of the call instead.
using Fact = bool DestinationFacts::*;
Fact FactOf(Step step, int error, DestinationFacts::Kind kind);

}  // namespace kestrane

#endif
