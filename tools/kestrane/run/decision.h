// The one decision of a journaled run, its resume and its undo: from what
// the journal says of a step and what its file is now, what to do to the
// file, what to write in the journal and what to tell the user. Pure; the
// machinery looks at the file, asks, and carries the answer out.
#ifndef KESTRANE_TOOLS_RUN_DECISION_H
#define KESTRANE_TOOLS_RUN_DECISION_H

#include "diagnosis.h"
#include "journal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrane_tool {

// Which step is looked at, and how it was found for the file.
enum class Found {
    kByName,      // run: the latest step under the file's name
    kByIdentity,  // run: the step whose file had, or was given, this file's identity
    kAtItsName,   // run: a begun step this file may be the result of, at its own name
    kByContent,   // run: that step, this file told by what it holds
    kRunStep,     // undo: the run's step, its file under its name
    kRenamed,     // undo: the run's step, its result found under a new name
    kUndoStep,    // undo: the undo step an interrupted undo began for the run's step
};

// What is known of a step and of its file.
struct StepCase {
    Found found = Found::kByName;
    // What the journal says of the step (for kUndoStep: of the undo step,
    // but seq is the run's step's).
    std::uint64_t seq = 0;
    std::uint64_t undoSeq = 0;  // kUndoStep: the undo step's
    bool done = false;          // its `done` line is there
    bool neverBegun = false;    // NeverBegun: it certainly never changed its file
    bool restore = false;       // undo: a copy's restore, of an earlier version
    bool renamed = false;       // run: it names another path than the file's
    bool takenUpLater = false;  // undo: its input taken up by a later step, elsewhere
    // What the file is now.
    bool writtenSinceCut = false;  // a direct write was cut off, and something wrote since
    FileState state = FileState::kOther;
    std::uint64_t resultBytes = 0;  // kUndoStep: the plain bytes of the file as its result
};

// What a new file is to a run (no step of the journal is its).
struct NewCase {
    Operation operation = Operation::kEncrypt;
    bool strict = false;        // --strict: a non-record fails
    bool ranBefore = false;     // the journal holds steps of an earlier run
    bool empty = false;         // the walk found it empty
    bool emptyChanged = false;  // empty, but no longer the file the walk found
    int readError = 0;          // decrypting: its first byte cannot be read
    int first = -1;             // decrypting: its first byte
    std::string refusal;        // why it cannot be the operation's input ("" when it can)
};

enum class Act {
    kNone,         // nothing is done to the file
    kTakeUp,       // the step, begun, carried out again on the file as it is
    kNewStep,      // a run: the file is new to the journal (DecideNew says how);
                   // a new file's: its step; an undo: the step's reverse
    kLookFurther,  // not settled by this look: the next place is looked at, and where
                   // nothing is found there, this decision stands
    kNotThisStep,  // the file is not this step's: looked for further, else new
};

enum class Tell { kNothing, kDone, kAlready, kSkipped, kFailed };

struct Decision {
    Act act = Act::kNone;
    // The journal: steps whose file was found as their input or result
    // (their copies are needed no more); the step's lost `done` line (its
    // times put back first); the step written again under the file's name
    // now, done, for the undo to find it by.
    std::vector<std::uint64_t> settle;
    bool writeDone = false;
    bool moveStep = false;
    // The user: the file's name, then words, then where the copy of step
    // copyOf is kept (where one is).
    Tell tell = Tell::kNothing;
    std::string words;
    std::uint64_t copyOf = 0;
    std::uint64_t bytes = 0;  // kDone
    bool operator==(const Decision& other) const;
};

// The step's file in a run (found as the case says) or in an undo.
Decision DecideStep(const StepCase& step);
// A file that no step of the journal is: its step, or why there is none.
Decision DecideNew(const NewCase& file);

}  // namespace kestrane_tool

#endif
