// In place, with the journal: every file's step is on disk before the file
// changes; a file that an earlier run of the journal did is not done again.
//
//   indexes      a file's one name, and steps by what their file was
//   the journal  opened, and kept out of the run's own files
//   the run      each file's step found, decided, carried out
#include "console.h"
#include "files.h"
#include "for_tools.h"
#include "journal.h"
#include "run/carry_out.h"
#include "run/engine.h"
#include "run/modes.h"
#include "run/paths.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

namespace kestrane_tool {
namespace {

namespace fs = std::filesystem;

// ---- indexes -------------------------------------------------------------------

// Absolute paths with the directories on the way resolved (symbolic links,
// "..", a trailing slash), so that one file has one name in the journal
// however the run was spelled. One resolution per directory.
class Canonical {
public:
    std::string Of(const std::string& path)
    {
        const fs::path absolute(Absolute(path));
        const std::string parent = absolute.parent_path().string();
        auto found = directories_.find(parent);
        if (found == directories_.end()) {
            std::error_code error;
            const fs::path resolved = fs::weakly_canonical(absolute.parent_path(), error);
            found = directories_.emplace(parent, error ? parent : resolved.string()).first;
        }
        return (fs::path(found->second) / absolute.filename()).string();
    }

private:
    std::map<std::string, std::string> directories_;
};

// Steps known by what their file was or became, for a file that has a new
// name since (renamed, or a tree reached another way): by its inode, size
// and modification time -- a rename dates its change time -- and then told
// by its content like any other.
class StepsByIdentity {
public:
    void Add(const Step& step)
    {
        steps_[Key(step.before)] = &step;
        if (step.done) {
            steps_[Key(step.after)] = &step;
        } else if (step.fingerprinted) {
            // Begun, and perhaps its result in place with its `done` line
            // lost: a new inode, but of the result's size and with the
            // input's times, which the run gives every result.
            unfinished_.emplace(std::make_pair(SizeAfter(step), step.before.modified), &step);
        }
    }
    const Step* Find(const FileId& id) const
    {
        const auto found = steps_.find(Key(id));
        return found == steps_.end() ? nullptr : found->second;
    }
    // The begun steps whose result a file of this size and modification
    // time may be (its content tells).
    std::vector<const Step*> Unfinished(const FileId& id) const
    {
        std::vector<const Step*> steps;
        const auto range = unfinished_.equal_range(std::make_pair(id.size, id.modified));
        for (auto it = range.first; it != range.second; ++it) {
            steps.push_back(it->second);
        }
        return steps;
    }

private:
    using KeyType = std::tuple<std::uint64_t, std::uint64_t, std::int64_t>;
    static KeyType Key(const FileId& id) { return KeyType(id.inode, id.size, id.modified); }
    std::map<KeyType, const Step*> steps_;
    std::multimap<std::pair<std::uint64_t, std::int64_t>, const Step*> unfinished_;
};

// ---- the journal ---------------------------------------------------------------

// The run's journal, opened (named, or in its default place): "" where the
// run must not start, said.
std::string OpenRunJournal(const DataSetOptions& options, const std::vector<std::string>& operands,
                           Reporter& reporter, Journal& journal)
{
    std::string why;
    std::string journalPath = options.journal;
    if (journalPath.empty()) {
        journalPath =
            DefaultJournalPath(options.operation, options.recursive, operands, why, options.shard);
    }
    if (journalPath.empty()) {
        reporter.Failure("no place for the journal: " + why + " (name one with --journal FILE)");
        return "";
    }
    if (journal.Open(journalPath, options.operation, true, why) != 0) {
        reporter.Failure(Printable(journalPath) + ": " + why);
        return "";
    }
    if (journal.contents().undoing) {
        reporter.Failure(Printable(journalPath) +
                         ": this journal's run has been undone; name a new journal with "
                         "--journal FILE, or remove this one");
        return "";
    }
    return journalPath;
}

// The journal and the copies beside it may lie inside the tree: they are
// never the run's data.
void LeaveOutJournal(WalkResult& walk, const std::string& journalPath)
{
    FileId journalId;
    const bool known = Identify(journalPath, true, journalId) == 0;
    const std::string copies = Absolute(journalPath + ".copies") + "/";
    const auto own = [&](const WalkFile& file) {
        return (known && SameFile(file.id, journalId)) ||
               Absolute(file.path).compare(0, copies.size(), copies) == 0;
    };
    walk.files.erase(std::remove_if(walk.files.begin(), walk.files.end(), own), walk.files.end());
}

// ---- the run -------------------------------------------------------------------

// The walk's files, each found in the journal, decided and carried out.
class InPlaceRun {
public:
    InPlaceRun(const DataSetOptions& options, WalkResult& walk, Journal& journal, Ledger& ledger,
               Reporter& reporter, Counters& counters);
    // Every file decided and carried out; whether interrupted.
    bool Run();
    // Whether the journal could be written throughout.
    bool JournalWritten() { return trouble_.error() == 0; }

private:
    // The file's step in the journal, looked at and decided (none: no step
    // is the file's).
    Look Find(const WalkFile& file, const std::string& path, const std::string& reachable);
    Look FindMoved(const WalkFile& file, const std::string& path, const std::string& reachable);
    // A file no step is, as DecideNew takes it.
    NewCase Fresh(const WalkFile& file, const std::string& reachable) const;
    // Decides file i and readies its work; whether a step was added.
    bool Decide(std::size_t i);
    bool AddStep(std::size_t i, const std::string& path, const std::string& reachable, int first);

    const DataSetOptions& options_;
    WalkResult& walk_;
    Journal& journal_;
    Ledger& ledger_;
    Reporter& reporter_;
    Counters& counters_;
    // The latest step of each file, as the journal was opened: by its name,
    // and by what it was or became.
    std::map<std::string, const Step*> latest_;
    StepsByIdentity byIdentity_;
    bool ranBefore_;
    JournalTrouble trouble_;
    Shares shares_;
    Batch batch_;
    StepRunner runner_;
    Strays strays_;
    DirectoryTimes directoryTimes_;
    DirectoryLocks locks_;
    Canonical canonical_;
    // Each file's work exists only from its batch's preparation to its end:
    // memory follows the files in flight, not the whole list.
    std::vector<std::unique_ptr<Work>> works_;
};

InPlaceRun::InPlaceRun(const DataSetOptions& options, WalkResult& walk, Journal& journal,
                       Ledger& ledger, Reporter& reporter, Counters& counters)
    : options_(options),
      walk_(walk),
      journal_(journal),
      ledger_(ledger),
      reporter_(reporter),
      counters_(counters),
      ranBefore_(!journal.contents().steps.empty()),
      trouble_(journal, reporter),
      shares_(ShareDescriptors(options.jobs)),
      batch_(journal, trouble_, ledger, shares_.batch),
      runner_(journal, trouble_, ledger, counters, &batch_, shares_.folders),
      locks_(shares_.locks),
      works_(walk.files.size())
{
    for (const Step& step : journal.contents().steps) {
        if (step.origin == 0) {
            latest_[step.path] = &step;
            byIdentity_.Add(step);
        }
    }
    CleanAfterCutOff(strays_, journal.contents());
}

bool InPlaceRun::Run()
{
    RunJournaled(
        walk_.files.size(), shares_.jobs, trouble_, reporter_, counters_, runner_, batch_, locks_,
        directoryTimes_, works_, [this](std::size_t i) { return Decide(i); },
        [this](std::size_t i) { return walk_.files[i].id.size; },
        [this](std::size_t i) -> const std::string& { return walk_.files[i].path; });
    return EndJournaled(journal_, trouble_, counters_, directoryTimes_);
}

// Under its name; where the name holds something else, the step whose file
// it had or was given, by identity; else a begun step whose result it holds
// (FindMoved). Each look is decided; the first that settles which step is
// the file's stands.
Look InPlaceRun::Find(const WalkFile& file, const std::string& path, const std::string& reachable)
{
    const auto named = latest_.find(path);
    const Step* const byName = named != latest_.end() ? named->second : nullptr;
    Look held;
    if (byName != nullptr) {
        held = LookAt(journal_, strays_, *byName, Found::kByName, path, reachable);
        if (held.decision.act != Act::kLookFurther) {
            return held;
        }
    }
    FileId recorded = file.id;
    recorded.device = VolumeOf(reachable, file.id.device);
    const Step* const other = byIdentity_.Find(recorded);
    if (other != nullptr && other != byName) {
        Look look = LookAt(journal_, strays_, *other, Found::kByIdentity, path, reachable);
        if (look.decision.act != Act::kNotThisStep) {
            return look;
        }
        held = Look();
    }
    return held.step != nullptr ? held : FindMoved(file, path, reachable);
}

// A result moved away from its name (a directory renamed, a file moved)
// after the rename that put it in place and before its `done` line, which a
// killed run never wrote: known by what it holds, never taken for a new
// input.
Look InPlaceRun::FindMoved(const WalkFile& file, const std::string& path,
                           const std::string& reachable)
{
    for (const Step* cut : byIdentity_.Unfinished(file.id)) {
        StepCase atItsName = CaseOf(*cut, Found::kAtItsName);
        atItsName.renamed = cut->path != path;
        atItsName.state = StateOf(*cut, Observe(*cut, Reachable(cut->path)));
        if (DecideStep(atItsName).act == Act::kNotThisStep) {
            continue;
        }
        Look look = LookAt(journal_, strays_, *cut, Found::kByContent, path, reachable);
        if (look.decision.act != Act::kNotThisStep) {
            return look;
        }
    }
    return Look();
}

NewCase InPlaceRun::Fresh(const WalkFile& file, const std::string& reachable) const
{
    NewCase c;
    c.operation = options_.operation;
    c.strict = options_.strict;
    c.ranBefore = ranBefore_;
    c.empty = file.id.size == 0;
    if (c.empty) {
        FileId now;
        c.emptyChanged = Identify(reachable, true, now) != 0 || !now.regular ||
                         !SameState(now, file.id) || now.changed != file.id.changed;
        return c;
    }
    if (options_.operation == Operation::kDecrypt) {
        c.readError = ReadFirstByte(reachable, c.first);
    }
    if (c.readError == 0) {
        c.refusal = InputRefusal(options_.operation, file.id, c.first);
    }
    return c;
}

bool InPlaceRun::Decide(std::size_t i)
{
    const WalkFile& file = walk_.files[i];
    const std::string path = canonical_.Of(file.path);
    const std::string shown = Printable(file.path);
    const std::string directory = fs::path(path).parent_path().string();
    if (locks_.Hold(directory, options_.shard.count > 1) != 0) {
        ledger_.Failed(i, file.path,
                       shown + ": another run of kestrane is working in " + Printable(directory) +
                           "; left as it is");
        return false;
    }
    directoryTimes_.Note(path);
    const std::string reachable = Reachable(path);
    const Look look = Find(file, path, reachable);
    if (look.step != nullptr && look.decision.act != Act::kNewStep) {
        if (look.decision.act == Act::kTakeUp) {
            // Taken up again, on the file as it is now.
            works_[i] = std::make_unique<Work>(
                Work{*look.step, reachable, ExpectedOf(look.seen.id), look.seen.id.accessed});
        } else {
            RecordResult(journal_, *look.step, look.seen, reachable, path, look.decision);
        }
        TellOf(ledger_, journal_, i, file.path, shown, look.decision);
        return false;
    }
    const NewCase fresh = Fresh(file, reachable);
    const Decision decision = DecideNew(fresh);
    if (decision.act != Act::kNewStep) {
        TellOf(ledger_, journal_, i, file.path, shown, decision);
        return false;
    }
    return AddStep(i, path, reachable, fresh.first);
}

bool InPlaceRun::AddStep(std::size_t i, const std::string& path, const std::string& reachable,
                         int first)
{
    const WalkFile& file = walk_.files[i];
    const Operation operation = options_.operation;
    Step step;
    step.op = operation == Operation::kEncrypt ? StepOp::kEncrypt : StepOp::kDecrypt;
    step.key = operation == Operation::kEncrypt ? kestrane::CurrentKeyIndex() : first;
    step.before = file.id;
    step.before.device = VolumeOf(reachable, file.id.device);
    step.path = path;
    step.seq = journal_.AddStep(step);
    works_[i] =
        std::make_unique<Work>(Work{step, reachable, ExpectedOf(file.id), file.id.accessed});
    works_[i]->walked = true;
    return true;
}

}  // namespace

int RunInPlace(const DataSetOptions& options, const std::vector<std::string>& operands,
               WalkResult& walk, Ledger& ledger, Reporter& reporter, Counters& counters,
               Clock::time_point start)
{
    Journal journal;
    const std::string journalPath = OpenRunJournal(options, operands, reporter, journal);
    if (journalPath.empty()) {
        return 1;
    }
    LeaveOutJournal(walk, journalPath);
    if (!journal.contents().ended) {
        reporter.Note("resuming the interrupted run recorded in " + Printable(journalPath));
    }
    ledger.SetFiles(walk.files.size());
    InPlaceRun run(options, walk, journal, ledger, reporter, counters);
    const bool interrupted = run.Run();
    const bool written = !interrupted && run.JournalWritten();
    const int status = Finish(reporter, ledger, PathsOf(walk, ledger),
                              counters.Snapshot(walk.files.size() + walk.problems, walk.otherNames),
                              interrupted, Since(start), "done");
    const std::string shown = Printable(journalPath);
    if (interrupted) {
        reporter.Note("the same command finishes the run; 'kestrane undo " + shown + "' undoes it");
    } else if (options.journal.empty() && written) {
        reporter.Note("journal: " + shown + " ('kestrane undo " + shown + "' undoes the run)");
    }
    return status;
}

}  // namespace kestrane_tool
