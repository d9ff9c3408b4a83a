// The decision of runs, resumes and undos (decision.h), in three parts:
//
//   a run's step     the file under its name, by identity, by content
//   an undo's step   the run's step, or an undo step begun before
//   a new file       its step, or why it has none
#include "run/decision.h"

#include "for_tools.h"

#include <tuple>

namespace kestrane_tool {

bool Decision::operator==(const Decision& other) const
{
    return std::tie(act, settle, writeDone, moveStep, tell, words, copyOf, bytes) ==
           std::tie(other.act, other.settle, other.writeDone, other.moveStep, other.tell,
                    other.words, other.copyOf, other.bytes);
}

namespace {

Decision Told(Act act, Tell tell, std::string words = "", std::uint64_t copyOf = 0)
{
    Decision decision;
    decision.act = act;
    decision.tell = tell;
    decision.words = std::move(words);
    decision.copyOf = copyOf;
    return decision;
}

Decision Failed(std::string words, std::uint64_t copyOf = 0)
{
    return Told(Act::kNone, Tell::kFailed, std::move(words), copyOf);
}

bool Known(FileState state)
{
    return state == FileState::kInput || state == FileState::kResult;
}

// ---- a run's step ---------------------------------------------------------

// A step's file changed by something else: named, with the step and its copy.
Decision LeftByRun(const StepCase& c)
{
    const char* const words =
        c.done         ? ": changed since the run made it; left as it is"
        : c.neverBegun ? ": changed since the interrupted run looked at it; left as it is"
                       : ": changed since the interrupted run began on it; left as it is";
    return Failed(words + std::string(" (journal step ") + std::to_string(c.seq) + ")", c.seq);
}

Decision RunStep(const StepCase& c)
{
    const FileState state = c.writtenSinceCut ? FileState::kOther : c.state;
    if (c.found == Found::kAtItsName) {
        // Under this very name (looked at already), or its own name still
        // holds the step's file: this one is not it.
        const bool elsewhere = c.renamed && !Known(state);
        return Told(elsewhere ? Act::kLookFurther : Act::kNotThisStep, Tell::kNothing);
    }
    if (c.found == Found::kByContent && state != FileState::kResult) {
        return Told(Act::kNotThisStep, Tell::kNothing);
    }
    if (c.found == Found::kByIdentity && c.renamed) {
        // Renamed after its step was written down but before the run began
        // on it (a rename dates its change time): a file like any new one.
        // Still the step's input under another name (its directory renamed):
        // a new step under this name, which takes the earlier one's place.
        if (state == FileState::kOther && c.neverBegun) {
            return Told(Act::kNotThisStep, Tell::kNothing);
        }
        if (state == FileState::kInput) {
            Decision decision = Told(Act::kNotThisStep, Tell::kNothing);
            decision.settle = {c.seq};
            return decision;
        }
    }
    Decision decision;
    switch (state) {
        case FileState::kResult:
            decision = Told(Act::kNone, Tell::kAlready);
            decision.writeDone = !c.done;
            decision.moveStep = c.renamed;  // for the undo to find it by
            break;
        case FileState::kInput:
            // Begun and cut off: taken up again. Done once, and given its
            // input back since: a new step.
            decision = Told(c.done ? Act::kNewStep : Act::kTakeUp, Tell::kNothing);
            break;
        case FileState::kOther:
            decision = LeftByRun(c);
            if (c.found == Found::kByName) {
                decision.act = Act::kLookFurther;  // it may be another step's, renamed
            }
            break;
        case FileState::kGone:
            decision = LeftByRun(c);
            break;
    }
    if (Known(state)) {
        decision.settle = {c.seq};
    }
    return decision;
}

// ---- an undo's step --------------------------------------------------------

Decision UndoStepBegun(const StepCase& c)
{
    if (c.writtenSinceCut) {
        return Failed(
            ": written by something else since the undo was cut off in the middle of "
            "it; left as it is",
            c.undoSeq);
    }
    if (c.restore) {
        return Failed(": left as it is; an earlier version of kestrane was putting back its copy",
                      c.seq);
    }
    Decision decision;
    switch (c.state) {
        case FileState::kInput:
            decision = Told(Act::kTakeUp, Tell::kNothing);
            break;
        case FileState::kResult:
            decision = Told(Act::kNone, Tell::kDone);
            decision.writeDone = true;
            decision.bytes = c.resultBytes;
            break;
        case FileState::kGone:
            return Failed(": no longer there");
        case FileState::kOther:
            return Failed(": changed since the interrupted undo began on it; left as it is", c.seq);
    }
    decision.settle = {c.undoSeq, c.seq};
    return decision;
}

Decision UndoRunStep(const StepCase& c)
{
    if (c.writtenSinceCut) {
        return Failed(
            ": written by something else since the run was cut off in the middle of "
            "it; left as it is",
            c.seq);
    }
    if (c.restore) {
        return Failed(": left as it is; an earlier version of kestrane was putting back its copy",
                      c.seq);
    }
    Decision decision;
    switch (c.state) {
        case FileState::kInput:
            decision = Told(Act::kNone, Tell::kAlready);  // the run never changed it
            break;
        case FileState::kResult:
            decision = Told(Act::kNewStep, Tell::kNothing);
            break;
        case FileState::kOther:
            return Failed(": changed since the run; left as it is", c.seq);
        case FileState::kGone:
            // Renamed or removed before the run began on it, or its input
            // taken up by a later step under another name (which that step
            // gives back): nothing of this one's. A result may have been
            // renamed in its directory: looked for there first.
            if (c.neverBegun || c.takenUpLater) {
                return Told(Act::kNone, Tell::kAlready);
            }
            decision = Failed(": no longer there");
            if (c.found == Found::kRunStep && c.done) {
                decision.act = Act::kLookFurther;
            }
            return decision;
    }
    decision.settle = {c.seq};
    return decision;
}

}  // namespace

Decision DecideStep(const StepCase& step)
{
    switch (step.found) {
        case Found::kUndoStep:
            return UndoStepBegun(step);
        case Found::kRunStep:
        case Found::kRenamed:
            return UndoRunStep(step);
        case Found::kByName:
        case Found::kByIdentity:
        case Found::kAtItsName:
        case Found::kByContent:
            break;
    }
    return RunStep(step);
}

// ---- a new file ------------------------------------------------------------

Decision DecideNew(const NewCase& file)
{
    if (file.empty) {
        // Nothing to scramble: an empty file stays empty, done by the first
        // run and already done for any run after it -- if it is still the
        // empty file the walk found. No transform looks at it, so one
        // written to since (a log begun after the walk) is named here, not
        // counted done with its new bytes left as they are.
        if (file.emptyChanged) {
            return Failed(": changed since the run looked at it; left as it is");
        }
        return Told(Act::kNone, file.ranBefore ? Tell::kAlready : Tell::kDone);
    }
    if (file.readError != 0) {
        return Failed(": " + Cause(file.readError));
    }
    if (!file.refusal.empty()) {
        if (file.operation == Operation::kDecrypt && !file.strict && file.first >= 0 &&
            !kestrane::IsKeyIndex(file.first)) {
            return Told(Act::kNone, Tell::kSkipped, ": skipped, not a record: " + file.refusal);
        }
        return Failed(": " + file.refusal);
    }
    return Told(Act::kNewStep, Tell::kNothing);
}

}  // namespace kestrane_tool
