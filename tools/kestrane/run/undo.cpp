// The undo of an in-place run: every file the journal's run changed given
// its previous bytes back, last step first, itself journaled so that it
// too can be cut off and resumed.
//
//   indexes      the run's steps still to undo, undo steps begun, renames
//   the undo     each step decided, its reverse carried out
#include "console.h"
#include "files.h"
#include "journal.h"
#include "run.h"
#include "run/carry_out.h"
#include "run/engine.h"
#include "run/paths.h"
#include "run/progress.h"

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrane_tool {
namespace {

namespace fs = std::filesystem;

StepOp Reverse(StepOp op)
{
    return op == StepOp::kEncrypt ? StepOp::kDecrypt : StepOp::kEncrypt;
}

// ---- indexes -------------------------------------------------------------------

// Where a file a run changed went, when it is no longer under its name:
// renamed within its directory. Each directory is listed once, and only
// for a file missing from it.
class RenamedFiles {
public:
    // The name in the step's directory of a regular file with the inode,
    // size and modification time the file had after the step; "" if none.
    std::string Find(const std::string& path, const FileId& after)
    {
        const std::string directory = fs::path(path).parent_path().string();
        auto listed = directories_.find(directory);
        if (listed == directories_.end()) {
            std::map<Key, std::string> files;
            std::error_code error;
            for (fs::directory_iterator it(Reachable(directory), error), end; !error && it != end;
                 it.increment(error)) {
                FileId id;
                if (Identify(it->path().string(), false, id) == 0 && id.regular) {
                    files[Key(id.inode, id.size, id.modified)] =
                        (fs::path(directory) / it->path().filename()).string();
                }
            }
            listed = directories_.emplace(directory, std::move(files)).first;
        }
        const auto found = listed->second.find(Key(after.inode, after.size, after.modified));
        return found == listed->second.end() ? "" : found->second;
    }

private:
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t>;
    std::map<std::string, std::map<Key, std::string>> directories_;
};

// The run's steps to undo, as the journal was opened.
struct UndoList {
    std::vector<const Step*> steps;  // the run's, last first
    // The undo steps begun but not known to have ended, by the step they undo.
    std::map<std::uint64_t, const Step*> begun;
    // Steps never done whose input a later step took up under a new name.
    std::set<std::uint64_t> takenUpLater;
};

UndoList ListUndo(const JournalContents& contents)
{
    UndoList list;
    // The run's steps that an undo step has already taken back.
    std::set<std::uint64_t> undone;
    for (const Step& step : contents.steps) {
        if (step.origin != 0 && step.done) {
            undone.insert(step.origin);
        } else if (step.origin != 0) {
            list.begun[step.origin] = &step;
        }
    }
    // A file found under a new name has its step again under that name,
    // done as the same file (same identity after): the earlier step is that
    // file's too, and is not undone a second time.
    // So is a step never done whose input a later step took up under a new
    // name.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>>
        results;
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t>> inputs;
    for (auto it = contents.steps.rbegin(); it != contents.steps.rend(); ++it) {
        if (it->origin != 0) {
            continue;
        }
        if (it->done && it->after.changed != 0 &&
            !results
                 .emplace(it->after.device, it->after.inode, it->after.size, it->after.modified,
                          it->after.changed)
                 .second) {
            continue;
        }
        const bool takenUp =
            !inputs
                 .emplace(it->before.device, it->before.inode, it->before.size, it->before.modified)
                 .second;
        if (takenUp && !it->done && it->before.changed != 0) {
            list.takenUpLater.insert(it->seq);  // if its name holds nothing now
        }
        if (undone.count(it->seq) == 0) {
            list.steps.push_back(&*it);
        }
    }
    return list;
}

// ---- the undo ------------------------------------------------------------------

class UndoRun {
public:
    UndoRun(const UndoList& list, const JournalContents& contents, unsigned jobs, Journal& journal,
            Ledger& ledger, Reporter& reporter, Counters& counters);
    // Every step decided and carried out; whether interrupted.
    bool Run();

private:
    // Decides step i and readies its work; whether a step was added.
    bool Decide(std::size_t i);
    // The step's file as the decision takes it; looked at under where.
    StepCase CaseNow(const Step& step, const Step* undoBegun, const std::string& reachable,
                     Observation& seen);
    bool AddUndo(std::size_t i, const std::string& where, const std::string& reachable,
                 const Observation& seen);

    const UndoList& list_;
    Journal& journal_;
    Ledger& ledger_;
    Reporter& reporter_;
    Counters& counters_;
    JournalTrouble trouble_;
    Shares shares_;
    Batch batch_;
    StepRunner runner_;
    Strays strays_;
    DirectoryTimes directoryTimes_;
    DirectoryLocks locks_;
    RenamedFiles renamedFiles_;
    std::vector<std::unique_ptr<Work>> works_;
};

UndoRun::UndoRun(const UndoList& list, const JournalContents& contents, unsigned jobs,
                 Journal& journal, Ledger& ledger, Reporter& reporter, Counters& counters)
    : list_(list),
      journal_(journal),
      ledger_(ledger),
      reporter_(reporter),
      counters_(counters),
      trouble_(journal, reporter),
      shares_(ShareDescriptors(jobs)),
      batch_(journal, trouble_, ledger, shares_.batch),
      runner_(journal, trouble_, ledger, counters, &batch_, shares_.folders),
      locks_(shares_.locks),
      works_(list.steps.size())
{
    ledger.SetFiles(list.steps.size());
    CleanAfterCutOff(strays_, contents);
}

bool UndoRun::Run()
{
    const std::vector<const Step*>& steps = list_.steps;
    RunJournaled(
        steps.size(), shares_.jobs, trouble_, reporter_, counters_, runner_, batch_, locks_,
        directoryTimes_, works_, [this](std::size_t i) { return Decide(i); },
        [&steps](std::size_t i) { return steps[i]->before.size; },
        [&steps](std::size_t i) -> const std::string& { return steps[i]->path; });
    return EndJournaled(journal_, trouble_, counters_, directoryTimes_);
}

// An undo step begun by an interrupted undo is looked at in the run step's
// place: carried out, or found done, like a run's own.
StepCase UndoRun::CaseNow(const Step& step, const Step* undoBegun, const std::string& reachable,
                          Observation& seen)
{
    const Step& looked = undoBegun != nullptr ? *undoBegun : step;
    StepCase c = CaseOf(step, undoBegun != nullptr ? Found::kUndoStep : Found::kRunStep);
    c.restore = c.restore || (undoBegun != nullptr && undoBegun->op == StepOp::kRestore);
    c.takenUpLater = list_.takenUpLater.count(step.seq) != 0;
    if (undoBegun != nullptr) {
        c.undoSeq = undoBegun->seq;
    }
    if (!step.done || undoBegun != nullptr) {
        strays_.Clean(reachable);
        c.writtenSinceCut = !TakeBackCutOffWrite(journal_, looked, reachable);
    }
    if (!c.writtenSinceCut) {
        seen = Observe(looked, reachable);
        c.state = StateOf(looked, seen);
        c.resultBytes = PlainBytes(OperationOf(looked.op), seen.id.size, true);
    }
    return c;
}

bool UndoRun::Decide(std::size_t i)
{
    const Step& step = *list_.steps[i];
    const std::string shown = Printable(step.path);
    const std::string reachable = Reachable(step.path);
    const std::string directory = fs::path(step.path).parent_path().string();
    if (locks_.Hold(directory, false) != 0) {
        ledger_.Failed(i, step.path,
                       shown + ": another run of kestrane is working in " + Printable(directory) +
                           "; left as it is");
        return false;
    }
    directoryTimes_.Note(step.path);
    const auto found = list_.begun.find(step.seq);
    const Step* const undoBegun = found != list_.begun.end() ? found->second : nullptr;
    Observation seen;
    StepCase c = CaseNow(step, undoBegun, reachable, seen);
    Decision decision = DecideStep(c);
    std::string where = reachable;  // the file's name now
    if (decision.act == Act::kLookFurther) {
        // A result no longer under its name: renamed in its directory?
        const std::string renamed = renamedFiles_.Find(step.path, step.after);
        decision.act = Act::kNone;  // if not, the decision stands
        if (!renamed.empty()) {
            where = Reachable(renamed);
            seen = Observe(step, where);
            c.found = Found::kRenamed;
            c.state = StateOf(step, seen);
            decision = DecideStep(c);
        }
    }
    for (const std::uint64_t seq : decision.settle) {
        journal_.Settled(seq);
    }
    const Step& looked = undoBegun != nullptr ? *undoBegun : step;
    if (decision.act == Act::kTakeUp) {
        works_[i] =
            std::make_unique<Work>(Work{looked, reachable, ExpectedOf(seen.id), seen.id.accessed});
    } else if (decision.act == Act::kNone) {
        RecordResult(journal_, looked, seen, reachable, step.path, decision);
    }
    TellOf(ledger_, journal_, i, step.path, shown, decision);
    return decision.act == Act::kNewStep && AddUndo(i, where, reachable, seen);
}

bool UndoRun::AddUndo(std::size_t i, const std::string& where, const std::string& reachable,
                      const Observation& seen)
{
    const Step& step = *list_.steps[i];
    Step undo;
    undo.origin = step.seq;
    undo.path = where == reachable ? step.path : Absolute(where);
    undo.before = seen.id;
    undo.op = Reverse(step.op);
    undo.key = step.key;
    undo.seq = journal_.AddStep(undo);
    if (step.fingerprinted) {
        // The same plain content, seen from the other side.
        undo.fingerprinted = true;
        undo.plain = step.plain;
        journal_.AddPlain(undo.seq, undo.plain);
    }
    works_[i] = std::make_unique<Work>(Work{undo, where, ExpectedOf(seen.id), seen.id.accessed});
    return true;
}

}  // namespace

int RunUndo(const std::string& journalPath, unsigned jobs, bool quiet)
{
    const Clock::time_point start = Clock::now();
    Reporter reporter(quiet, StandardErrorIsTerminal());
    Counters counters;
    Ledger ledger(reporter, counters);
    Journal journal;
    std::string why;
    if (journal.Open(journalPath, Operation::kEncrypt, false, why) != 0) {
        reporter.Failure(Printable(journalPath) + ": " + why);
        return 1;
    }
    const JournalContents contents = journal.contents();  // as opened
    if (!contents.undoing) {
        journal.AddLine("undo");
    }
    const UndoList list = ListUndo(contents);
    CatchInterrupts();
    bool interrupted = false;
    {
        UndoRun undo(list, contents, jobs, journal, ledger, reporter, counters);
        interrupted = undo.Run();
    }
    ReleaseInterrupts();
    std::vector<std::string> paths;
    paths.reserve(list.steps.size());
    for (const Step* step : list.steps) {
        paths.push_back(step->path);
    }
    const int status = Finish(reporter, ledger, paths, counters.Snapshot(list.steps.size()),
                              interrupted, Since(start), "restored", "never changed by the run");
    if (interrupted) {
        reporter.Note("'kestrane undo " + Printable(journalPath) + "' again finishes the undo");
    }
    return status;
}

}  // namespace kestrane_tool
